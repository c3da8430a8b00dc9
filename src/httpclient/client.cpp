/*
 * Performs blocking HTTP GETs through one libcurl easy handle per Client. Impl sets every
 * per-client option once; Get binds a stack Transfer to the header and body callbacks for one
 * transfer and unbinds it afterwards. OnHeader restarts the Transfer at each status line, so only
 * the last response of a redirect or 100-continue chain is kept, and marks when that response's
 * headers are complete; Get uses that mark to choose between an error and a response whose body
 * failed. ValidateURL accepts only parsable http and https URLs.
 */
#include "httpclient/client.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "timeutil/duration.h"

namespace qvmh::httpclient {
namespace {

// Runs once per process, before any easy or URL handle is made, whether reached from Impl or from
// ValidateURL.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Negative durations become 0.
long Millis(std::chrono::milliseconds d) { return static_cast<long>(std::max<int64_t>(d.count(), 0)); }
// Rounds down to whole seconds with a floor of 1: 1500ms gives 1, and 0 gives 1.
long Seconds(std::chrono::milliseconds d) {
  return static_cast<long>(std::max<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count(), 1));
}

// 300 and 304 are not treated as redirects.
bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// What one transfer gathers from libcurl's callbacks.
struct Transfer {
  // Upper bound on the body bytes kept; Get copies it from the options for each transfer.
  size_t max_body = 0;
  long status = 0;
  bool location_seen = false;
  bool final_headers_done = false;  // the headers of a response that is not followed further
  bool body_too_large = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl passes one header line per call, line ending included.
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response (the first, or one after a redirect or 100-continue).
    t->headers.clear();
    t->body.clear();
    t->location_seen = false;
    t->final_headers_done = false;
    size_t sp = line.find(' ');
    // Reads the three characters after the first space: "HTTP/1.1 302 Found" gives 302 and "HTTP/2
    // 200" gives 200; a line with no space gives 0.
    t->status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line == "\r\n" || line == "\n") {
    // A blank line ends a header block, which is final unless it is a redirect carrying Location
    // (libcurl follows it) or has a status under 200: a 404 or a 302 without Location is final, a
    // 100 or a 301 with Location is not.
    t->final_headers_done = !(IsRedirect(t->status) && t->location_seen) && t->status >= 200;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string name = Trim(line.substr(0, colon));
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Matched case-insensitively; the stored name keeps the sender's case.
    if (lower == "location") t->location_seen = true;
    t->headers.emplace_back(std::move(name), Trim(line.substr(colon + 1)));
  }
  // Returning anything other than the byte count would make libcurl abort the transfer.
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // Example: with max_body 1024 and 1000 bytes kept, a 100-byte chunk aborts; the flag lets Get
  // report the size limit instead of libcurl's write error.
  if (t->body.size() + len > t->max_body) {
    t->body_too_large = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, len);
  return len;
}

void SetPEM(CURL* h, const PEMSource& src, CURLoption file_opt, CURLoption blob_opt) {
  // A path wins over PEM text; when both are empty nothing is set.
  if (!src.path.empty()) {
    curl_easy_setopt(h, file_opt, src.path.c_str());
  } else if (!src.pem.empty()) {
    // CURL_BLOB_COPY makes libcurl copy the bytes, so the blob pointing into src.pem need only
    // live through this call.
    curl_blob blob{const_cast<char*>(src.pem.data()), src.pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, blob_opt, &blob);
  }
}

}  // namespace

struct Client::Impl {
  Options options;
  CURL* handle = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};

  explicit Impl(Options o) : options(std::move(o)) {
    GlobalInit();
    handle = curl_easy_init();
    CURL* h = handle;
    // Stops libcurl from using signals, as it must when running in a multithreaded process.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are limited to the same two schemes.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // No proxy, whatever http_proxy and friends say.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, Millis(options.connect_timeout));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, Millis(options.request_timeout));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, Seconds(options.keepalive_period));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, Seconds(options.keepalive_period));
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, Seconds(options.idle_conn_timeout));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);

    if (!options.verify_server) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!options.verify_server || !options.ca.empty()) {
      // Trust exactly what is given (or nothing): the system store is not
      // parsed, which would cost far more than the request itself.
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    // With verification on and no CA given, nothing is cleared, so libcurl's default trust store
    // stays in use.
    SetPEM(h, options.ca, CURLOPT_CAINFO, CURLOPT_CAINFO_BLOB);
    SetPEM(h, options.client_cert, CURLOPT_SSLCERT, CURLOPT_SSLCERT_BLOB);
    SetPEM(h, options.client_key, CURLOPT_SSLKEY, CURLOPT_SSLKEY_BLOB);
  }

  ~Impl() { curl_easy_cleanup(handle); }
};

Client::Client(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Client::~Client() = default;
// A moved-from Client holds no Impl and must not be used again.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

errors::Result<Response> Client::Get(const std::string& url) {
  if (auto valid = ValidateURL(url); !valid) {
    return errors::Fail(valid.error());
  }
  // Calls on one Client share a single handle and rebind its per-transfer options, so they must
  // not overlap.
  Transfer t;
  t.max_body = impl_->options.max_body_bytes;
  CURL* h = impl_->handle;
  // Cleared so that a message left by an earlier transfer is not reported for this one.
  impl_->error_buffer[0] = '\0';
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl_easy_perform(h);
  // Unbound at once so the handle never points at this stack Transfer after it goes out of scope.
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);

  auto curl_error = [&] {
    std::string detail = impl_->error_buffer[0] != '\0' ? impl_->error_buffer : curl_easy_strerror(rc);
    // A size abort replaces libcurl's detail with the limit that was exceeded.
    if (t.body_too_large) {
      detail = fmt::format("response body larger than {} bytes", t.max_body);
    }
    return errors::Error::New(fmt::format("Get {}: {}", timeutil::Quote(url), detail));
  };
  // A failure before the final headers, such as a refused connection or a timeout before any
  // response, is an error. After them the caller gets the status and headers, no body and a
  // body_error: for example a 200 whose body passes max_body.
  if (rc != CURLE_OK && !t.final_headers_done) {
    return errors::Fail(curl_error());
  }
  Response r;
  r.status = t.status;
  r.headers = std::move(t.headers);
  if (rc != CURLE_OK) {
    r.body_error = curl_error();
  } else {
    r.body = std::move(t.body);
  }
  return r;
}

errors::Status ValidateURL(const std::string& url) {
  // The URL API needs the global init as well.
  GlobalInit();
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  char* scheme = nullptr;
  if (rc == CURLUE_OK) {
    rc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  }
  // curl_free accepts the null left when parsing failed.
  std::string scheme_text = scheme != nullptr ? scheme : "";
  curl_free(scheme);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    return errors::Fail(
        errors::Error::New(fmt::format("parse {}: {}", timeutil::Quote(url), curl_url_strerror(rc))));
  }
  if (scheme_text != "http" && scheme_text != "https") {
    return errors::Fail(errors::Error::New(
        fmt::format("parse {}: unsupported protocol scheme {}", timeutil::Quote(url), timeutil::Quote(scheme_text))));
  }
  return {};
}

}  // namespace qvmh::httpclient
