/*
 * Exercises the HTTP client against local test servers, each test building a Client from Options
 * and checking the expected-style result of Get or ValidateURL. A transport or URL failure comes
 * back with no value and an error whose Text() is matched by prefix or substring. A failure while
 * reading the body after the headers still yields a value, with status set and body_error filled
 * in. The Https fixture makes TLS material in a temporary directory and turns each fetch into
 * either the status digits or the error text.
 */
#include "httpclient/client.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/net.h"
#include "support/temp_dir.h"
#include "support/tls_material.h"

namespace qvmh::httpclient {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;
using qvmh::testing::HttpServer;

// One-second connect and request timeouts keep the failing cases short.
Options Quick() {
  Options o;
  o.connect_timeout = 1s;
  o.request_timeout = 1s;
  return o;
}

TEST(HttpClient, ReturnsStatusHeadersAndBody) {
  HttpServer server([](const HttpServer::Request& r) {
    return HttpServer::Reply{503, "down at " + r.path, {{"X-Reason", "maintenance"}}};
  });
  Client client(Quick());
  auto r = client.Get("http://" + server.address() + "/healthz");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "down at /healthz");
  EXPECT_THAT(r->headers, Contains(Pair("X-Reason", "maintenance")));
  EXPECT_FALSE(r->body_error.has_value());
}

TEST(HttpClient, FollowsTenRedirectsAndNoMore) {
  // /hop/N redirects to /hop/N-1; /hop/0 answers.
  HttpServer server([](const HttpServer::Request& r) {
    // substr(5) skips "/hop/", so "/hop/10" gives 10; atoi gives 0 for anything it cannot read,
    // which answers 200.
    int n = std::atoi(r.path.substr(5).c_str());
    if (n == 0) return HttpServer::Reply{200, "arrived", {}};
    return HttpServer::Reply{302, "moving", {{"Location", "/hop/" + std::to_string(n - 1)}}};
  });
  Client client(Quick());
  // /hop/10 needs ten redirects (10 to 9 and so on down to 0) and must arrive; /hop/11 needs
  // eleven and must fail with an error mentioning redirects.
  auto ten = client.Get("http://" + server.address() + "/hop/10");
  ASSERT_TRUE(ten.has_value()) << ten.error().Text();
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "arrived");

  auto eleven = client.Get("http://" + server.address() + "/hop/11");
  ASSERT_FALSE(eleven.has_value());
  EXPECT_THAT(eleven.error().Text(), HasSubstr("redirects"));
}

TEST(HttpClient, NeverUsesAProxyFromTheEnvironment) {
  HttpServer server(HttpServer::Fixed(200, "direct"));
  // Every proxy variable points at loopback port 1, and no_proxy is cleared so no exclusion
  // applies; getting the "direct" body shows none of them was used.
  for (const char* var : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::setenv(var, "http://127.0.0.1:1", 1);
  }
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  Client client(Quick());
  auto r = client.Get("http://" + server.address() + "/");
  // The variables are removed before any ASSERT can return early, so later tests do not inherit
  // them.
  for (const char* var : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(var);
  }
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->body, "direct");
}

TEST(HttpClient, TransportFailuresAreErrorsNamingTheURL) {
  // One port refuses connections and the other accepts but never answers; the shortened 300ms
  // request timeout bounds the silent case.
  qvmh::testing::LoopbackPort refusing(qvmh::testing::LoopbackPort::Mode::kRefusing);
  qvmh::testing::LoopbackPort silent(qvmh::testing::LoopbackPort::Mode::kSilent);
  Options o = Quick();
  o.request_timeout = 300ms;
  Client client(o);
  for (const std::string& address : {refusing.address(), silent.address()}) {
    const std::string url = "http://" + address + "/health";
    auto r = client.Get(url);
    ASSERT_FALSE(r.has_value()) << address;
    // Both kinds of failure must begin with Get "<url>": followed by the cause.
    EXPECT_THAT(r.error().Text(), StartsWith("Get \"" + url + "\": "));
  }
}

