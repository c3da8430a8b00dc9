// Errors as values.
//
// An Error is an immutable text with an optional cause. Wrapping an error
// ("context: cause") keeps the cause reachable, and every error created with
// New has an identity of its own: Is() recognises it through any number of
// wraps. That is how sentinel errors are told apart from other failures.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace qvmh::errors {

class Error {
 public:
  // A new error with its own identity and no cause.
  static Error New(std::string text);

  // "context: cause", keeping cause reachable through Is().
  static Error Wrap(std::string_view context, const Error& cause);

  // An error whose whole text is given; cause stays reachable through Is().
  // For formats where the cause's text is not simply at the end.
  static Error WithCause(std::string text, const Error& cause);

  const std::string& Text() const { return node_->text; }

  // The wrapped cause, or null.
  const Error* Cause() const { return node_->cause.get(); }

  // True when this error or any error in its chain of causes is target itself
  // (a copy of it), not merely an error with the same text.
  bool Is(const Error& target) const;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// The result of an operation that yields a value or fails.
template <class T>
using Result = std::expected<T, Error>;

// The result of an operation that yields nothing or fails.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The operating system's text for errno value err, in lower case like the
// rest of the system's messages ("no such file or directory").
std::string ErrnoText(int err);

// "op path: <errno text>", the shape of a failed system call on a path.
Error FromErrno(std::string_view op, std::string_view path, int err);

}  // namespace qvmh::errors
