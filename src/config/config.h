// The configuration record and the process-wide published copy.
//
// The record is decoded from one YAML file over an all-zero value; every
// integer, duration or float key that is zero or negative and every string key
// that is empty then takes its default. Booleans, log.file and the server keys
// have no default. Integer keys counted in seconds are plain integers; duration
// keys are texts like 5s, 500ms or 1m30s, and a bare integer is nanoseconds.
//
// Config() is published once at start-up, before any other thread runs, and
// only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace qvmh::config {

using Duration = std::chrono::nanoseconds;

// gRPC connect back-off (YAML sub-section "backoff").
struct GRPCBackoffConfig {
  Duration BaseDelay{};          // base_delay, default 1s
  Duration MaxDelay{};           // max_delay, default 120s
  Duration MinConnectTimeout{};  // min_connect_timeout, default 20s
  double Multiplier = 0;         // multiplier, default 1.6
  double Jitter = 0;             // jitter, default 0.2
};

struct LogConfig {
  std::string File;        // file: log file path; empty means no file
  bool UseStdout = false;  // use_stdout
  bool Debug = false;      // debug: debug level instead of info
};

struct ServerConfig {
  std::string IP;        // ip: gRPC listener host
  int64_t Port = 0;      // port
  std::string Protocol;  // protocol: listener network, e.g. tcp
};

struct ServiceAPIServerConfig {
  std::string ServerAddress;  // server_address, default "0.0.0.0"
  int64_t ServerPort = 0;     // server_port, default 63110
  int64_t ReadTimeout = 0;    // read_timeout, seconds, default 60
  int64_t WriteTimeout = 0;   // write_timeout, seconds, default 120
  int64_t IdleTimeout = 0;    // idle_timeout, seconds, default 240
};

struct HTTPHealthzcheckConfig {
  int64_t HTTPTimeout = 0;       // http_timeout, seconds, default 5
  int64_t DialTimeout = 0;       // dial_timeout, seconds, default 15
  int64_t KeepAliveTimeout = 0;  // keepalive_timeout, seconds, default 15
  int64_t IdleConnTimeout = 0;   // idle_conn_timeout, seconds, default 25
  int64_t CheckAttempts = 0;     // check_attempts, default 3
  int64_t CheckInterval = 0;     // check_interval, seconds, default 3
};

struct GRPCHealthzcheckConfig {
  Duration ReadyTimeout{};    // ready_timeout, default 5s
  GRPCBackoffConfig Backoff;  // backoff
  int64_t GRPCDeadline = 0;   // grpc_deadline, seconds, default 10
};

struct ControlPlaneConfig {
  std::string KubeAPIServerAddr;          // kubeapiserver_address, default "127.0.0.1:6443"
  std::string KubeSchedulerAddr;          // kubescheduler_address, default "127.0.0.1:10259"
  std::string KubeControllerManagerAddr;  // kubecontrollermanager_address, default "127.0.0.1:10257"
};

struct CSRNodeApproverConfig {
  std::string Address;  // address, default "127.0.0.1:63205"
};

struct KubeproxyConfig {
  std::string Address;  // address, default "127.0.0.1:10256"
};

struct EtcdConfig {
  std::string HealthcheckAddress;  // healthcheck_address, default "127.0.0.1:2378"
  std::string MetricsAddress;      // metrics_address, default "127.0.0.1:2379"
};

struct QvMasterAdmConfig {
  std::string Address;  // address, default "127.0.0.1:63201"
};

struct QvMasterCryptConfig {
  std::string Address;  // address, default "127.0.0.1:63200"
};

struct QvNodeHealthConfig {
  int64_t Port = 0;           // port, default 63204
  Duration ReadyTimeout{};    // ready_timeout, default 5s
  GRPCBackoffConfig Backoff;  // backoff
  int64_t GRPCDeadline = 0;   // grpc_deadline, seconds, default 30
};

struct QvStateKeeperConfig {
  std::string Address;  // address, default "127.0.0.1:63206"
};

struct ClusterAutoscalerConfig {
  std::string Address;  // address, default "127.0.0.1:8085"
};

struct KubeAPIHealthcheckConfig {
  int64_t Series = 0;                    // series, default 2
  int64_t DelayBeforeSeries = 0;         // delay_before_series, seconds, default 180
  int64_t DelayBeforeCheck = 0;          // delay_before_check, seconds, default 300
  int64_t RequestAttempts = 0;           // request_attempts, default 4
  int64_t RequestMaxFailedAttempts = 0;  // request_max_failed_attempts, default 3
  int64_t RequestInterval = 0;           // request_interval, seconds, default 3
  int64_t RequestTimeout = 0;            // request_timeout, seconds, default 60
};

struct HubbleRelayConfig {
  int64_t HealthcheckPort = 0;  // healthcheck_port, default 4222
};

struct AppConfig {
  LogConfig Log;                                // log
  ServerConfig Server;                          // server
  ServiceAPIServerConfig ServiceAPI;            // service_api
  HTTPHealthzcheckConfig HTTPHealthzcheck;      // http_healthzcheck
  GRPCHealthzcheckConfig GRPCHealthzcheck;      // grpc_healthzcheck
  ControlPlaneConfig ControlPlane;              // control_plane
  CSRNodeApproverConfig CSRNodeApprover;        // csr_node_approver
  KubeproxyConfig Kubeproxy;                    // kubeproxy
  EtcdConfig Etcd;                              // etcd
  QvMasterAdmConfig QvMasterAdm;                // qv_master_adm
  QvMasterCryptConfig QvMasterCrypt;            // qv_master_crypt
  QvNodeHealthConfig QvNodeHealth;              // qv_node_health
  QvStateKeeperConfig QvStateKeeper;            // qv_state_keeper
  ClusterAutoscalerConfig ClusterAutoscaler;    // cluster_autoscaler
  KubeAPIHealthcheckConfig KubeAPIHealthcheck;  // kube_api_healthcheck
  HubbleRelayConfig HubbleRelay;                // hubble_relay
};

// "global configuration is not initialized"
inline const errors::Error ErrGlobalConfig = errors::Error::New("global configuration is not initialized");

// Decodes YAML text over an all-zero record and fills the defaults. Unknown
// keys are ignored; a value that does not fit its key's type fails with the
// decoder's error ("yaml: ...").
errors::Result<AppConfig> Parse(std::string_view data);

// Replaces every zero or negative integer, duration and float and every empty
// string that has a default by that default. NaN floats are left as they are.
void SetDefaults(AppConfig& cfg);

// Parse, then publish the result as Config(). On failure Config() is untouched.
errors::Status InitFromString(std::string_view data);

// Reads the file and InitFromString's it. Read errors name the path. On
// success writes "Config loaded from: <path>" to standard error behind the
// local date and time.
errors::Status InitFromFile(const std::string& path);

// No error when a configuration is published, ErrGlobalConfig otherwise.
errors::Status CheckConfig();

// The published configuration, or null before a successful load.
std::shared_ptr<const AppConfig> Config();

// Publishes cfg (null unpublishes). For start-up and tests only.
void SetConfig(std::shared_ptr<const AppConfig> cfg);

}  // namespace qvmh::config
