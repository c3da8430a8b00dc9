/*
 * Exercises WaitForConnectionReady against peers that answer, refuse, stay silent or reject the
 * client certificate, and exercises AnnotateWithTransportError directly. The wait succeeds once
 * the channel is READY. Otherwise its error wraps the context error, with the channel's last
 * transport failure appended when there is one. kSlowRetry keeps the channel from reconnecting
 * during a test, so the failure seen is that of the first attempt.
 */
#include "grpcutil/ready.h"

#include "grpcutil/server.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/health_server.h"
#include "support/net.h"
#include "support/temp_dir.h"
#include "support/tls_material.h"

namespace qvmh::grpcutil {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using qvmh::testing::HealthServer;

// Short bound on each wait, so the failing cases end within about a second.
constexpr auto kLimit = 1s;
// No reconnection inside a test's window: the last state stays the first failure's.
const ClientConfig kSlowRetry{.BaseDelay = 30s, .MaxDelay = 30s};

// Creating a plain client makes no connection, so this helper works even for refusing or silent
// targets.
ClientConn Insecure(const std::string& target) {
  auto conn = NewInsecureClient(target, kSlowRetry);
  EXPECT_TRUE(conn.has_value());
  return *conn;
}

TEST(WaitForConnectionReady, ReadyConnectionReturnsAtOnce) {
  HealthServer server({.setup = NewInsecureServer()});
  ClientConn conn = Insecure(server.address());
  ASSERT_TRUE(WaitForConnectionReady(ctx::Context::Background(), conn, kLimit).has_value());
  // Already READY: even a limit that has passed is met without waiting.
  EXPECT_TRUE(WaitForConnectionReady(ctx::Context::Background(), conn, -1s).has_value());
}

TEST(WaitForConnectionReady, RefusedConnectionGivesDeadlineAndTransportError) {
  qvmh::testing::LoopbackPort refusing(qvmh::testing::LoopbackPort::Mode::kRefusing);
  ClientConn conn = Insecure(refusing.address());
  auto err = WaitForConnectionReady(ctx::Context::Background(), conn, kLimit);
  ASSERT_FALSE(err.has_value());
  // Is still finds ErrDeadlineExceeded although transport text is appended after the deadline
  // message.
  EXPECT_TRUE(err.error().Is(ctx::ErrDeadlineExceeded));
  EXPECT_THAT(err.error().Text(), StartsWith("context deadline exceeded: "));
  EXPECT_THAT(err.error().Text(), HasSubstr("Connection refused"));

  // Now failing: a limit that has already passed still names the cause.
  auto again = WaitForConnectionReady(ctx::Context::Background(), conn, -1s);
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().Text(), HasSubstr("Connection refused"));
}

TEST(WaitForConnectionReady, SilentPeerGivesTheBareDeadlineError) {
  qvmh::testing::LoopbackPort silent(qvmh::testing::LoopbackPort::Mode::kSilent);
  ClientConn conn = Insecure(silent.address());
  auto err = WaitForConnectionReady(ctx::Context::Background(), conn, kLimit);
  ASSERT_FALSE(err.has_value());
  // Nothing from a silent peer counts as a transport failure, so no cause is appended and the text
  // is exactly the context error.
  EXPECT_EQ(err.error().Text(), "context deadline exceeded");
}

TEST(WaitForConnectionReady, CallerDeadlineAndCancellationComeFirst) {
  qvmh::testing::LoopbackPort silent(qvmh::testing::LoopbackPort::Mode::kSilent);
  ClientConn conn = Insecure(silent.address());

  // The caller's deadline is earlier than the limit (and a zero limit is 300 s).
  auto short_caller = ctx::Context::Background().WithTimeout(200ms);
  // The 200 ms caller deadline expires first and is reported with the same deadline sentinel that
  // a limit would give.
  auto err = WaitForConnectionReady(short_caller, conn, 0s);
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().Is(ctx::ErrDeadlineExceeded));

  auto [caller, cancel] = ctx::Context::Background().WithCancel();
  // Cancellation from another thread after 100 ms ends a wait whose own limit is 30 s; the error
  // is the bare canceled sentinel with no transport text.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto cancelled = WaitForConnectionReady(caller, conn, 30s);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().Text(), "context canceled");
  EXPECT_TRUE(cancelled.error().Is(ctx::ErrCanceled));
}

TEST(WaitForConnectionReady, RejectedClientCertificateShowsTheServerClosing) {
  qvmh::testing::TempDir dir;
  qvmh::testing::TLSMaterial tls(dir.path());
  auto setup = NewMTLSServer({tls.ca_cert, tls.server.cert, tls.server.key});
  ASSERT_TRUE(setup.has_value());
  HealthServer server({.setup = std::move(*setup)});
  auto conn = NewMTLSClientWithCABytes(server.address(), kSlowRetry,
                                       {tls.CAPEM(), tls.foreign_client.cert, tls.foreign_client.key, ""});
  ASSERT_TRUE(conn.has_value());
  auto err = WaitForConnectionReady(ctx::Context::Background(), *conn, kLimit);
  ASSERT_FALSE(err.has_value());
  // Under TLS 1.3 the client has finished its side of the handshake when the
  // server refuses its certificate; what it sees is the server closing.
  EXPECT_THAT(err.error().Text(), StartsWith("context deadline exceeded: "));
  EXPECT_THAT(err.error().Text(), HasSubstr("Socket closed"));
}

TEST(AnnotateWithTransportError, ProbeReachingAPeerLeavesTheErrorAlone) {
  HealthServer server({.setup = NewInsecureServer()});
  ClientConn conn = Insecure(server.address());
  ASSERT_TRUE(WaitForConnectionReady(ctx::Context::Background(), conn, kLimit).has_value());
  errors::Error wait_err = errors::Error::Wrap("outer", ctx::ErrDeadlineExceeded);
  // This channel reached a peer, so the error comes back unchanged even though TRANSIENT_FAILURE
  // is passed as the last state; checks() staying 0 shows the probe never reaches the Check
  // handler.
  errors::Error out = AnnotateWithTransportError(conn, GRPC_CHANNEL_TRANSIENT_FAILURE, wait_err);
  EXPECT_EQ(out.Text(), "outer: context deadline exceeded") << "the peer answered UNIMPLEMENTED";
  EXPECT_EQ(server.checks(), 0);
  // CONNECTING as the last state also leaves the text unchanged.
  EXPECT_EQ(AnnotateWithTransportError(conn, GRPC_CHANNEL_CONNECTING, wait_err).Text(), wait_err.Text());
}

}  // namespace
}  // namespace qvmh::grpcutil
