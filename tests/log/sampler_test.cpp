/*
 * Checks the log sampler's per-window rate limit. Sampler(window, first, every) lets the first
 * `first` calls through, then every `every`-th call, and counts each level and message pair apart.
 * A window begins at the first call and resets once the window length has passed.
 */
#include "log/sampler.h"

#include <gtest/gtest.h>

namespace qvmh::log {
namespace {

using namespace std::chrono_literals;

int CountAllowed(Sampler& s, int level, std::string_view msg, Sampler::Clock::time_point at, int n) {
  int allowed = 0;
  // The same time point is passed on every call, so all n calls fall in one window unless a window
  // has already ended.
  for (int i = 0; i < n; ++i) allowed += s.Allow(level, msg, at) ? 1 : 0;
  return allowed;
}

TEST(Sampler, WindowStartsAtFirstEntryAndResetsAfterATick) {
  Sampler s(1s, 100, 100);
  const auto t0 = Sampler::Clock::time_point{} + 10s;
  // With first=100 and every=100, 1000 calls pass 100, then the 200th through 1000th: 9 more, 109
  // in all.
  EXPECT_EQ(CountAllowed(s, 1, "m", t0, 1000), 109);           // 100 + 200th, 300th, ... 1000th
  EXPECT_EQ(CountAllowed(s, 1, "m", t0 + 999ms, 100), 1);       // still the same window: 1100th
  EXPECT_EQ(CountAllowed(s, 1, "m", t0 + 1s, 100), 100);        // a new window
}

TEST(Sampler, CountsApartPerLevelAndMessage) {
  Sampler s(1s, 2, 3);
  const auto t0 = Sampler::Clock::time_point{} + 1s;
  // With first=2 and every=3, five calls pass the 1st, 2nd and 5th.
  EXPECT_EQ(CountAllowed(s, 1, "a", t0, 5), 3);  // 1, 2, 5
  EXPECT_EQ(CountAllowed(s, 2, "a", t0, 5), 3);
  EXPECT_EQ(CountAllowed(s, 1, "b", t0, 5), 3);
}

}  // namespace
}  // namespace qvmh::log
