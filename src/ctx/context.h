// Deadlines and cancellation for blocking work.
//
// A Context carries an optional deadline and a cancellation state shared by
// its copies. A child made with WithTimeout or WithCancel ends when its parent
// ends, when its own deadline passes, or when it is cancelled itself, and
// reports why: ErrCanceled or ErrDeadlineExceeded (recognisable through wraps).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "errors/error.h"

namespace qvmh::ctx {

using Clock = std::chrono::steady_clock;

inline const errors::Error ErrCanceled = errors::Error::New("context canceled");
inline const errors::Error ErrDeadlineExceeded = errors::Error::New("context deadline exceeded");

class Context {
 public:
  // The root: no deadline, never cancelled.
  static Context Background();

  // A context that also reports cancellation whenever probe() says so, for
  // example a server call whose client has gone.
  static Context WithCancelProbe(const Context& parent, std::function<bool()> probe);

  // A child whose deadline is the earlier of the parent's and now + timeout.
  Context WithTimeout(Clock::duration timeout) const;
  Context WithDeadline(Clock::time_point deadline) const;

  // A child that the returned function cancels (idempotent, thread-safe).
  std::pair<Context, std::function<void()>> WithCancel() const;

  // The earliest deadline along the chain.
  std::optional<Clock::time_point> Deadline() const;

  // Null while the context lives; ErrCanceled or ErrDeadlineExceeded once it
  // has ended (cancellation wins when both hold).
  std::optional<errors::Error> Err() const;
  bool Done() const { return Err().has_value(); }

  // Sleeps until the context ends or `d` passes; returns Err() at wake-up.
  std::optional<errors::Error> SleepFor(Clock::duration d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

}  // namespace qvmh::ctx