TEST(HttpClient, BodyFailuresAfterTheHeadersKeepTheStatus) {
  // The reply's fourth member is set to true, and the test then expects the 200 status to survive
  // with body_error set.
  HttpServer cut([](const HttpServer::Request&) { return HttpServer::Reply{200, "0123456789", {}, true}; });
  Client client(Quick());
  auto r = client.Get("http://" + cut.address() + "/");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(r->body_error.has_value());

  // A 5000-byte body against a 1000-byte cap still gives a result, with body_error naming the
  // limit.
  HttpServer big(HttpServer::Fixed(200, std::string(5000, 'x')));
  Options small = Quick();
  small.max_body_bytes = 1000;
  auto capped = Client(small).Get("http://" + big.address() + "/");
  ASSERT_TRUE(capped.has_value());
  ASSERT_TRUE(capped->body_error.has_value());
  EXPECT_THAT(capped->body_error->Text(), HasSubstr("response body larger than 1000 bytes"));
}

TEST(HttpClient, MalformedURLsAreRefusedBeforeAnyRequest) {
  EXPECT_TRUE(ValidateURL("http://127.0.0.1:2378/health").has_value());
  EXPECT_TRUE(ValidateURL("https://localhost:6443/livez").has_value());
  // Each malformed URL is paired with the prefix its error must start with, and Get on it must
  // fail as well.
  const std::pair<std::string, std::string> bad[] = {
      {"http://127.0.0.1 :2378/health", "parse \"http://127.0.0.1 :2378/health\": "},
      {"ftp://127.0.0.1/x", "parse \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"no scheme", "parse \"no scheme\": "},
  };
  for (const auto& [url, prefix] : bad) {
    auto v = ValidateURL(url);
    ASSERT_FALSE(v.has_value()) << url;
    EXPECT_THAT(v.error().Text(), StartsWith(prefix));
    EXPECT_FALSE(Client(Quick()).Get(url).has_value());
  }
}

class Https : public ::testing::Test {
 protected:
  qvmh::testing::TempDir dir;
  // Declared after dir, so dir is constructed first and its path exists when the TLS material is
  // written into it.
  qvmh::testing::TLSMaterial tls{dir.path()};

  // Returns "200" on success and the error text otherwise, so EXPECT_NE "200" accepts any failure.
  std::string Fetch(const HttpServer& server, Options o) {
    auto r = Client(o).Get("https://" + server.address() + "/livez");
    if (!r) return r.error().Text();
    return std::to_string(r->status);
  }
};

TEST_F(Https, VerificationOffAcceptsAnyServer) {
  // The third TLS member is empty here; on the later test it holds a CA path and a client
  // certificate becomes necessary.
  HttpServer server(HttpServer::Fixed(200), HttpServer::TLS{tls.foreign_server.cert, tls.foreign_server.key, ""});
  Options o = Quick();
  o.verify_server = false;
  EXPECT_EQ(Fetch(server, o), "200");
  // Default Options verify the server and name no CA, so the foreign server's certificate is
  // refused.
  EXPECT_NE(Fetch(server, Quick()), "200") << "with verification the unknown CA is refused";
}

TEST_F(Https, GivenCATrustedFromFileOrMemoryAndNothingElse) {
  HttpServer server(HttpServer::Fixed(200), HttpServer::TLS{tls.server.cert, tls.server.key, ""});
  Options from_file = Quick();
  from_file.ca.path = tls.ca_cert;
  EXPECT_EQ(Fetch(server, from_file), "200");
  Options from_memory = Quick();
  from_memory.ca.pem = tls.CAPEM();
  EXPECT_EQ(Fetch(server, from_memory), "200");
  Options other = Quick();
  other.ca.pem = tls.OtherCAPEM();
  // Trusting only a different CA must fail, showing the given CA is the whole trust set.
  EXPECT_NE(Fetch(server, other), "200");
}

TEST_F(Https, ClientCertificateFromFilesOrMemory) {
  HttpServer server(HttpServer::Fixed(200), HttpServer::TLS{tls.server.cert, tls.server.key, tls.ca_cert});
  Options files = Quick();
  files.ca.path = tls.ca_cert;
  files.client_cert.path = tls.client.cert;
  files.client_key.path = tls.client.key;
  EXPECT_EQ(Fetch(server, files), "200");

  Options memory = Quick();
  memory.ca.pem = tls.CAPEM();
  memory.client_cert.pem = qvmh::testing::ReadAll(tls.client.cert);
  memory.client_key.pem = qvmh::testing::ReadAll(tls.client.key);
  EXPECT_EQ(Fetch(server, memory), "200");

  // Trusts the right CA but sends no client certificate, so the server that requires one refuses.
  Options none = Quick();
  none.ca.pem = tls.CAPEM();
  EXPECT_NE(Fetch(server, none), "200");
}

}  // namespace
}  // namespace qvmh::httpclient
