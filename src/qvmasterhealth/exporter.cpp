/*
 * Merges the output of a list of collectors into one. Describe gathers their family descriptions
 * without locking or measuring. Collect holds a mutex, runs the collectors in list order, moves
 * each result onto one vector and sorts that vector by family name.
 */
#include "qvmasterhealth/exporter.h"

#include <algorithm>

namespace qvmh::qvmasterhealth {

MasterHealthExporter::MasterHealthExporter(log::Logger log, std::vector<std::unique_ptr<metrics::Collector>> collectors)
    : log_(std::move(log)), collectors_(std::move(collectors)) {}

std::vector<metrics::FamilyDesc> MasterHealthExporter::Describe() const {
  std::vector<metrics::FamilyDesc> all;
  for (const auto& c : collectors_) {
    auto d = c->Describe();
    std::move(d.begin(), d.end(), std::back_inserter(all));
  }
  return all;
}

std::vector<prometheus::MetricFamily> MasterHealthExporter::Collect() const {
  std::lock_guard lock(mu_);
  std::vector<prometheus::MetricFamily> all;
  for (const auto& c : collectors_) {
    try {
      auto families = c->Collect();
      std::move(families.begin(), families.end(), std::back_inserter(all));
    } catch (const std::exception& e) {
      log_.Error("collector failed", log::String("error", e.what()));
    }
  }
  // The sort is stable, so families with the same name keep their collector order from scrape to
  // scrape.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return all;
}

std::shared_ptr<MasterHealthExporter> NewQVMasterHealthExporter(const log::Logger& log) {
  // The collectors join this list as they are built, in their scrape order.
  return std::make_shared<MasterHealthExporter>(log, std::vector<std::unique_ptr<metrics::Collector>>{});
}

}  // namespace qvmh::qvmasterhealth
