/*
 * Builds Errors as shared immutable nodes, each holding a text and, when wrapped, a copy of its
 * cause. Is compares node pointers down the cause chain, so identity survives copying but not
 * re-creation with the same text. Also turns errno values into messages.
 */
#include "errors/error.h"

#include <cctype>
#include <cstring>

namespace qvmh::errors {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr}));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text;
  // The reserve is exact: the context, the two characters of ": ", then the cause's text.
  text.reserve(context.size() + 2 + cause.Text().size());
  text.append(context).append(": ").append(cause.Text());
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), std::make_shared<const Error>(cause)}));
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // This is pointer identity, so another error made by New with the same text does not match.
    if (e->node_ == target.node_) {
      return true;
    }
  }
  return false;
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  // Only the first letter is lowered, so "No such file" becomes "no such file".
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error FromErrno(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return Error::New(std::move(text));
}

}  // namespace qvmh::errors
