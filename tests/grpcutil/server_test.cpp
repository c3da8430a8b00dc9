/*
 * Checks the server-side TLS set-up and a real round trip with each kind of client.
 * NewTLSServerWithFallback starts a plain server when the server certificate file is absent. Once
 * that file exists, any fault in the CA bundle or key is an error. The TLSPeers fixture writes
 * fresh certificates into a temporary directory. CheckOver runs the whole client path (create,
 * wait for READY, one health Check) and labels the stage that failed, so each test compares one
 * string.
 */
#include "grpcutil/server.h"

#include <openssl/ssl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "grpcutil/client.h"
#include "grpcutil/ready.h"
#include "support/health_server.h"
#include "support/memory_sink.h"
#include "support/temp_dir.h"
#include "support/tls_material.h"

namespace qvmh::grpcutil {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using qvmh::testing::HealthServer;

// Failing connections are judged by this short wait, not by the call deadline.
constexpr auto kReadyLimit = 1s;

class TLSPeers : public ::testing::Test {
 protected:
  qvmh::testing::TempDir dir;
  qvmh::testing::TLSMaterial tls{dir.path()};
  std::shared_ptr<qvmh::testing::MemorySink> sink = std::make_shared<qvmh::testing::MemorySink>();
  log::Logger logger = log::NewLogger(false, {sink}, {});

  // CA bundle, server certificate and server key, in that positional order.
  MTLSServerConfig ServerFiles() const { return {tls.ca_cert, tls.server.cert, tls.server.key}; }

  Server MTLSServerSetup() {
    auto s = NewMTLSServer(ServerFiles());
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return std::move(*s);
  }

