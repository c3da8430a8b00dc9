/*
 * Turns a level, a message and loose arguments into one JSON line and hands it to every output
 * sink, and builds loggers from output names. Loggers made from one NewLogger call share a Core by
 * pointer: its fixed minimum level and sinks, the sampler and the lock that serialises sink
 * writes. Write puts the fixed keys first, then the logger's pre-encoded context, then the entry's
 * own arguments through AppendArgs, and closes one brace per object that namespace fields opened.
 * WithArgs encodes arguments once into a copy's context string, so later records only append that
 * text.
 */
#include "log/logger.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>

#include <fmt/format.h>

#include "log/encoder.h"
#include "log/sampler.h"
#include "timeutil/duration.h"

namespace qvmh::log {

// Copies made by With share this through core_, so sampler counts and the write lock are common to
// every logger derived from one NewLogger call.
struct Logger::Core {
  Core(bool debug, std::vector<std::shared_ptr<Sink>> out, std::vector<std::shared_ptr<Sink>> err)
      : min_level(debug ? Level::kDebug : Level::kInfo),
        outputs(std::move(out)),
        error_outputs(std::move(err)),
        sampler(std::chrono::seconds(1), 100, 100) {}

  const Level min_level;
  const std::vector<std::shared_ptr<Sink>> outputs;
  const std::vector<std::shared_ptr<Sink>> error_outputs;
  Sampler sampler;
  // Held for the whole loop over outputs in Write, so records from different threads of one core
  // do not interleave on any sink.
  std::mutex write_mu;
};

namespace {

// Indexed by the Level value, kDebug 0 through kFatal 4, so any new Level needs its text at the
// same position.
constexpr std::array<std::string_view, 5> kLevelText{"debug", "info", "warn", "error", "fatal"};

// Appends converted arguments to out; returns the number of objects opened.
int AppendArgs(std::string& out, std::span<const detail::Arg> args) {
  using Tag = detail::Arg::Tag;
  int opened = 0;
  std::string pending;
  for (size_t i = 0; i < args.size(); ++i) {
    const detail::Arg& a = args[i];
    switch (a.tag) {
      case Tag::kField:
        // A true return from AppendField counts as one opened object that the caller must close.
        opened += AppendField(out, *a.field) ? 1 : 0;
        break;
      case Tag::kFields:
        for (const Field& f : *a.fields) {
          opened += AppendField(out, f) ? 1 : 0;
        }
        break;
      case Tag::kError:
        // The value already carries the key "error" from NamedError, so no pending key is used.
        AppendField(out, a.value);
        break;
      case Tag::kValue:
        // Parity counts every argument, fields and errors included: ("k", f, 5) makes "k" pending,
        // appends f, then makes "5" the pending key, so nothing is written for "k".
        if (i % 2 == 0) {
          pending = a.key_text;
        } else {
          // An empty pending key drops the value: in (f, 5) the 5 sits at an odd position, but no
          // even position set a key.
          if (!pending.empty()) {
            // Copied because args are const; ToArg built the value with an empty key.
            Field f = a.value;
            f.key = std::move(pending);
            opened += AppendField(out, f) ? 1 : 0;
          }
          // Without this reset, ("a", 1, f, 2) would write 2 under "a" again after f left the key
          // unchanged.
          pending.clear();
        }
        break;
    }
  }
  return opened;
}

}  // namespace

namespace detail {

// The text of a value used as a key: strings unchanged, numbers in decimal, and a generic value
// whose JSON text is exactly null as "<nil>".
std::string GeneralText(const Field& v) {
  switch (v.kind) {
    case Kind::kString:
    case Kind::kStringer:
    case Kind::kAny:
      return v.kind == Kind::kAny && v.text == "null" ? "<nil>" : v.text;
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      return fmt::format("{}", v.integer);
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      return fmt::format("{}", v.unsigned_integer);
    case Kind::kFloat32:
      return FormatFloatGeneral(v.floating, true);
    case Kind::kFloat64:
      return FormatFloatGeneral(v.floating, false);
    case Kind::kBool:
      return v.integer != 0 ? "true" : "false";
    case Kind::kDuration:
      return timeutil::FormatDuration(std::chrono::nanoseconds{v.integer});
    case Kind::kTime:
      return FormatTimestamp(std::chrono::system_clock::time_point{
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::nanoseconds{v.integer})});
    // Bytes as decimal numbers in brackets, e.g. bytes 1, 2, 255 give "[1 2 255]"; the size test
    // is false only before the first number, while s is still "[".
    case Kind::kBinary: {
      std::string s = "[";
      for (unsigned char c : v.text) {
        s += fmt::format("{}{}", s.size() > 1 ? " " : "", static_cast<unsigned>(c));
      }
      return s + "]";
    }
    // These kinds have no value, so their key is used instead.
    case Kind::kSkip:
    case Kind::kNamespace:
      return v.key;
  }
  return {};
}

}  // namespace detail

// With a null core_, Write returns at once and Enabled is true only for fatal.
Logger::Logger() = default;
Logger::Logger(std::shared_ptr<Core> core) : core_(std::move(core)) {}

bool Logger::Enabled(Level level) const {
  // Fatal is enabled even without a core, so Fatal on a default logger still reaches Exit.
  return level == Level::kFatal || (core_ != nullptr && level >= core_->min_level);
}

