/*
 * Tests the gRPC client helpers in the order data flows through them. Backoff settings are copied
 * from the configuration, defaults fill zero fields, and the result becomes channel arguments in
 * milliseconds. Client creation is then checked for its choice between a plain and an mTLS
 * channel, which depends on whether CA bytes are given. It is also checked for the error text that
 * each kind of bad TLS material yields. A memory sink captures the single log line that records
 * the transport choice.
 */
#include "grpcutil/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/memory_sink.h"
#include "support/temp_dir.h"
#include "support/tls_material.h"

namespace qvmh::grpcutil {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;

TEST(ClientConfig, OnlyExactZerosTakeDefaults) {
  ClientConfig zeros = MergeDefaults({});
  EXPECT_EQ(zeros.BaseDelay, 1s);
  EXPECT_DOUBLE_EQ(zeros.Multiplier, 1.6);
  EXPECT_DOUBLE_EQ(zeros.Jitter, 0.2);
  EXPECT_EQ(zeros.MaxDelay, 120s);
  EXPECT_EQ(zeros.MinConnectTimeout, 20s);

  // Negative and other odd values pass through unchanged, so MergeDefaults tests for zero, not for
  // sense; the positional order is BaseDelay, Multiplier, Jitter, MaxDelay, MinConnectTimeout.
  ClientConfig given = MergeDefaults({-1s, -2.0, 0.5, 3s, -4s});
  EXPECT_EQ(given.BaseDelay, -1s);
  EXPECT_DOUBLE_EQ(given.Multiplier, -2.0);
  EXPECT_DOUBLE_EQ(given.Jitter, 0.5);
  EXPECT_EQ(given.MaxDelay, 3s);
  EXPECT_EQ(given.MinConnectTimeout, -4s);
}

TEST(ClientConfig, ToClientConfigCopiesByName) {
  config::GRPCBackoffConfig b{.BaseDelay = 2s, .MaxDelay = 30s, .MinConnectTimeout = 7s, .Multiplier = 2.5, .Jitter = 0.1};
  ClientConfig c = ToClientConfig(b);
  EXPECT_EQ(c.BaseDelay, 2s);
  EXPECT_EQ(c.MaxDelay, 30s);
  EXPECT_EQ(c.MinConnectTimeout, 7s);
  EXPECT_DOUBLE_EQ(c.Multiplier, 2.5);
  EXPECT_DOUBLE_EQ(c.Jitter, 0.1);
}

TEST(ClientConfig, BackOffReachesTheChannelInMilliseconds) {
  // Only the three durations become channel arguments; Multiplier and Jitter appear in none of
  // them.
  EXPECT_THAT(ConnectArguments(MergeDefaults({})),
              ElementsAre(Pair("grpc.initial_reconnect_backoff_ms", 1000), Pair("grpc.max_reconnect_backoff_ms", 120000),
                          Pair("grpc.min_reconnect_backoff_ms", 20000)));
  // Conversion to whole milliseconds truncates, so 1500 us becomes 1 ms, and a year of max delay
  // is clamped to INT32_MAX instead of overflowing the int argument.
  EXPECT_THAT(ConnectArguments({1500us, 1, 1, std::chrono::hours(24 * 365), 250ms}),
              ElementsAre(Pair("grpc.initial_reconnect_backoff_ms", 1), Pair("grpc.max_reconnect_backoff_ms", INT32_MAX),
                          Pair("grpc.min_reconnect_backoff_ms", 250)));
}

class ClientCreation : public ::testing::Test {
 protected:
  qvmh::testing::TempDir dir;
  qvmh::testing::TLSMaterial tls{dir.path()};
  std::shared_ptr<qvmh::testing::MemorySink> sink = std::make_shared<qvmh::testing::MemorySink>();
  log::Logger logger = log::NewLogger(false, {sink}, {});
};

TEST_F(ClientCreation, WithoutCAFallsBackToPlainAndIgnoresClientFiles) {
  // An empty CA string selects the plain channel, so the client certificate and key paths, which
  // do not exist, are never opened.
  MTLSClientConfigWithBytes no_ca{"", "/no/such/client.crt", "/no/such/client.key", ""};
  auto conn = NewClientWithMTLSFallback(logger, "127.0.0.1:1", {}, no_ca);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  auto r = sink->Only();
  EXPECT_EQ(r["level"], "info");
  EXPECT_EQ(r["msg"], "no server CA, connecting insecurely: the peer drops the connection if it requires mTLS");
  EXPECT_EQ(r["target"], "127.0.0.1:1");
}

TEST_F(ClientCreation, WithCAChoosesMTLSAndNeverDials) {
  MTLSClientConfigWithBytes with_ca{tls.CAPEM(), tls.client.cert, tls.client.key, ""};
  // Nothing listens there: creation still succeeds, since it does not connect.
  auto conn = NewClientWithMTLSFallback(logger, "127.0.0.1:1", {}, with_ca);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  // IDLE, asked without triggering a connection attempt, shows that creation made no connection.
  EXPECT_EQ((*conn)->GetState(false), GRPC_CHANNEL_IDLE);
  EXPECT_EQ(sink->Only()["msg"], "server CA present, connecting over mTLS");
}

TEST_F(ClientCreation, BadTLSMaterialIsReportedWithPaths) {
  const std::string junk_key = dir.Write("junk.key", "not a key");
  struct Case {
    std::string name;
    MTLSClientConfigWithBytes cfg;
    std::string message;
  };
  // Each case fails at a different stage: parsing the CA bytes, opening the key, matching key to
  // certificate, or finding PEM data in the key or in the certificate. Whenever the pair fails,
  // the message names both paths.
  const Case cases[] = {
      {"CA without certificates", {"no PEM here", tls.client.cert, tls.client.key, ""},
       "failed to append server CA certificate from bytes: failed to append server CA certificate"},
      {"missing key", {tls.CAPEM(), tls.client.cert, "/no/such.key", ""},
       "failed to load client certificate or key pair from \"" + tls.client.cert +
           "\" or \"/no/such.key\": open /no/such.key: no such file or directory"},
      {"key of another certificate", {tls.CAPEM(), tls.client.cert, tls.server.key, ""},
       "failed to load client certificate or key pair from \"" + tls.client.cert + "\" or \"" + tls.server.key +
           "\": tls: private key does not match public key"},
      {"unreadable key", {tls.CAPEM(), tls.client.cert, junk_key, ""},
       "failed to load client certificate or key pair from \"" + tls.client.cert + "\" or \"" + junk_key +
           "\": tls: failed to find any PEM data in key input"},
      {"key as certificate", {tls.CAPEM(), tls.client.key, tls.client.key, ""},
       "failed to load client certificate or key pair from \"" + tls.client.key + "\" or \"" + tls.client.key +
           "\": tls: failed to find any PEM data in certificate input"},
  };
  for (const auto& c : cases) {
    auto conn = NewMTLSClientWithCABytes("127.0.0.1:1", {}, c.cfg);
    ASSERT_FALSE(conn.has_value()) << c.name;
    EXPECT_EQ(conn.error().Text(), c.message) << c.name;
  }
  // The CA failure keeps the package sentinel as its cause, so callers can test for it with Is
  // instead of matching text.
  auto no_ca = NewMTLSClientWithCABytes("127.0.0.1:1", {}, cases[0].cfg);
  EXPECT_TRUE(no_ca.error().Is(ErrAppendServerCACert));
}

}  // namespace
}  // namespace qvmh::grpcutil