  // Connects and makes one health check; "" on success, else what failed.
  static std::string CheckOver(const errors::Result<ClientConn>& conn) {
    // Each return is prefixed with the stage that failed, so tests can match it with HasSubstr.
    if (!conn) return "create: " + conn.error().Text();
    if (auto ready = WaitForConnectionReady(ctx::Context::Background(), *conn, kReadyLimit); !ready) {
      return "ready: " + ready.error().Text();
    }
    auto stub = grpc::health::v1::Health::NewStub(*conn);
    grpc::ClientContext call;
    // The wall-clock deadline bounds only the Check RPC; readiness was already limited by
    // kReadyLimit.
    call.set_deadline(std::chrono::system_clock::now() + 5s);
    grpc::health::v1::HealthCheckResponse response;
    grpc::Status status = stub->Check(&call, {}, &response);
    if (!status.ok()) return "call: " + status.error_message();
    return response.status() == grpc::health::v1::HealthCheckResponse::SERVING ? "" : "not serving";
  }
};

TEST_F(TLSPeers, WithoutServerCertificateTheServerIsPlain) {
  // The absent certificate decides the fallback; the other two paths are not required to be valid
  // for the plain server to be chosen.
  MTLSServerConfig missing{dir.path() / "ca.crt", (dir.path() / "absent.crt").string(), "/absent.key"};
  auto setup = NewTLSServerWithFallback(logger, missing);
  ASSERT_TRUE(setup.has_value()) << setup.error().Text();
  EXPECT_FALSE(setup->mutual_tls);
  EXPECT_EQ(sink->Only()["msg"], "mTLS certificates not found, starting insecure GRPC-server");

  HealthServer server({.setup = std::move(*setup)});
  EXPECT_EQ(CheckOver(NewInsecureClient(server.address(), {})), "");
}

TEST_F(TLSPeers, PresentCertificateWithBadCompanionsIsAnErrorNotAFallback) {
  const std::string empty_ca = dir.Write("empty-ca.crt", "");
  struct Case {
    std::string name;
    MTLSServerConfig cfg;
    std::string message;
  };
  // Once the certificate exists, each problem with its companions fails with the mTLS creation
  // prefix. A certificate path whose parent is a file gives a stat error without that prefix,
  // because it fails while deciding whether to fall back.
  const Case cases[] = {
      {"missing CA bundle", {"/no/bundle.crt", tls.server.cert, tls.server.key},
       "failed to create mTLS GRPC-server: failed to read clients CA certificate from \"/no/bundle.crt\": "
       "open /no/bundle.crt: no such file or directory"},
      {"CA bundle without certificates", {empty_ca, tls.server.cert, tls.server.key},
       "failed to create mTLS GRPC-server: failed to append client CA certificate from \"" + empty_ca +
           "\": failed to append client CA certificate"},
      {"missing key", {tls.ca_cert, tls.server.cert, "/no/server.key"},
       "failed to create mTLS GRPC-server: failed to load server certificate or key pair from \"" +
           tls.server.cert + "\" or \"/no/server.key\": open /no/server.key: no such file or directory"},
      {"certificate path that cannot be examined", {tls.ca_cert, tls.server.cert + "/x", tls.server.key},
       "failed to stat mTLS server certificate: stat " + tls.server.cert + "/x: not a directory"},
  };
  for (const auto& c : cases) {
    auto setup = NewTLSServerWithFallback(logger, c.cfg);
    ASSERT_FALSE(setup.has_value()) << c.name;
    EXPECT_EQ(setup.error().Text(), c.message) << c.name;
  }
  // NewMTLSServer keeps ErrAppendClientCACert as the cause for a bundle with no certificates, so
  // it can be matched with Is.
  auto no_certs = NewMTLSServer(cases[1].cfg);
  EXPECT_TRUE(no_certs.error().Is(ErrAppendClientCACert));
}

TEST_F(TLSPeers, MutualTLSRoundTripAndServerName) {
  auto setup = NewTLSServerWithFallback(logger, ServerFiles());
  ASSERT_TRUE(setup.has_value()) << setup.error().Text();
  EXPECT_TRUE(setup->mutual_tls);
  EXPECT_EQ(sink->Only()["msg"], "mTLS certificates found, starting secure GRPC-server");
  HealthServer server({.setup = std::move(*setup)});

  // An empty server name and localhost both verify against the server certificate, while a name
  // the certificate does not carry leaves the channel never READY.
  EXPECT_EQ(CheckOver(NewMTLSClientWithCABytes(server.address(), {}, {tls.CAPEM(), tls.client.cert, tls.client.key, ""})), "");
  EXPECT_EQ(CheckOver(NewMTLSClientWithCABytes(server.address(), {}, {tls.CAPEM(), tls.client.cert, tls.client.key, "localhost"})), "");
  EXPECT_THAT(CheckOver(NewMTLSClientWithCABytes(server.address(), {},
                                                 {tls.CAPEM(), tls.client.cert, tls.client.key, "wrong.example"})),
              HasSubstr("ready: context deadline exceeded"));
}

TEST_F(TLSPeers, MutualTLSServerRejectsClientsItCannotVerify) {
  HealthServer server({.setup = MTLSServerSetup()});
  const std::pair<std::string, errors::Result<ClientConn>> clients[] = {
      {"plain client", NewInsecureClient(server.address(), {})},
      {"client signed by another CA",
       NewMTLSClientWithCABytes(server.address(), {}, {tls.CAPEM(), tls.foreign_client.cert, tls.foreign_client.key, ""})},
  };
  for (const auto& [name, conn] : clients) {
    // Neither the plain client nor one signed by another CA reaches READY within the limit.
    EXPECT_THAT(CheckOver(conn), HasSubstr("ready: context deadline exceeded")) << name;
  }
  // A TLS client offering no certificate at all.
  EXPECT_NE(qvmh::testing::TryTLSHandshake(server.port(), TLS1_3_VERSION, tls.ca_cert), "");
}

TEST_F(TLSPeers, MutualTLSClientRejectsServerSignedByAnotherCA) {
  HealthServer server({.setup = MTLSServerSetup()});
  // The client trusts only a different CA, so the server's chain fails verification and the wait
  // error carries that failure.
  auto conn = NewMTLSClientWithCABytes(server.address(), {}, {tls.OtherCAPEM(), tls.client.cert, tls.client.key, ""});
  EXPECT_THAT(CheckOver(conn), HasSubstr("ready: context deadline exceeded: "));
  EXPECT_THAT(CheckOver(conn), HasSubstr("certificate verify failed"));
}

TEST_F(TLSPeers, TLSBelowVersionThreeIsRefusedBothWays) {
  HealthServer server({.setup = MTLSServerSetup()});
  // TryTLSHandshake gives an empty string on success and a description of the failure otherwise.
  EXPECT_EQ(qvmh::testing::TryTLSHandshake(server.port(), TLS1_3_VERSION, tls.ca_cert, &tls.client), "")
      << "TLS 1.3 with a good certificate is accepted";
  // The server finds no TLS 1.2 cipher it may use and drops the connection.
  EXPECT_NE(qvmh::testing::TryTLSHandshake(server.port(), TLS1_2_VERSION, tls.ca_cert, &tls.client), "")
      << "TLS 1.2 is refused even with a good certificate";
}

}  // namespace
}  // namespace qvmh::grpcutil
