// The structured logger: one JSON object per line.
//
// Record layout, in this key order:
//   {"level":"info","ts":"2026-12-16T06:46:44.123+0100","caller":"app/app.cpp:42",
//    "msg":"...", <context fields of With...>, <the entry's own fields>}
//
// The writing operations take a message and loose arguments. The arguments are
// walked by absolute position with a pending key:
//   - a Field, or a std::vector<Field>, is appended as it is;
//   - an errors::Error is appended as NamedError (key "error");
//   - otherwise, at an even position the value becomes the pending key (its
//     general text: 5 gives "5", a null gives "<nil>"); at an odd position it
//     becomes a field under the pending key, whose kind follows its type (see
//     Any in field.h), and the pending key is reset. With no pending key no
//     field is made, and a trailing key without a value produces nothing.
//
// Entries are sampled per second, level and message: the first 100 are
// written, then every 100th. Writes from many threads are serialised. A Logger
// is an immutable value: With and its family return new loggers.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "log/field.h"
#include "log/sink.h"

namespace qvmh::log {

enum class Level : int { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kFatal = 4 };

// A log message together with the source line that wrote it.
struct Message {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  Message(const S& text,  // NOLINT(google-explicit-constructor): call sites pass plain texts
          std::source_location where = std::source_location::current())
      : text(text), where(where) {}

  std::string_view text;
  std::source_location where;
};

namespace detail {

// One loose argument, classified once.
struct Arg {
  enum class Tag { kField, kFields, kError, kValue };
  Tag tag = Tag::kValue;
  const Field* field = nullptr;               // kField
  const std::vector<Field>* fields = nullptr;  // kFields
  Field value;                                 // kError (ready), kValue (key filled in later)
  std::string key_text;                        // kValue: the text used when it is a key
};

std::string GeneralText(const Field& value);

template <class T>
Arg ToArg(const T& v) {
  using V = std::remove_cvref_t<T>;
  Arg a;
  if constexpr (std::is_same_v<V, Field>) {
    a.tag = Arg::Tag::kField;
    a.field = &v;
  } else if constexpr (std::is_same_v<V, std::vector<Field>>) {
    a.tag = Arg::Tag::kFields;
    a.fields = &v;
  } else if constexpr (std::is_same_v<V, errors::Error>) {
    a.tag = Arg::Tag::kError;
    a.value = NamedError(v);
  } else if constexpr (std::is_same_v<V, std::optional<errors::Error>>) {
    if (v) {
      a.tag = Arg::Tag::kError;
      a.value = NamedError(*v);
    } else {
      a.value = Any(std::string(), nullptr);
      a.key_text = "<nil>";
    }
  } else if constexpr (std::is_same_v<V, const errors::Error*> || std::is_same_v<V, errors::Error*>) {
    if (v != nullptr) {
      a.tag = Arg::Tag::kError;
      a.value = NamedError(*v);
    } else {
      a.value = Any(std::string(), nullptr);
      a.key_text = "<nil>";
    }
  } else {
    a.value = Any(std::string(), v);
    a.key_text = GeneralText(a.value);
  }
  return a;
}

}  // namespace detail

class Logger {
 public:
  // A logger that writes nowhere.
  Logger();

  template <class... A>
  void Debug(const Message& msg, const A&... args) const {
    Log(Level::kDebug, msg, args...);
  }
  template <class... A>
  void Info(const Message& msg, const A&... args) const {
    Log(Level::kInfo, msg, args...);
  }
  template <class... A>
  void Warn(const Message& msg, const A&... args) const {
    Log(Level::kWarn, msg, args...);
  }
  template <class... A>
  void Error(const Message& msg, const A&... args) const {
    Log(Level::kError, msg, args...);
  }
  // Writes the entry (unless sampled away), then ends the process with status 1.
  template <class... A>
  [[noreturn]] void Fatal(const Message& msg, const A&... args) const {
    Log(Level::kFatal, msg, args...);
    Exit();
  }

  bool Enabled(Level level) const;

  // A logger whose records also carry the converted arguments.
  template <class... A>
  Logger With(const A&... args) const {
    std::array<detail::Arg, sizeof...(A)> converted{detail::ToArg(args)...};
    return WithArgs(converted);
  }

  Logger WithTaskID(std::string_view v) const { return WithString("task_id", v); }
  Logger WithClusterID(std::string_view v) const { return WithString("cluster_id", v); }
  Logger WithRequestID(std::string_view v) const { return WithString("request_id", v); }
  Logger WithProjectID(std::string_view v) const { return WithString("project_id", v); }
  Logger WithNodegroupID(std::string_view v) const { return WithString("nodegroup_id", v); }
  Logger WithNodeID(std::string_view v) const { return WithString("qvs_node_id", v); }
  Logger WithDomainID(std::string_view v) const { return WithString("domain_id", v); }
  Logger WithSubject(std::string_view v) const { return WithString("nats_subject", v); }
  Logger WithRegistryID(std::string_view v) const { return WithString("registry_id", v); }
  Logger WithServerID(std::string_view v) const { return WithString("server_id", v); }
  Logger WithNodeHostname(std::string_view v) const { return WithString("node_hostname", v); }
  Logger WithAddonID(std::string_view v) const { return WithString("addon_id", v); }
  Logger WithAddonType(std::string_view v) const { return WithString("addon_type", v); }
  Logger WithAddonVersion(std::string_view v) const { return WithString("addon_version", v); }
  Logger WithNamespace(std::string_view v) const { return WithString("namespace", v); }

  struct Core;

 private:
  friend Logger NewLogger(bool, std::vector<std::shared_ptr<Sink>>, std::vector<std::shared_ptr<Sink>>);
  explicit Logger(std::shared_ptr<Core> core);

  template <class... A>
  void Log(Level level, const Message& msg, const A&... args) const {
    if (!Enabled(level)) {
      return;
    }
    std::array<detail::Arg, sizeof...(A)> converted{detail::ToArg(args)...};
    Write(level, msg, converted);
  }

  void Write(Level level, const Message& msg, std::span<const detail::Arg> args) const;
  Logger WithArgs(std::span<const detail::Arg> args) const;
  Logger WithString(std::string_view key, std::string_view value) const;
  [[noreturn]] static void Exit();

  std::shared_ptr<Core> core_;
  std::string context_;     // encoded context fields, each led by a comma
  int context_nesting_ = 0;  // objects opened by namespace fields in context_
};

// A logger writing to the given sinks; write failures are reported on
// error_outputs. Minimum level info, or debug when debug is true.
Logger NewLogger(bool debug, std::vector<std::shared_ptr<Sink>> outputs,
                 std::vector<std::shared_ptr<Sink>> error_outputs);

struct OutputPaths {
  std::vector<std::string> outputs;
  std::vector<std::string> error_outputs;
};

// The output names for a log file and the stdout switch: ["stdout"] when
// use_stdout, plus the file when given. Fails with "directory %s doesn't
// exist: %w" when neither the file nor its directory can be examined.
errors::Result<OutputPaths> OutputConfig(std::string_view file, bool use_stdout);

// The process logger: outputs from OutputConfig, opened. With use_stdout false
// and no file the logger writes nowhere.
errors::Result<Logger> InitLogger(std::string_view file, bool use_stdout, bool debug);

}  // namespace qvmh::log
