// A log sink that keeps every record in memory, for asserting on output.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/logger.h"

namespace qvmh::testing {

class MemorySink final : public log::Sink {
 public:
  errors::Status Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    if (fail_) return errors::Fail(errors::Error::New("sink is broken"));
    records_.emplace_back(record);
    return {};
  }
  std::vector<std::string> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // The single record written, parsed; fails the test when there is not exactly one.
  nlohmann::ordered_json Only() const;
  void Fail(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> records_;
  bool fail_ = false;
};

inline nlohmann::ordered_json MemorySink::Only() const {
  auto records = Records();
  if (records.size() != 1) {
    throw std::runtime_error("expected one record, got " + std::to_string(records.size()));
  }
  return nlohmann::ordered_json::parse(records[0]);
}

}  // namespace qvmh::testing
