/*
 * Tests the HTTP checks against an in-process server whose status and body each test fixes. Each
 * check builds its URL from a configured address and a fixed path. It retries up to check_attempts
 * times with check_interval between tries. After the last failed try it logs and returns one
 * "failed to healthcheck URL after N attempts" error. Body rules differ: Etcd needs the string
 * "true" in a health member, Kubeproxy accepts any 200 or a true healthy member, ClusterAutoscaler
 * needs exactly 200. ControlPlane probes three components over HTTPS in order and stops at the
 * first failure.
 */
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "healthzcheck/fixture.h"
#include "healthzcheck/healthzcheck.h"
#include "support/http_server.h"
#include "support/net.h"
#include "support/temp_dir.h"
#include "support/tls_material.h"

namespace qvmh::healthzcheck {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using qvmh::testing::HttpServer;

class HTTPChecks : public CheckFixture {
 protected:
  // One attempt per check unless a test says otherwise.
  static std::string Config(const std::string& extra = "", int attempts = 1) {
    // check_interval: 1 gives the one-second pauses that the timing tests measure.
    return "http_healthzcheck:\n  http_timeout: 1\n  dial_timeout: 1\n  check_interval: 1\n  check_attempts: " +
           std::to_string(attempts) + "\n" + extra;
  }
};

struct BodyCase {
  int status;
  std::string body;
  bool healthy;
  std::vector<std::string> lines;  // for one attempt; the final failure line is implied
};

TEST_F(HTTPChecks, EtcdIsJudgedByItsHealthMember) {
  // Member names match in any letter case, but the value must be the exact string "true". A JSON
  // boolean, an array, non-JSON or an empty body is an unmarshal error, while a missing, null or
  // differently cased value is an unhealthy warning. A non-200 status fails before the body is
  // looked at.
  const BodyCase cases[] = {
      {200, R"({"health":"true"})", true, {}},
      {200, R"({"Health":"true","reason":""})", true, {}},
      {200, R"({"health":"TRUE"})", false, {"warn etcd is not healthy", "error healthzcheck failed"}},
      {200, R"({})", false, {"warn etcd is not healthy", "error healthzcheck failed"}},
      {200, R"(null)", false, {"warn etcd is not healthy", "error healthzcheck failed"}},
      {200, R"({"health":null})", false, {"warn etcd is not healthy", "error healthzcheck failed"}},
      {200, R"({"health":true})", false,
       {"error failed to unmarshall health check response body", "error healthzcheck failed"}},
      {200, R"(["true"])", false, {"error failed to unmarshall health check response body", "error healthzcheck failed"}},
      {200, "not json", false, {"error failed to unmarshall health check response body", "error healthzcheck failed"}},
      {200, "", false, {"error failed to unmarshall health check response body", "error healthzcheck failed"}},
      {503, R"({"health":"true"})", false, {"error healthzcheck failed"}},
      {204, "", false, {"error healthzcheck failed"}},
  };
  for (const auto& c : cases) {
    HttpServer server(HttpServer::Fixed(c.status, c.body));
    UseConfig(Config("etcd:\n  healthcheck_address: " + server.address() + "\n"));
    Clear();
    auto result = Etcd(logger);
    // Etcd appends /health to the configured address.
    const std::string url = "http://" + server.address() + "/health";
    EXPECT_EQ(result.has_value(), c.healthy) << c.status << " " << c.body;
    auto lines = c.lines;
    if (!c.healthy) {
      // The final failure line repeats the returned error's text.
      lines.push_back("error failed to healthcheck " + url + " after 1 attempts");
      EXPECT_EQ(result.error().Text(), "failed to healthcheck " + url + " after 1 attempts");
    }
    EXPECT_THAT(Lines(), ElementsAreArray(lines)) << c.status << " " << c.body;
  }
}

TEST_F(HTTPChecks, KubeproxyIsHealthyOn200OrByItsHealthyMember) {
  // A 200 passes without the body being parsed. On other statuses the body decides: a boolean
  // healthy member, named in any letter case, must be true. A string value or an empty body fails
  // to unmarshal.
  const BodyCase cases[] = {
      {200, "", true, {}},
      {200, "<html>not json</html>", true, {}},
      {503, R"({"healthy":true,"lastUpdated":"x"})", true, {}},
      {503, R"({"HEALTHY":true})", true, {}},
      {503, R"({})", false, {"warn kubeproxy is not healthy", "error healthzcheck failed"}},
      {503, R"({"healthy":false})", false, {"warn kubeproxy is not healthy", "error healthzcheck failed"}},
      {503, R"({"healthy":"true"})", false,
       {"error failed to unmarshall health check response body", "error healthzcheck failed"}},
      {503, "", false, {"error failed to unmarshall health check response body", "error healthzcheck failed"}},
  };
  for (const auto& c : cases) {
    HttpServer server(HttpServer::Fixed(c.status, c.body));
    UseConfig(Config("kubeproxy:\n  address: " + server.address() + "\n"));
    Clear();
    auto result = Kubeproxy(logger);
    EXPECT_EQ(result.has_value(), c.healthy) << c.status << " " << c.body;
    auto lines = c.lines;
    if (!c.healthy) lines.push_back("error failed to healthcheck http://" + server.address() + "/healthz after 1 attempts");
    EXPECT_THAT(Lines(), ElementsAreArray(lines)) << c.status << " " << c.body;
  }
}

TEST_F(HTTPChecks, ClusterAutoscalerNeedsExactly200) {
  // 204 and 301 fail just as 500 does, so no other 2xx or 3xx status counts as healthy.
  for (int status : {200, 204, 301, 500}) {
    HttpServer server(HttpServer::Fixed(status));
    UseConfig(Config("cluster_autoscaler:\n  address: " + server.address() + "\n"));
    Clear();
    EXPECT_EQ(ClusterAutoscaler(logger).has_value(), status == 200) << status;
  }
}

TEST_F(HTTPChecks, FailureLinesCarryURLAttemptAndStatus) {
  HttpServer server(HttpServer::Fixed(503));
  UseConfig(Config("cluster_autoscaler:\n  address: " + server.address() + "\n"));
  ASSERT_FALSE(ClusterAutoscaler(logger).has_value());
  auto records = Records();
  // One line for the failed attempt, carrying url, status_code and attempt fields, then the final
  // summary line.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["status_code"], 503);
  EXPECT_EQ(records[0]["url"], "http://" + server.address() + "/health-check");
  EXPECT_EQ(records[0]["attempt"], 1);
}

TEST_F(HTTPChecks, BodyThatCannotBeReadIsNotHealthy) {
  // A body that cannot be read makes even a 200 with the right content fail, logged as a read
  // failure rather than an unmarshal failure.
  HttpServer server([](const HttpServer::Request&) { return HttpServer::Reply{200, R"({"health":"true"})", {}, true}; });
  UseConfig(Config("etcd:\n  healthcheck_address: " + server.address() + "\n"));
  EXPECT_FALSE(Etcd(logger).has_value());
  EXPECT_EQ(Lines()[0], "error failed to read health check response body");
}

TEST_F(HTTPChecks, RefusedOnEveryAttemptPausesBetweenButNotAfter) {
  qvmh::testing::LoopbackPort refusing(qvmh::testing::LoopbackPort::Mode::kRefusing);
  UseConfig(Config("cluster_autoscaler:\n  address: " + refusing.address() + "\n", 3));
  const auto start = std::chrono::steady_clock::now();
  auto result = ClusterAutoscaler(logger);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  const std::string url = "http://" + refusing.address() + "/health-check";
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "failed to healthcheck " + url + " after 3 attempts");
  auto records = Records();
  // Three attempt lines plus the final one; each attempt line carries msg, attempt, url and an
  // error field.
  ASSERT_EQ(records.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i]["msg"], "healthzcheck failed, empty response");
    EXPECT_EQ(records[i]["attempt"], i + 1);
    EXPECT_EQ(records[i]["url"], url);
    EXPECT_TRUE(records[i].contains("error"));
  }
  EXPECT_EQ(records[3]["msg"], "failed to healthcheck " + url + " after 3 attempts");
  EXPECT_EQ(records[3].size(), 4u) << "the final line has no fields";
  // Three attempts with a 1 s interval put the elapsed time between 2 s and 3 s, since each
  // refused connect returns at once.
  EXPECT_GE(elapsed, 2s) << "two pauses of check_interval";
  EXPECT_LT(elapsed, 3s) << "no pause after the last attempt";
}

