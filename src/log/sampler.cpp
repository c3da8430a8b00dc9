#include "log/sampler.h"

#include <algorithm>

namespace qvmh::log {
namespace {
// Past this many tracked messages of one level, expired windows are dropped,
// so messages that carry variable text cannot grow the table without bound.
constexpr size_t kPruneAbove = 1024;
}  // namespace

Sampler::Sampler(std::chrono::nanoseconds tick, uint64_t first, uint64_t thereafter)
    : tick_(tick), first_(first), thereafter_(std::max<uint64_t>(thereafter, 1)) {}

bool Sampler::Allow(int level, std::string_view message, Clock::time_point now) {
  level = std::clamp(level, 0, kLevels - 1);
  std::lock_guard lock(mu_);
  Map& map = counters_[static_cast<size_t>(level)];
  auto it = map.find(message);
  if (it == map.end()) {
    if (map.size() >= kPruneAbove) {
      std::erase_if(map, [&](const auto& kv) { return kv.second.reset_at <= now; });
    }
    it = map.emplace(std::string(message), Counter{}).first;
  }
  Counter& c = it->second;
  if (now >= c.reset_at) {
    c.reset_at = now + tick_;
    c.count = 0;
  }
  uint64_t n = ++c.count;
  return n <= first_ || (n - first_) % thereafter_ == 0;
}

}  // namespace qvmh::log
