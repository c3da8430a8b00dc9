// The metric families the service publishes on /metrics, defined once.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string_view>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>

#include "metrics/registry.h"

namespace qvmh::qvmasterhealth {

enum class FamilyKind { kGauge, kGaugeVec, kCounterVec };

struct FamilyDef {
  std::string_view name;
  FamilyKind kind;
  std::array<std::string_view, 2> labels;
  size_t label_count;
  std::string_view help;
};

// Health and measurement gauges: 1 healthy / active / found, 0 not, -1 not collected.
inline constexpr double kHealthy = 1;
inline constexpr double kNotHealthy = 0;
inline constexpr double kNotCollected = -1;

// All 24 families, one per metric name.
inline constexpr std::array<FamilyDef, 24> kFamilies{{
    {"master_health_http_hc_kubeapiserver_status_ok", FamilyKind::kGauge, {}, 0, "Reflects if kubeapiserver's connection is ok"},
    {"master_health_http_hc_kubescheduler_status_ok", FamilyKind::kGauge, {}, 0, "Reflects if kubescheduler's connection is ok"},
    {"master_health_http_hc_kubecontrollermanager_status_ok", FamilyKind::kGauge, {}, 0, "Reflects if kubecontrollermanager's connection is ok"},
    {"master_health_http_hc_kubeproxy_status_ok", FamilyKind::kGauge, {}, 0, "Reflects if kubeproxy's connection is ok"},
    {"master_health_http_hc_etcd_status_ok", FamilyKind::kGauge, {}, 0, "Reflects if etcd's connection is ok"},
    {"master_health_http_hc_autoscaler_status_ok", FamilyKind::kGauge, {}, 0, "Reflects if autoscaler's connection is ok"},
    {"master_health_systemd_hc_bird_status_active", FamilyKind::kGauge, {}, 0, "Reflects if bird systemd unit is active"},
    {"master_health_kubeapiserver_process_resident_memory_bytes", FamilyKind::kGauge, {}, 0, "Resident memory size of kube-apiserver in bytes"},
    {"master_health_resident_memory_total_bytes", FamilyKind::kGauge, {}, 0, "Total resident memory on master node in bytes"},
    {"master_health_resident_memory_free_bytes", FamilyKind::kGauge, {}, 0, "Free resident memory on master node in bytes"},
    {"master_health_cpu_seconds", FamilyKind::kGaugeVec, {"cpu", "mode"}, 2, "Seconds the CPUs spent in each mode"},
    {"master_health_disk_mounted_at_root_ok", FamilyKind::kGaugeVec, {"device"}, 1, "Disk was mounted at root directory"},
    {"master_health_disk_space_free_bytes", FamilyKind::kGaugeVec, {"device"}, 1, "Free disk space in bytes"},
    {"master_health_disk_io_time_seconds_total", FamilyKind::kCounterVec, {"device"}, 1, "Total seconds spent doing I/Os"},
    {"master_health_grpc_hc_csrnodeapprover_status_ok", FamilyKind::kGauge, {}, 0, "Reflects if CSR-node-approver's connection is ok"},
    {"master_health_grpc_hc_qvmasteradm_status_ok", FamilyKind::kGauge, {}, 0, "Reflects if qv-master-adm's connection is ok"},
    {"master_health_grpc_hc_qvmastercrypt_status_ok", FamilyKind::kGauge, {}, 0, "Reflects if qv-master-crypt's connection is ok"},
    {"master_health_grpc_hc_qvstatekeeper_status_ok", FamilyKind::kGauge, {}, 0, "Reflects if qv-state-keeper's connection is ok"},
    {"master_health_etcd_process_resident_memory_bytes", FamilyKind::kGauge, {}, 0, "Resident memory size of etcd in bytes"},
    {"master_health_etcd_db_compaction_last_time", FamilyKind::kGauge, {}, 0, "The unix time of the last db compaction. Resets to 0 on start"},
    {"master_health_etcd_db_total_size_bytes", FamilyKind::kGauge, {}, 0, "Total size of the underlying database physically allocated in bytes"},
    {"master_health_etcd_db_total_size_in_use_bytes", FamilyKind::kGauge, {}, 0, "Total size of the underlying database logically in use in bytes"},
    {"master_health_etcd_members_amount", FamilyKind::kGauge, {}, 0, "Number of etcd members"},
    {"master_health_etcd_raft_index", FamilyKind::kGauge, {}, 0, "Current raft committed index of the responding member"},
}};

// The definition named name; fails loudly at start-up for a name not in the table.
const FamilyDef& Family(std::string_view name);

metrics::FamilyDesc Describe(const FamilyDef& def);

// Metric objects made from a definition: a gauge or gauge vector family, or a
// counter vector family. Series are added on first use and never removed.
std::unique_ptr<prometheus::Family<prometheus::Gauge>> NewGaugeFamily(const FamilyDef& def);
std::unique_ptr<prometheus::Family<prometheus::Counter>> NewCounterFamily(const FamilyDef& def);

// Sets every gauge to kNotCollected: one failure that prevents all of a
// collector's measurements.
void SetNotCollectedToAll(std::span<prometheus::Gauge* const> gauges);

}  // namespace qvmh::qvmasterhealth