TEST_F(HTTPChecks, RecoveryOnALaterAttemptSucceeds) {
  std::atomic<int> calls{0};
  HttpServer server([&](const HttpServer::Request&) {
    // The counter fails the first two requests with 500 and passes the third, so success needs all
    // three attempts.
    return HttpServer::Reply{++calls < 3 ? 500 : 200, "", {}};
  });
  UseConfig(Config("cluster_autoscaler:\n  address: " + server.address() + "\n", 3));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ClusterAutoscaler(logger).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s) << "two pauses";
  EXPECT_EQ(server.requests(), 3);
  // Recovery leaves only the per-attempt failure lines; no final summary is written.
  EXPECT_THAT(Lines(), ElementsAre("error healthzcheck failed", "error healthzcheck failed"));
}

TEST_F(HTTPChecks, MalformedAddressFailsBeforeAnyAttempt) {
  // The space inside the address makes URL parsing fail, so the check ends before any attempt,
  // whatever check_attempts says.
  UseConfig(Config("etcd:\n  healthcheck_address: \"127.0.0.1 :2378\"\n", 3));
  auto result = Etcd(logger);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().Text(), StartsWith("failed to create HTTP request: parse \"http://127.0.0.1 :2378/health\": "));
  EXPECT_THAT(Lines(), ElementsAre("error failed to create request"));
}

