/*
 * Probes components over HTTP with a libcurl-backed client built from the http_healthzcheck
 * configuration. A check makes and validates its URL, then Probe sends GETs until a Judge accepts
 * a response or the attempts run out. Judges look at the status code and, for etcd and kube-proxy,
 * at one JSON member of the body found by Member. ControlPlane shares one client without TLS
 * verification across three components and stops at the first failure; the other checks go through
 * ProbeOne, each with its own verifying client.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "healthzcheck/healthzcheck.h"
#include "httpclient/client.h"

namespace qvmh::healthzcheck {
namespace {

using json = nlohmann::ordered_json;

// Where one attempt stands, for the lines a judge writes.
struct Attempt {
  // References only: an Attempt lives for a single judge call inside Probe.
  const log::Logger& log;
  const std::string& url;
  int64_t number;
};

// Tells whether a response shows a healthy component, logging why not.
using Judge = std::function<bool(const Attempt&, const httpclient::Response&)>;

// Each configuration value is a count of whole seconds.
httpclient::Client NewClient(const config::HTTPHealthzcheckConfig& c, bool tls_without_verification) {
  httpclient::Options o;
  o.connect_timeout = std::chrono::seconds(c.DialTimeout);
  o.keepalive_period = std::chrono::seconds(c.KeepAliveTimeout);
  o.idle_conn_timeout = std::chrono::seconds(c.IdleConnTimeout);
  o.request_timeout = std::chrono::seconds(c.HTTPTimeout);
  o.verify_server = !tls_without_verification;
  return httpclient::Client(std::move(o));
}

bool NameEqualsFold(std::string_view a, std::string_view b) {
  // The four-iterator std::equal returns false when the lengths differ, so "health" does not match
  // "healthy".
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The member `name` of a JSON object body, its name matched regardless of
// case (the last match wins). Null or absent reads as nothing; a body that is
// not an object, or a member of another type, is an error.
errors::Result<std::optional<json>> Member(const std::string& body, std::string_view name, json::value_t type,
                                           std::string_view type_name) {
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::exception& e) {
    return errors::Fail(errors::Error::New(e.what()));
  }
  // A body that is exactly null is treated like an absent member, not as an error.
  if (doc.is_null()) {
    return std::nullopt;
  }
  if (!doc.is_object()) {
    return errors::Fail(errors::Error::New(fmt::format("json: cannot unmarshal {} into an object", doc.type_name())));
  }
  std::optional<json> found;
  // ordered_json keeps the body's order, so with {"Health":"false","health":"true"} the later
  // "health" wins and "true" is returned.
  for (const auto& [key, value] : doc.items()) {
    if (NameEqualsFold(key, name)) {
      found = value;
    }
  }
  // An explicit null member reads the same as a missing one.
  if (!found || found->is_null()) {
    return std::nullopt;
  }
  // No conversion is attempted: for etcd, {"health":true} holds a boolean, not the string "true",
  // and is an error.
  if (found->type() != type) {
    return errors::Fail(errors::Error::New(
        fmt::format("json: cannot unmarshal {} into field {} of type {}", found->type_name(), name, type_name)));
  }
  return found;
}

// Logs and refuses a body that could not be parsed.
template <class T>
bool Parsed(const Attempt& a, const errors::Result<T>& parsed) {
  if (!parsed) {
    a.log.Error("failed to unmarshall health check response body", log::String("url", a.url),
                log::Int("attempt", a.number), log::NamedError(parsed.error()));
    return false;
  }
  return true;
}

// Logs and refuses a body that could not be read whole.
bool BodyRead(const Attempt& a, const httpclient::Response& r) {
  if (r.body_error) {
    a.log.Error("failed to read health check response body", log::String("url", a.url),
                log::Int("attempt", a.number), log::NamedError(*r.body_error));
    return false;
  }
  return true;
}

// Only exactly 200 passes, so 204 fails; the body is not looked at, so a body_error does not
// matter here.
bool StatusIsOK(const Attempt&, const httpclient::Response& r) { return r.status == 200; }

bool EtcdHealthy(const Attempt& a, const httpclient::Response& r) {
  // A non-200 status fails without a log line here; Probe logs the status code.
  if (r.status != 200 || !BodyRead(a, r)) {
    return false;
  }
  auto health = Member(r.body, "health", json::value_t::string, "string");
  if (!Parsed(a, health)) {
    return false;
  }
  // An absent or null member fails like any string other than "true", with the warning below.
  if (*health && (*health)->get<std::string>() == "true") {
    return true;
  }
  a.log.Warn("etcd is not healthy");
  return false;
}

bool KubeproxyHealthy(const Attempt& a, const httpclient::Response& r) {
  // A 200 passes at once, without reading the body, even when reading it failed.
  if (r.status == 200) {
    return true;
  }
  if (!BodyRead(a, r)) {
    return false;
  }
  // Any other status passes only when the body has "healthy" set to true, its name matched in any
  // case.
  auto healthy = Member(r.body, "healthy", json::value_t::boolean, "bool");
  if (!Parsed(a, healthy)) {
    return false;
  }
  if (*healthy && (*healthy)->get<bool>()) {
    return true;
  }
  a.log.Warn("kubeproxy is not healthy");
  return false;
}

// Fails with the logged "failed to create request" when url is malformed.
errors::Status CheckURL(const log::Logger& log, const std::string& url) {
  if (auto valid = httpclient::ValidateURL(url); !valid) {
    // The log says "failed to create request" while the returned error says "failed to create HTTP
    // request".
    log.Error("failed to create request", log::NamedError(valid.error()));
    return errors::Fail(errors::Error::Wrap("failed to create HTTP request", valid.error()));
  }
  return {};
}

// Sends GET url (already checked) until judged healthy or check_attempts are spent.
errors::Status Probe(const log::Logger& log, httpclient::Client& client, const std::string& url, const Judge& judge,
                     const config::HTTPHealthzcheckConfig& c) {
  // CheckAttempts of zero or less still gives one attempt. Example: CheckAttempts 3 and
  // CheckInterval 2 make up to three GETs with two 2-second sleeps, then fail with "... after 3
  // attempts"; no sleep follows the last attempt.
  const int64_t attempts = std::max<int64_t>(c.CheckAttempts, 1);
  for (int64_t attempt = 1;; ++attempt) {
    auto response = client.Get(url);
    // A transport failure spends an attempt just as a refused response does.
    if (!response) {
      log.Error("healthzcheck failed, empty response", log::String("url", url), log::Int("attempt", attempt),
                log::NamedError(response.error()));
    } else if (judge(Attempt{log, url, attempt}, *response)) {
      return {};
    } else {
      log.Error("healthzcheck failed", log::Int("status_code", response->status), log::String("url", url),
                log::Int("attempt", attempt));
    }
    if (attempt >= attempts) {
      std::string text = fmt::format("failed to healthcheck {} after {} attempts", url, attempt);
      log.Error(text);
      return errors::Fail(errors::Error::New(std::move(text)));
    }
    std::this_thread::sleep_for(std::chrono::seconds(c.CheckInterval));
  }
}

// One URL, made from the configuration, with a client of its own.
errors::Status ProbeOne(const log::Logger& log, const std::function<std::string(const config::AppConfig&)>& url_of,
                        const Judge& judge) {
  const auto cfg = config::Config();
  if (!cfg) {
    return errors::Fail(config::ErrGlobalConfig);
  }
  // The URL is validated before a client is made, so a malformed URL fails without building one.
  const std::string url = url_of(*cfg);
  if (auto valid = CheckURL(log, url); !valid) {
    return valid;
  }
  // false keeps server certificate verification on.
  httpclient::Client client = NewClient(cfg->HTTPHealthzcheck, false);
  return Probe(log, client, url, judge, cfg->HTTPHealthzcheck);
}

}  // namespace

errors::Status ControlPlane(const log::Logger& log) {
  const auto cfg = config::Config();
  if (!cfg) {
    return errors::Fail(config::ErrGlobalConfig);
  }
  struct Component {
    std::string_view name;
    std::string_view path;
    // A reference into the configuration, which cfg keeps alive for the whole loop.
    const std::string& address;
  };
  const std::array<Component, 3> components{{
      {"kube-apiserver", "livez", cfg->ControlPlane.KubeAPIServerAddr},
      {"kube-scheduler", "healthz", cfg->ControlPlane.KubeSchedulerAddr},
      {"kube-controller-manager", "healthz", cfg->ControlPlane.KubeControllerManagerAddr},
  }};
  // A single client serves all three components, and verification is off for each of them.
  httpclient::Client client = NewClient(cfg->HTTPHealthzcheck, /*tls_without_verification=*/true);
  for (const auto& c : components) {
    const std::string url = fmt::format("https://{}/{}", c.address, c.path);
    // A malformed URL for one component ends the check before the later components are probed.
    if (auto valid = CheckURL(log, url); !valid) {
      return valid;
    }
    log.Info("Do healthzcheck", log::String("component", c.name), log::String("url", url));
    if (auto probed = Probe(log, client, url, StatusIsOK, cfg->HTTPHealthzcheck); !probed) {
      return probed;
    }
  }
  return {};
}

errors::Status Etcd(const log::Logger& log) {
  return ProbeOne(
      log, [](const config::AppConfig& c) { return fmt::format("http://{}/health", c.Etcd.HealthcheckAddress); },
      EtcdHealthy);
}

errors::Status Kubeproxy(const log::Logger& log) {
  return ProbeOne(
      log, [](const config::AppConfig& c) { return fmt::format("http://{}/healthz", c.Kubeproxy.Address); },
      KubeproxyHealthy);
}

errors::Status ClusterAutoscaler(const log::Logger& log) {
  return ProbeOne(
      log,
      [](const config::AppConfig& c) { return fmt::format("http://{}/health-check", c.ClusterAutoscaler.Address); },
      StatusIsOK);
}

}  // namespace qvmh::healthzcheck
