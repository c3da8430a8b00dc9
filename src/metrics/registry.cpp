/*
 * Keeps collectors under a mutex and merges their families for the text exposition. Register
 * checks every name from Describe before adding anything, so a refused collector leaves the
 * registry unchanged.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <sstream>

#include <fmt/format.h>
#include <prometheus/text_serializer.h>

namespace qvmh::metrics {

errors::Status Registry::Register(std::shared_ptr<Collector> collector) {
  std::vector<std::string> names;
  for (const auto& d : collector->Describe()) names.push_back(d.name);
  std::lock_guard lock(mu_);
  // Working on a copy means a duplicate found midway, even one repeated within the same collector,
  // commits no names.
  std::vector<std::string> seen = names_;
  for (const auto& n : names) {
    if (std::find(seen.begin(), seen.end(), n) != seen.end()) {
      return errors::Fail(errors::Error::Wrap(fmt::format("family {}", n), ErrAlreadyRegistered));
    }
    seen.push_back(n);
  }
  names_ = std::move(seen);
  collectors_.push_back(std::move(collector));
  return {};
}

std::vector<prometheus::MetricFamily> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    // Collect runs on this snapshot outside the lock, so a slow collector does not block Register.
    collectors = collectors_;
  }
  std::vector<prometheus::MetricFamily> all;
  for (const auto& c : collectors) {
    auto families = c->Collect();
    std::move(families.begin(), families.end(), std::back_inserter(all));
  }
  // stable_sort keeps collector order among families of equal name.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return all;
}

std::string Registry::Exposition() const {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, Gather());
  return out.str();
}

}  // namespace qvmh::metrics
