/*
 * Decodes YAML text into AppConfig through a schema of Describe functions, one per record, each
 * calling a visitor with every key and a reference to its field. Decoder walks the parsed tree. A
 * record node must be a map whose known keys are matched against the schema. A scalar field first
 * has its YAML core-schema tag resolved, then its text parsed by the overload for the field's
 * type. Mismatches and duplicate keys are collected as lines instead of stopping the walk, and
 * Decode joins them into one "yaml: unmarshal errors:" error; parser exceptions become a single
 * "yaml:" error with line and column.
 */
#include "config/decode.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include "timeutil/duration.h"

namespace qvmh::config {
namespace {

// The schema: each record lists its keys and fields in declaration order.
template <class V> void Describe(GRPCBackoffConfig& c, V&& v) {
  // DecodeRecord calls each Describe twice per map entry: once to test whether the key is known
  // and once to decode into the matching field. A key listed here therefore becomes decodable with
  // no other change.
  v("base_delay", c.BaseDelay);
  v("max_delay", c.MaxDelay);
  v("min_connect_timeout", c.MinConnectTimeout);
  v("multiplier", c.Multiplier);
  v("jitter", c.Jitter);
}
template <class V> void Describe(LogConfig& c, V&& v) {
  v("file", c.File);
  v("use_stdout", c.UseStdout);
  v("debug", c.Debug);
}
template <class V> void Describe(ServerConfig& c, V&& v) {
  v("ip", c.IP);
  v("port", c.Port);
  v("protocol", c.Protocol);
}
template <class V> void Describe(ServiceAPIServerConfig& c, V&& v) {
  v("server_address", c.ServerAddress);
  v("server_port", c.ServerPort);
  v("read_timeout", c.ReadTimeout);
  v("write_timeout", c.WriteTimeout);
  v("idle_timeout", c.IdleTimeout);
}
template <class V> void Describe(HTTPHealthzcheckConfig& c, V&& v) {
  v("http_timeout", c.HTTPTimeout);
  v("dial_timeout", c.DialTimeout);
  v("keepalive_timeout", c.KeepAliveTimeout);
  v("idle_conn_timeout", c.IdleConnTimeout);
  v("check_attempts", c.CheckAttempts);
  v("check_interval", c.CheckInterval);
}
template <class V> void Describe(GRPCHealthzcheckConfig& c, V&& v) {
  v("ready_timeout", c.ReadyTimeout);
  // A nested record: Record<GRPCBackoffConfig> holds, so Decode recurses into it as a map.
  v("backoff", c.Backoff);
  v("grpc_deadline", c.GRPCDeadline);
}
template <class V> void Describe(ControlPlaneConfig& c, V&& v) {
  v("kubeapiserver_address", c.KubeAPIServerAddr);
  v("kubescheduler_address", c.KubeSchedulerAddr);
  v("kubecontrollermanager_address", c.KubeControllerManagerAddr);
}
template <class V> void Describe(CSRNodeApproverConfig& c, V&& v) { v("address", c.Address); }
template <class V> void Describe(KubeproxyConfig& c, V&& v) { v("address", c.Address); }
template <class V> void Describe(EtcdConfig& c, V&& v) {
  v("healthcheck_address", c.HealthcheckAddress);
  v("metrics_address", c.MetricsAddress);
}
template <class V> void Describe(QvMasterAdmConfig& c, V&& v) { v("address", c.Address); }
template <class V> void Describe(QvMasterCryptConfig& c, V&& v) { v("address", c.Address); }
template <class V> void Describe(QvNodeHealthConfig& c, V&& v) {
  v("port", c.Port);
  v("ready_timeout", c.ReadyTimeout);
  v("backoff", c.Backoff);
  v("grpc_deadline", c.GRPCDeadline);
}
template <class V> void Describe(QvStateKeeperConfig& c, V&& v) { v("address", c.Address); }
template <class V> void Describe(ClusterAutoscalerConfig& c, V&& v) { v("address", c.Address); }
template <class V> void Describe(KubeAPIHealthcheckConfig& c, V&& v) {
  v("series", c.Series);
  v("delay_before_series", c.DelayBeforeSeries);
  v("delay_before_check", c.DelayBeforeCheck);
  v("request_attempts", c.RequestAttempts);
  v("request_max_failed_attempts", c.RequestMaxFailedAttempts);
  v("request_interval", c.RequestInterval);
  v("request_timeout", c.RequestTimeout);
}
template <class V> void Describe(HubbleRelayConfig& c, V&& v) { v("healthcheck_port", c.HealthcheckPort); }
template <class V> void Describe(AppConfig& c, V&& v) {
  v("log", c.Log);
  v("server", c.Server);
  v("service_api", c.ServiceAPI);
  v("http_healthzcheck", c.HTTPHealthzcheck);
  v("grpc_healthzcheck", c.GRPCHealthzcheck);
  v("control_plane", c.ControlPlane);
  v("csr_node_approver", c.CSRNodeApprover);
  v("kubeproxy", c.Kubeproxy);
  v("etcd", c.Etcd);
  v("qv_master_adm", c.QvMasterAdm);
  v("qv_master_crypt", c.QvMasterCrypt);
  v("qv_node_health", c.QvNodeHealth);
  v("qv_state_keeper", c.QvStateKeeper);
  v("cluster_autoscaler", c.ClusterAutoscaler);
  v("kube_api_healthcheck", c.KubeAPIHealthcheck);
  v("hubble_relay", c.HubbleRelay);
}

// A type is a record when a Describe overload accepts it; every other field type goes to a
// DecodeScalar overload.
template <class T>
concept Record = requires(T& t) { Describe(t, [](std::string_view, auto&) {}); };

// These are the names shown after "into" in mismatch messages; a record without its own entry
// would show as "record".
template <class T> constexpr std::string_view kTypeName = "record";
template <> constexpr std::string_view kTypeName<AppConfig> = "AppConfig";
template <> constexpr std::string_view kTypeName<LogConfig> = "LogConfig";
template <> constexpr std::string_view kTypeName<ServerConfig> = "ServerConfig";
template <> constexpr std::string_view kTypeName<ServiceAPIServerConfig> = "ServiceAPIServerConfig";
template <> constexpr std::string_view kTypeName<HTTPHealthzcheckConfig> = "HTTPHealthzcheckConfig";
template <> constexpr std::string_view kTypeName<GRPCHealthzcheckConfig> = "GRPCHealthzcheckConfig";
template <> constexpr std::string_view kTypeName<GRPCBackoffConfig> = "GRPCBackoffConfig";
template <> constexpr std::string_view kTypeName<ControlPlaneConfig> = "ControlPlaneConfig";
template <> constexpr std::string_view kTypeName<CSRNodeApproverConfig> = "CSRNodeApproverConfig";
template <> constexpr std::string_view kTypeName<KubeproxyConfig> = "KubeproxyConfig";
template <> constexpr std::string_view kTypeName<EtcdConfig> = "EtcdConfig";
template <> constexpr std::string_view kTypeName<QvMasterAdmConfig> = "QvMasterAdmConfig";
template <> constexpr std::string_view kTypeName<QvMasterCryptConfig> = "QvMasterCryptConfig";
template <> constexpr std::string_view kTypeName<QvNodeHealthConfig> = "QvNodeHealthConfig";
template <> constexpr std::string_view kTypeName<QvStateKeeperConfig> = "QvStateKeeperConfig";
template <> constexpr std::string_view kTypeName<ClusterAutoscalerConfig> = "ClusterAutoscalerConfig";
template <> constexpr std::string_view kTypeName<KubeAPIHealthcheckConfig> = "KubeAPIHealthcheckConfig";
template <> constexpr std::string_view kTypeName<HubbleRelayConfig> = "HubbleRelayConfig";
template <> constexpr std::string_view kTypeName<int64_t> = "int64";
template <> constexpr std::string_view kTypeName<double> = "float64";
template <> constexpr std::string_view kTypeName<bool> = "bool";
template <> constexpr std::string_view kTypeName<std::string> = "string";
template <> constexpr std::string_view kTypeName<Duration> = "duration";

// What a scalar resolves to under YAML's core schema.
enum class ScalarTag { kNull, kBool, kInt, kFloat, kStr };

std::string_view TagText(ScalarTag t) {
  switch (t) {
    case ScalarTag::kNull: return "!!null";
    case ScalarTag::kBool: return "!!bool";
    case ScalarTag::kInt: return "!!int";
    case ScalarTag::kFloat: return "!!float";
    case ScalarTag::kStr: return "!!str";
  }
  return "!!str";
}

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> options) {
  for (auto o : options) {
    if (s == o) return true;
  }
  return false;
}

// Empty text counts as null, so a key with nothing after the colon leaves its field unchanged.
bool IsNullText(std::string_view s) { return IsOneOf(s, {"", "~", "null", "Null", "NULL"}); }
bool IsTrueText(std::string_view s) { return IsOneOf(s, {"true", "True", "TRUE"}); }
bool IsFalseText(std::string_view s) { return IsOneOf(s, {"false", "False", "FALSE"}); }

enum class IntParse { kOk, kNotInt, kOutOfRange };

// [-+]? followed by decimal digits, or 0x / 0o / 0b and digits of that base.
IntParse ParseInt(std::string_view s, int64_t& out) {
  // Examples: "-0x10" gives -16, "0o17" gives 15 and "010" is decimal 10. A prefix needs at least
  // one digit after it, so "0x" alone is tried as decimal and fails.
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  }
  if (s.empty()) return IntParse::kNotInt;
  uint64_t magnitude = 0;
  // from_chars takes no sign, so a second sign, as in "+-5", stops it at once and the text is not
  // an integer.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // Tested before ec: a digit run too long for 64 bits is consumed whole and reported as
  // kOutOfRange, while any stray character gives kNotInt.
  if (ptr != s.data() + s.size()) return IntParse::kNotInt;
  if (ec == std::errc::result_out_of_range) return IntParse::kOutOfRange;
  if (ec != std::errc()) return IntParse::kNotInt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    // A negative value may reach one past the positive maximum, so -9223372036854775808 parses;
    // the negation is done in unsigned arithmetic before the cast.
    if (magnitude > kMax + 1) return IntParse::kOutOfRange;
    out = static_cast<int64_t>(0 - magnitude);
  } else {
    if (magnitude > kMax) return IntParse::kOutOfRange;
    out = static_cast<int64_t>(magnitude);
  }
  return IntParse::kOk;
}

