// The metrics exporter: one collector that runs the service's collectors in a
// fixed order on every scrape, one scrape at a time.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "log/logger.h"
#include "metrics/registry.h"

namespace qvmh::qvmasterhealth {

class MasterHealthExporter final : public metrics::Collector {
 public:
  MasterHealthExporter(log::Logger log, std::vector<std::unique_ptr<metrics::Collector>> collectors);

  // Every collector's families, in list order; no measurement, no lock.
  std::vector<metrics::FamilyDesc> Describe() const override;

  // Under the exporter's lock, runs each collector in list order (each
  // measures, then reports) and returns all families sorted by name. A
  // collector that throws is logged and skipped; the others still run.
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  log::Logger log_;
  std::vector<std::unique_ptr<metrics::Collector>> collectors_;
  mutable std::mutex mu_;
};

// The exporter with the service's collectors, each logging through log. Makes
// metric objects only: no I/O.
std::shared_ptr<MasterHealthExporter> NewQVMasterHealthExporter(const log::Logger& log);

}  // namespace qvmh::qvmasterhealth
