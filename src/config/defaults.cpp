/*
 * Fills in the defaults for a decoded AppConfig. Four helpers each build a table that pairs a
 * field's address with its default value. SetDefaults walks those tables and overwrites a field
 * only when it holds an unset value: zero or less for numbers and durations, or empty for strings.
 * Values already set to something positive or non-empty are kept. Because every default is itself
 * positive or non-empty, running SetDefaults a second time changes nothing.
 */
#include <array>
#include <cmath>
#include <utility>

#include "config/config.h"

namespace qvmh::config {
namespace {

using namespace std::chrono_literals;

// The array count must match the entries listed. More entries fail to compile, and fewer leave
// trailing pairs with null field pointers, which SetDefaults would then dereference.
std::array<std::pair<int64_t*, int64_t>, 21> IntDefaults(AppConfig& c) {
  return {{
      {&c.ServiceAPI.ServerPort, 63110},
      {&c.ServiceAPI.ReadTimeout, 60},
      {&c.ServiceAPI.WriteTimeout, 120},
      {&c.ServiceAPI.IdleTimeout, 240},
      {&c.HTTPHealthzcheck.HTTPTimeout, 5},
      {&c.HTTPHealthzcheck.DialTimeout, 15},
      {&c.HTTPHealthzcheck.KeepAliveTimeout, 15},
      {&c.HTTPHealthzcheck.IdleConnTimeout, 25},
      {&c.HTTPHealthzcheck.CheckAttempts, 3},
      {&c.HTTPHealthzcheck.CheckInterval, 3},
      {&c.GRPCHealthzcheck.GRPCDeadline, 10},
      {&c.QvNodeHealth.Port, 63204},
      {&c.QvNodeHealth.GRPCDeadline, 30},
      {&c.KubeAPIHealthcheck.Series, 2},
      {&c.KubeAPIHealthcheck.DelayBeforeSeries, 180},
      {&c.KubeAPIHealthcheck.DelayBeforeCheck, 300},
      {&c.KubeAPIHealthcheck.RequestAttempts, 4},
      {&c.KubeAPIHealthcheck.RequestMaxFailedAttempts, 3},
      {&c.KubeAPIHealthcheck.RequestInterval, 3},
      {&c.KubeAPIHealthcheck.RequestTimeout, 60},
      {&c.HubbleRelay.HealthcheckPort, 4222},
  }};
}

// Each default is a seconds literal, converted to the field's Duration type.
std::array<std::pair<Duration*, Duration>, 8> DurationDefaults(AppConfig& c) {
  return {{
      {&c.GRPCHealthzcheck.ReadyTimeout, 5s},
      {&c.GRPCHealthzcheck.Backoff.BaseDelay, 1s},
      {&c.GRPCHealthzcheck.Backoff.MaxDelay, 120s},
      {&c.GRPCHealthzcheck.Backoff.MinConnectTimeout, 20s},
      {&c.QvNodeHealth.ReadyTimeout, 5s},
      {&c.QvNodeHealth.Backoff.BaseDelay, 1s},
      {&c.QvNodeHealth.Backoff.MaxDelay, 120s},
      {&c.QvNodeHealth.Backoff.MinConnectTimeout, 20s},
  }};
}

std::array<std::pair<double*, double>, 4> FloatDefaults(AppConfig& c) {
  return {{
      {&c.GRPCHealthzcheck.Backoff.Multiplier, 1.6},
      {&c.GRPCHealthzcheck.Backoff.Jitter, 0.2},
      {&c.QvNodeHealth.Backoff.Multiplier, 1.6},
      {&c.QvNodeHealth.Backoff.Jitter, 0.2},
  }};
}

// The defaults are C strings copied into the fields on assignment. All but ServerAddress are
// loopback host:port pairs.
std::array<std::pair<std::string*, const char*>, 12> StringDefaults(AppConfig& c) {
  return {{
      {&c.ServiceAPI.ServerAddress, "0.0.0.0"},
      {&c.ControlPlane.KubeAPIServerAddr, "127.0.0.1:6443"},
      {&c.ControlPlane.KubeSchedulerAddr, "127.0.0.1:10259"},
      {&c.ControlPlane.KubeControllerManagerAddr, "127.0.0.1:10257"},
      {&c.CSRNodeApprover.Address, "127.0.0.1:63205"},
      {&c.Kubeproxy.Address, "127.0.0.1:10256"},
      {&c.Etcd.HealthcheckAddress, "127.0.0.1:2378"},
      {&c.Etcd.MetricsAddress, "127.0.0.1:2379"},
      {&c.QvMasterAdm.Address, "127.0.0.1:63201"},
      {&c.QvMasterCrypt.Address, "127.0.0.1:63200"},
      {&c.QvStateKeeper.Address, "127.0.0.1:63206"},
      {&c.ClusterAutoscaler.Address, "127.0.0.1:8085"},
  }};
}

}  // namespace

void SetDefaults(AppConfig& cfg) {
  for (auto [field, value] : IntDefaults(cfg)) {
    // A negative value also counts as unset, so a ServerPort of -5 becomes 63110, just as 0 does.
    if (*field <= 0) *field = value;
  }
  for (auto [field, value] : DurationDefaults(cfg)) {
    // The test compares the tick count, so any zero or negative duration, such as -1s, is
    // replaced.
    if (field->count() <= 0) *field = value;
  }
  for (auto [field, value] : FloatDefaults(cfg)) {
    // NaN compares false and is left as it is.
    if (*field <= 0) *field = value;
  }
  for (auto [field, value] : StringDefaults(cfg)) {
    // Only the empty string counts as unset; a value of " " is kept.
    if (field->empty()) *field = value;
  }
}

}  // namespace qvmh::config