// YAML floats: [-+]?(.digits | digits[.digits*])([eE][-+]?digits)?, .inf, .nan.
std::optional<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // Only infinities take a sign here; the NaN test below looks at s, so "-.nan" is not NaN and
  // goes on to fail the shape check.
  if (IsOneOf(body, {".inf", ".Inf", ".INF"})) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (IsOneOf(s, {".nan", ".NaN", ".NAN"})) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // Shape check first: from_chars alone would accept "inf", "1e" prefixes and so on.
  size_t i = 0;
  size_t digits = 0;
  // Digits on either side of the point count together, so "5." and ".5" pass and "." fails.
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') { ++i; ++digits; }
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') { ++i; ++digits; }
  }
  if (digits == 0) return std::nullopt;
  // An exponent needs a digit: "1e" and "1e+" fail, while "1e+3" passes.
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') { ++i; ++exp_digits; }
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double v = 0;
  // Parsing the unsigned body and negating afterwards handles a leading '+', which from_chars
  // rejects.
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ptr != body.data() + body.size()) return std::nullopt;
  // "1e999" lands here, so Resolve treats such text as a string and a float field rejects it.
  if (ec != std::errc()) {
    return std::nullopt;  // out of range: not a usable number
  }
  return neg ? -v : v;
}

// Holds only the error list, filled across the whole walk, so one run reports every problem.
class Decoder {
 public:
  // Decodes node into out; mismatches are collected, not thrown.
  template <class T>
  void Decode(const YAML::Node& node, T& out) {
    // Covers a missing key, an explicit null and an empty document. The zero left here is later
    // replaced by a default where one exists.
    if (node.IsNull()) {
      return;  // an absent or null value leaves the field as it is
    }
    if constexpr (Record<T>) {
      DecodeRecord(node, out);
    } else {
      // A map or sequence under a scalar field is reported, for example "cannot unmarshal !!seq
      // into int64".
      if (!node.IsScalar()) {
        Mismatch(node, kTypeName<T>);
        return;
      }
      DecodeScalar(node, out);
    }
  }