class ControlPlaneCheck : public HTTPChecks {
 protected:
  qvmh::testing::TempDir dir;
  qvmh::testing::TLSMaterial tls{dir.path()};
  // The servers present a certificate from the foreign CA, and the checks still pass, which shows
  // that ControlPlane does not verify the server.
  HttpServer::TLS ServerTLS() { return {tls.foreign_server.cert, tls.foreign_server.key, ""}; }
};

TEST_F(ControlPlaneCheck, ProbesAllThreeOverHTTPSWithoutVerification) {
  std::vector<std::string> paths;
  std::mutex mu;
  // Every server records request paths under one shared mutex, so the order of paths is the order
  // of the probes.
  auto record = [&](int status) {
    return [&, status](const HttpServer::Request& r) {
      std::lock_guard lock(mu);
      paths.push_back(r.path);
      return HttpServer::Reply{status, "", {}};
    };
  };
  HttpServer api(record(200), ServerTLS()), scheduler(record(200), ServerTLS()), manager(record(200), ServerTLS());
  UseConfig(Config("control_plane:\n  kubeapiserver_address: " + api.address() + "\n  kubescheduler_address: " +
                   scheduler.address() + "\n  kubecontrollermanager_address: " + manager.address() + "\n"));
  auto result = ControlPlane(logger);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  // The API server is probed at /livez and the other two at /healthz, in that sequence.
  EXPECT_THAT(paths, ElementsAre("/livez", "/healthz", "/healthz"));
  auto records = Records();
  // One "Do healthzcheck" info line per component, with component and url fields; a passing check
  // logs nothing else.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["msg"], "Do healthzcheck");
  EXPECT_EQ(records[0]["component"], "kube-apiserver");
  EXPECT_EQ(records[0]["url"], "https://" + api.address() + "/livez");
  EXPECT_EQ(records[1]["component"], "kube-scheduler");
  EXPECT_EQ(records[2]["component"], "kube-controller-manager");
}

TEST_F(ControlPlaneCheck, FirstUnhealthyComponentEndsTheCheck) {
  // The scheduler answers 204, which counts as unhealthy.
  HttpServer api(HttpServer::Fixed(200), ServerTLS()), scheduler(HttpServer::Fixed(204), ServerTLS()),
      manager(HttpServer::Fixed(200), ServerTLS());
  UseConfig(Config("control_plane:\n  kubeapiserver_address: " + api.address() + "\n  kubescheduler_address: " +
                   scheduler.address() + "\n  kubecontrollermanager_address: " + manager.address() + "\n"));
  auto result = ControlPlane(logger);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "failed to healthcheck https://" + scheduler.address() + "/healthz after 1 attempts");
  EXPECT_EQ(api.requests(), 1);
  EXPECT_EQ(manager.requests(), 0) << "components after the failing one are not probed";
}

}  // namespace
}  // namespace qvmh::healthzcheck
