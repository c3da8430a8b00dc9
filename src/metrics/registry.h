// The process's metrics registry and its text exposition.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/metric_type.h>

#include "errors/error.h"

namespace qvmh::metrics {

// What a family is, without any sample.
struct FamilyDesc {
  std::string name;
  std::string help;
  prometheus::MetricType type = prometheus::MetricType::Gauge;
  std::vector<std::string> labels;
};

// A collectable that can also describe its families without measuring.
class Collector : public prometheus::Collectable {
 public:
  virtual std::vector<FamilyDesc> Describe() const = 0;
};

// "duplicate metrics collector registration attempted"
inline const errors::Error ErrAlreadyRegistered =
    errors::Error::New("duplicate metrics collector registration attempted");

// The content type of the text exposition.
inline constexpr const char* kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

class Registry {
 public:
  // Adds a collector; refused (ErrAlreadyRegistered, wrapped with the family
  // name) when it describes a family that is already registered or twice.
  errors::Status Register(std::shared_ptr<Collector> collector);

  // Every family of every collector, sorted by name.
  std::vector<prometheus::MetricFamily> Gather() const;

  // The text exposition of Gather().
  std::string Exposition() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::vector<std::string> names_;
};

}  // namespace qvmh::metrics