  const std::vector<std::string>& Errors() const { return errors_; }

 private:
  template <class T>
  void DecodeRecord(const YAML::Node& node, T& out) {
    // This also covers the root: a document that is a plain scalar gives a mismatch into
    // AppConfig.
    if (!node.IsMap()) {
      Mismatch(node, kTypeName<T>);
      return;
    }
    // The comparator is transparent. Only known keys are tracked, so repeated unknown keys go
    // unreported.
    std::map<std::string, int, std::less<>> seen;  // key -> line of its first occurrence
    for (const auto& entry : node) {
      const YAML::Node& key = entry.first;
      if (!key.IsScalar()) {
        continue;  // no field has a non-text name
      }
      const std::string& name = key.Scalar();
      bool known = false;
      Describe(out, [&](std::string_view k, auto&) { known = known || k == name; });
      if (!known) {
        continue;
      }
      // yaml-cpp marks are zero-based, hence the + 1 here and in Mismatch.
      int line = key.Mark().line + 1;
      if (auto [prev, inserted] = seen.emplace(name, line); !inserted) {
        errors_.push_back(fmt::format("line {}: mapping key \"{}\" already defined at line {}", line,
                                      name, prev->second));
        continue;
      }
      const YAML::Node& value = entry.second;
      // The lambda is instantiated once per field type, so the Decode call takes the record or
      // scalar path that matches that field.
      Describe(out, [&](std::string_view k, auto& field) {
        if (k == name) {
          Decode(value, field);
        }
      });
    }
  }

