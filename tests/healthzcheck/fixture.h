// Shared set-up of the check suites: a configuration with short time bounds
// and a logger whose records the test reads.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "log/logger.h"
#include "support/memory_sink.h"

namespace qvmh::healthzcheck {

class CheckFixture : public ::testing::Test {
 protected:
  // Publishes the configuration for the checks under test.
  static void UseConfig(const std::string& yaml) {
    auto cfg = config::Parse(yaml);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
    config::SetConfig(std::make_shared<const config::AppConfig>(std::move(*cfg)));
  }

  // "level msg" of every record, in order.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& rec : sink->Records()) {
      auto r = nlohmann::json::parse(rec);
      out.push_back(r["level"].get<std::string>() + " " + r["msg"].get<std::string>());
    }
    return out;
  }

  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> out;
    for (const auto& rec : sink->Records()) out.push_back(nlohmann::json::parse(rec));
    return out;
  }

  void Clear() { sink = std::make_shared<qvmh::testing::MemorySink>(), logger = log::NewLogger(false, {sink}, {}); }

  std::shared_ptr<qvmh::testing::MemorySink> sink = std::make_shared<qvmh::testing::MemorySink>();
  log::Logger logger = log::NewLogger(false, {sink}, {});
};

}  // namespace qvmh::healthzcheck
