/*
 * Turns rows of the kFamilies table into what collectors need: a lookup by exact name, a registry
 * description, and empty prometheus families with no constant labels. A helper marks a set of
 * gauges as not collected.
 */
#include "qvmasterhealth/families.h"

#include <stdexcept>
#include <string>

namespace qvmh::qvmasterhealth {

const FamilyDef& Family(std::string_view name) {
  for (const auto& f : kFamilies) {
    if (f.name == name) return f;
  }
  // A name missing from the table throws instead of returning anything, so a typo fails at its
  // first lookup.
  throw std::logic_error("unknown metric family " + std::string(name));
}

metrics::FamilyDesc Describe(const FamilyDef& def) {
  metrics::FamilyDesc d;
  d.name = def.name;
  d.help = def.help;
  // Only kCounterVec maps to Counter; kGauge and kGaugeVec both become Gauge.
  d.type = def.kind == FamilyKind::kCounterVec ? prometheus::MetricType::Counter : prometheus::MetricType::Gauge;
  // label_count bounds the copy, not the array size: the disk rows hold {"device"} with count 1
  // and yield one label, not a trailing empty one.
  for (size_t i = 0; i < def.label_count; ++i) d.labels.emplace_back(def.labels[i]);
  return d;
}

std::unique_ptr<prometheus::Family<prometheus::Gauge>> NewGaugeFamily(const FamilyDef& def) {
  return std::make_unique<prometheus::Family<prometheus::Gauge>>(std::string(def.name), std::string(def.help),
                                                                 prometheus::Labels{});
}

std::unique_ptr<prometheus::Family<prometheus::Counter>> NewCounterFamily(const FamilyDef& def) {
  return std::make_unique<prometheus::Family<prometheus::Counter>>(std::string(def.name), std::string(def.help),
                                                                   prometheus::Labels{});
}

void SetNotCollectedToAll(std::span<prometheus::Gauge* const> gauges) {
  for (auto* g : gauges) g->Set(kNotCollected);
}

}  // namespace qvmh::qvmasterhealth