  // Explicit tags decide first. yaml-cpp gives quoted scalars the tag "!", so a quoted "5" is a
  // string and an int64 field rejects it. A "!!int"-style tag, with or without the long prefix, is
  // mapped directly, and unknown tags count as strings. Plain scalars, tagged "?", are resolved by
  // their text in the order null, bool, int, float, string: "0x1F" is int, "1.5" float and "5s"
  // string.
  ScalarTag Resolve(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    const std::string& v = node.Scalar();
    if (tag == "!") {
      return ScalarTag::kStr;  // quoted
    }
    if (tag != "?" && !tag.empty()) {
      static const std::string kPrefix = "tag:yaml.org,2002:";
      std::string_view t = tag;
      if (t.starts_with(kPrefix)) t.remove_prefix(kPrefix.size());
      if (t.starts_with("!!")) t.remove_prefix(2);
      if (t == "null") return ScalarTag::kNull;
      if (t == "bool") return ScalarTag::kBool;
      if (t == "int") return ScalarTag::kInt;
      if (t == "float") return ScalarTag::kFloat;
      return ScalarTag::kStr;
    }
    if (IsNullText(v)) return ScalarTag::kNull;
    if (IsTrueText(v) || IsFalseText(v)) return ScalarTag::kBool;
    int64_t i = 0;
    // Out-of-range integers still resolve as int, so an int64 field reports them as a mismatch
    // rather than reading them as text.
    if (ParseInt(v, i) != IntParse::kNotInt) return ScalarTag::kInt;
    if (ParseFloat(v)) return ScalarTag::kFloat;
    return ScalarTag::kStr;
  }

  void DecodeScalar(const YAML::Node& node, int64_t& out) {
    ScalarTag tag = Resolve(node);
    // An int tag on text that ParseInt rejects, such as "!!int abc", ends in the mismatch below.
    if (tag == ScalarTag::kInt) {
      int64_t v = 0;
      if (ParseInt(node.Scalar(), v) == IntParse::kOk) {
        out = v;
        return;
      }
    }
    Mismatch(node, kTypeName<int64_t>);
  }

  void DecodeScalar(const YAML::Node& node, Duration& out) {
    ScalarTag tag = Resolve(node);
    // A plain integer counts nanoseconds, so 5 gives 5ns, while "5s" resolves as a string and goes
    // through ParseDuration. A float such as 1.5 matches neither branch and is rejected.
    if (tag == ScalarTag::kInt) {
      int64_t v = 0;
      if (ParseInt(node.Scalar(), v) == IntParse::kOk) {
        out = Duration{v};  // a bare integer counts nanoseconds
        return;
      }
    } else if (tag == ScalarTag::kStr) {
      auto d = timeutil::ParseDuration(node.Scalar());
      if (d) {
        out = *d;
        return;
      }
      // The parser's reason is appended in parentheses after the usual mismatch text.
      Mismatch(node, kTypeName<Duration>, d.error().Text());
      return;
    }
    Mismatch(node, kTypeName<Duration>);
  }