void Logger::Write(Level level, const Message& msg, std::span<const detail::Arg> args) const {
  // No outputs, as from InitLogger with neither file nor stdout, means no sampling and no
  // encoding.
  if (core_ == nullptr || core_->outputs.empty()) {
    return;
  }
  const int level_index = static_cast<int>(level);
  if (!core_->sampler.Allow(level_index, msg.text, Sampler::Clock::now())) {
    return;
  }
  // One buffer per thread, reused across records, so building a record takes no lock and rarely
  // allocates.
  thread_local std::string buf;
  buf.clear();
  buf += "{\"level\":\"";
  buf += kLevelText[static_cast<size_t>(level_index)];
  buf += "\",\"ts\":\"";
  buf += FormatTimestamp(std::chrono::system_clock::now());
  buf += "\",\"caller\":";
  AppendJSONString(buf, FormatCaller(msg.where));
  buf += ",\"msg\":";
  AppendJSONString(buf, msg.text);
  // Each context field begins with its own comma, so the text follows msg directly.
  buf += context_;
  // One namespace in context_ and one among args make nesting 2, giving "}}" before the closing
  // "}".
  int nesting = context_nesting_ + AppendArgs(buf, args);
  buf.append(static_cast<size_t>(nesting), '}');
  buf += "}\n";

  {
    std::lock_guard lock(core_->write_mu);
    for (const auto& sink : core_->outputs) {
      // A failed sink is reported to every error output but does not stop the remaining outputs;
      // failures of the reports themselves are ignored.
      if (auto written = sink->Write(buf); !written) {
        std::string report = fmt::format("{} write error: {}\n",
                                         FormatTimestamp(std::chrono::system_clock::now()),
                                         written.error().Text());
        for (const auto& err_sink : core_->error_outputs) {
          (void)err_sink->Write(report);
        }
      }
    }
  }
  // One huge record must not pin its memory in every thread for good.
  constexpr size_t kKeepCapacity = 64 * 1024;
  if (buf.capacity() > kKeepCapacity) {
    std::string().swap(buf);
  }
}

// Copies this logger, sharing core_, and extends only the copy's context.
Logger Logger::WithArgs(std::span<const detail::Arg> args) const {
  Logger out = *this;
  // Encoded behind a stand-in for the message value, so that the first
  // context field gets its leading comma like every other.
  std::string encoded = "\"" + context_;
  // A namespace opened here stays open for all later fields of every record from the copy; Write
  // closes it.
  out.context_nesting_ += AppendArgs(encoded, args);
  // Drops the leading quote added above.
  out.context_ = encoded.substr(1);
  return out;
}

Logger Logger::WithString(std::string_view key, std::string_view value) const {
  return With(String(std::string(key), value));
}

// _Exit skips atexit handlers and static destructors; FdSink writes straight to its descriptor, so
// nothing written waits in a user-space buffer.
void Logger::Exit() { std::_Exit(1); }

Logger NewLogger(bool debug, std::vector<std::shared_ptr<Sink>> outputs,
                 std::vector<std::shared_ptr<Sink>> error_outputs) {
  return Logger(std::make_shared<Logger::Core>(debug, std::move(outputs), std::move(error_outputs)));
}

// stderr is always the first error output. When the file can't be examined, e.g. not created yet,
// its parent must exist: a missing "app.log" checks ".", a missing "/var/log/x/app.log" checks
// "/var/log/x".
errors::Result<OutputPaths> OutputConfig(std::string_view file, bool use_stdout) {
  OutputPaths paths;
  paths.error_outputs.emplace_back("stderr");
  if (use_stdout) {
    paths.outputs.emplace_back("stdout");
  }
  if (file.empty()) {
    return paths;
  }
  std::string path(file);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    const std::string dir = parent.empty() ? std::string(1, '.') : parent.string();
    if (::stat(dir.c_str(), &st) != 0) {
      errors::Error cause = errors::FromErrno("stat", dir, errno);
      return errors::Fail(errors::Error::Wrap(fmt::format("directory {} doesn't exist", dir), cause));
    }
  }
  // The file is both output and error output, so its own write failures are reported to it as
  // well.
  paths.outputs.push_back(path);
  paths.error_outputs.push_back(path);
  return paths;
}

errors::Result<Logger> InitLogger(std::string_view file, bool use_stdout, bool debug) {
  auto paths = OutputConfig(file, use_stdout);
  if (!paths) {
    return errors::Fail(paths.error());
  }
  // One sink per distinct name: the log file serves as output and error output.
  std::vector<std::pair<std::string, std::shared_ptr<Sink>>> opened;
  // Returns the cached sink for a repeated name, so the file gets one descriptor for both lists;
  // failed opens are not cached.
  auto open = [&](const std::string& name) -> errors::Result<std::shared_ptr<Sink>> {
    for (const auto& [n, s] : opened) {
      if (n == name) {
        return s;
      }
    }
    auto sink = OpenSink(name);
    if (sink) {
      opened.emplace_back(name, *sink);
    }
    return sink;
  };
  std::vector<std::shared_ptr<Sink>> outputs;
  std::vector<std::shared_ptr<Sink>> error_outputs;
  // The first failure returns; sinks opened so far are released with these vectors, closing owned
  // descriptors.
  for (const auto& name : paths->outputs) {
    auto sink = open(name);
    if (!sink) {
      return errors::Fail(sink.error());
    }
    outputs.push_back(*sink);
  }
  for (const auto& name : paths->error_outputs) {
    auto sink = open(name);
    if (!sink) {
      return errors::Fail(sink.error());
    }
    error_outputs.push_back(*sink);
  }
  return NewLogger(debug, std::move(outputs), std::move(error_outputs));
}

}  // namespace qvmh::log
