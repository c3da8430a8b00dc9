/*
 * Checks the error type's chaining rules. Wrap joins context and cause with ": " and keeps the
 * inner error as Cause. Is matches by the identity a New call creates, which copies keep, rather
 * than by text. FromErrno renders an operation, a path and the errno message in lower case.
 */
#include "errors/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace qvmh::errors {
namespace {

TEST(Error, WrapBuildsContextColonCause) {
  Error root = Error::New("connection refused");
  Error once = Error::Wrap("dial 127.0.0.1:1", root);
  Error twice = Error::Wrap("failed to check", once);
  EXPECT_EQ(twice.Text(), "failed to check: dial 127.0.0.1:1: connection refused");
  ASSERT_NE(twice.Cause(), nullptr);
  EXPECT_EQ(twice.Cause()->Text(), once.Text());
  EXPECT_EQ(root.Cause(), nullptr);
}

// Fifty wraps show that Is walks the whole cause chain, but only downward: the wrapped error is
// found from the outer one, never the reverse.
TEST(Error, SentinelIsRecognisedByIdentityThroughAnyWraps) {
  const Error sentinel = Error::New("service is not serving");
  const Error same_text = Error::New("service is not serving");

  Error chain = sentinel;
  for (int i = 0; i < 50; ++i) {
    chain = Error::Wrap("layer", chain);
  }
  EXPECT_TRUE(chain.Is(sentinel));
  EXPECT_TRUE(sentinel.Is(sentinel));
  EXPECT_FALSE(chain.Is(same_text)) << "an equal text is not the same error";
  EXPECT_FALSE(sentinel.Is(chain)) << "a cause does not know what wraps it";

  Error custom = Error::WithCause("directory /x doesn't exist: " + sentinel.Text(), sentinel);
  EXPECT_TRUE(custom.Is(sentinel));
}

TEST(Error, FromErrnoNamesOperationPathAndLowerCaseCause) {
  EXPECT_EQ(FromErrno("stat", "/no/such", ENOENT).Text(), "stat /no/such: no such file or directory");
  EXPECT_EQ(FromErrno("read", "/etc", EISDIR).Text(), "read /etc: is a directory");
}

}  // namespace
}  // namespace qvmh::errors