  void DecodeScalar(const YAML::Node& node, double& out) {
    ScalarTag tag = Resolve(node);
    if (tag == ScalarTag::kInt || tag == ScalarTag::kFloat) {
      int64_t i = 0;
      // Integers are tried first. Text like "99999999999999999999" fails ParseInt as out of range
      // but then parses as a float of about 1e20.
      if (ParseInt(node.Scalar(), i) == IntParse::kOk) {
        out = static_cast<double>(i);
        return;
      }
      if (auto f = ParseFloat(node.Scalar())) {
        out = *f;
        return;
      }
    }
    Mismatch(node, kTypeName<double>);
  }

  void DecodeScalar(const YAML::Node& node, bool& out) {
    const std::string& v = node.Scalar();
    ScalarTag tag = Resolve(node);
    if (tag == ScalarTag::kBool) {
      out = IsTrueText(v);
      return;
    }
    // The older spelling of booleans is taken where a boolean is expected.
    if (tag == ScalarTag::kStr) {
      // Quoted scalars also resolve as strings, so a quoted "yes" is accepted as true as well.
      if (IsOneOf(v, {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"})) {
        out = true;
        return;
      }
      if (IsOneOf(v, {"n", "N", "no", "No", "NO", "off", "Off", "OFF"})) {
        out = false;
        return;
      }
    }
    Mismatch(node, kTypeName<bool>);
  }

  // A string field takes any scalar text as written, whatever it resolves to, so numbers or true
  // stay text.
  void DecodeScalar(const YAML::Node& node, std::string& out) { out = node.Scalar(); }

  void Mismatch(const YAML::Node& node, std::string_view into, std::string_view reason = {}) {
    std::string what;
    if (node.IsMap()) {
      what = "!!map";
    } else if (node.IsSequence()) {
      what = "!!seq";
    } else {
      what = fmt::format("{} `{}`", TagText(Resolve(node)), Shorten(node.Scalar()));
    }
    std::string line =
        fmt::format("line {}: cannot unmarshal {} into {}", node.Mark().line + 1, what, into);
    if (!reason.empty()) {
      line += fmt::format(" ({})", reason);
    }
    errors_.push_back(std::move(line));
  }

  // Long or unprintable values are cut down so the message stays one readable line.
  static std::string Shorten(std::string_view v) {
    std::string out;
    // A value over ten characters becomes its first seven plus "...", ten in all; control
    // characters and DEL show as '?'.
    bool cut = v.size() > 10;
    for (char c : cut ? v.substr(0, 7) : v) {
      out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    }
    return cut ? out + "..." : out;
  }

  std::vector<std::string> errors_;
};

}  // namespace

// Works in three phases: parse the text, walk it into out, then turn the collected lines into one
// error. out may be partly filled when an error is returned.
errors::Status Decode(std::string_view data, AppConfig& out) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(data));
  } catch (const YAML::DeepRecursion& e) {
    return errors::Fail(errors::Error::New(fmt::format(
        "yaml: line {}, column {}: nesting deeper than {} levels", e.mark.line + 1, e.mark.column + 1, e.depth())));
  } catch (const YAML::Exception& e) {
    return errors::Fail(errors::Error::New(
        fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg)));
  } catch (const std::exception& e) {
    // Any other standard exception from loading becomes a bare "yaml:" message.
    return errors::Fail(errors::Error::New(fmt::format("yaml: {}", e.what())));
  }
  Decoder decoder;
  // Node access in yaml-cpp can throw, so the walk is guarded the same way.
  try {
    decoder.Decode(root, out);
  } catch (const std::exception& e) {
    return errors::Fail(errors::Error::New(fmt::format("yaml: {}", e.what())));
  }
  if (!decoder.Errors().empty()) {
    // Each collected line follows on its own indented line, in the order the walk met them.
    std::string text = "yaml: unmarshal errors:";
    for (const auto& line : decoder.Errors()) {
      text += "\n  " + line;
    }
    return errors::Fail(errors::Error::New(std::move(text)));
  }
  return {};
}

}  // namespace qvmh::config
