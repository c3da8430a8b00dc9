// Sampling of repeated log entries.
//
// Within one tick (a second) per level and message text, the first `first`
// entries pass, then every `thereafter`-th; the rest are dropped. The window of
// a message starts with its first entry.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qvmh::log {

class Sampler {
 public:
  using Clock = std::chrono::steady_clock;

  Sampler(std::chrono::nanoseconds tick, uint64_t first, uint64_t thereafter);

  // Counts one entry and tells whether it is written. level is 0..kLevels-1.
  bool Allow(int level, std::string_view message, Clock::time_point now);

  static constexpr int kLevels = 5;

 private:
  struct Counter {
    Clock::time_point reset_at{};
    uint64_t count = 0;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, Counter, Hash, std::equal_to<>>;

  const std::chrono::nanoseconds tick_;
  const uint64_t first_;
  const uint64_t thereafter_;
  std::mutex mu_;
  std::array<Map, kLevels> counters_;
};

}  // namespace qvmh::log
