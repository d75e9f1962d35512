#pragma once

// One HTTPS session over libcurl: kept-alive connections, an in-memory cookie
// jar, TLS verified against the root certificates built into the program.
// Redirects are never followed here: the caller decides hop by hop, with its
// own URL parser, so that what it checks is exactly what gets requested.
// This is the only place that includes curl, and OpenSSL, the TLS library
// under it, only to see whether a connection was closed with close_notify.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/secret_text.h"
#include "platform/url.h"

namespace quorvane_downloader::platform {

using HttpClock = std::chrono::steady_clock;

inline constexpr std::string_view kContentTypeHeader = "Content-Type";

enum class HttpMethod { Get, Post };

// Why a transfer failed. Kept coarse: the cause is not shown to anyone, it only
// decides between the timeout and the network message.
enum class HttpFailure {
  Timeout,  // connect timeout or the caller's deadline passed
  Other,    // resolution, refused connection, TLS, reset, a body cut short, malformed response...
};

struct HttpHeader {
  std::string name;
  std::string value;
};

// A fully prepared request: method, absolute URL, headers, body.
class HttpRequest {
 public:
  static HttpRequest get(Url url);
  // `body` is sent as it is, under the given Content-Type. A body is taken to
  // be secret (a login form holds the password): it is wiped when dropped.
  static HttpRequest post(Url url, std::string content_type, SecretText body);

  HttpMethod method() const { return method_; }
  const Url& url() const { return url_; }
  const std::vector<HttpHeader>& headers() const { return headers_; }
  const SecretText& body() const { return body_; }

  // Adds a header; an existing header of the same name is replaced.
  void set_header(std::string_view name, std::string_view value);
  // Drops every header of that name (ASCII case-insensitive).
  void remove_header(std::string_view name);

  // What a redirect does to the request when it changes the method to GET.
  void become_get_without_body();
  void set_url(Url url) { url_ = std::move(url); }

 private:
  HttpRequest(HttpMethod method, Url url) : method_(method), url_(std::move(url)) {}
  HttpMethod method_;
  Url url_;
  std::vector<HttpHeader> headers_;
  SecretText body_;
};

class HttpSession;

// The answer to one request: status, URL and headers are there at once; the
// body is pulled chunk by chunk, so that a large download never sits in memory
// as a whole. Only the newest response of a session can read its body: sending
// the next request abandons an unread one.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  std::uint16_t status() const { return status_; }
  // The URL this response came from (after redirects, when the caller followed some).
  const Url& url() const { return url_; }
  // Every header of the final response, in the order received, repeats kept.
  const std::vector<HttpHeader>& headers() const { return headers_; }
  // All values of a header name (ASCII case-insensitive), in order.
  std::vector<std::string_view> header_values(std::string_view name) const;
  // The first value of a header name.
  std::optional<std::string_view> header(std::string_view name) const;

  // The next piece of the body, or nothing at its end. The end counts only when
  // it is proven: Content-Length reached, the chunked terminator, or a close that
  // TLS confirms with close_notify; a connection that just drops is a failure.
  // The view stays valid until the next call. After a failure the body cannot be
  // read any further.
  std::expected<std::optional<std::string_view>, HttpFailure> read_chunk();

 private:
  friend class HttpSession;
  HttpResponse(HttpSession* session, std::uint64_t transfer, std::uint16_t status, Url url,
               std::vector<HttpHeader> headers);
  void release();

  HttpSession* session_;
  std::uint64_t transfer_;
  std::uint16_t status_;
  Url url_;
  std::vector<HttpHeader> headers_;
};

struct HttpSessionSettings {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{10'000};
  // PEM text of the trusted root certificates; the system store is never read.
  std::string_view ca_bundle;
};

// Why no session could be made, for the log.
struct HttpSessionError {
  enum class Step {
    Initialization,  // curl's global set-up failed
    TlsBackend,      // curl runs on another TLS library than the one the session watches
    Handles,         // curl made no handle
    Option,          // curl refused an option of the session
  };
  Step step;
  // What went wrong in curl's words: its error text, its TLS library, or the
  // option it refused and why.
  std::string reason;
};

struct TransferState;

// One curl easy handle inside a curl multi handle, reused for every request so
// that connections and the cookie jar live as long as the session. Not
// thread-safe: one request at a time.
class HttpSession {
 public:
  // Fails when curl cannot be set up, saying where and why.
  static std::expected<std::unique_ptr<HttpSession>, HttpSessionError> create(const HttpSessionSettings& settings);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Sends one request (no redirect is followed) and returns once the final
  // response head has arrived. The whole transfer, body included, must end by
  // `deadline`; later body reads fail with Timeout after it.
  std::expected<HttpResponse, HttpFailure> send(const HttpRequest& request,
                                                 HttpClock::time_point deadline);

 private:
  friend class HttpResponse;
  HttpSession();
  std::expected<std::optional<std::string_view>, HttpFailure> read_chunk(std::uint64_t transfer);
  void abandon(std::uint64_t transfer);
  std::unique_ptr<TransferState> state_;
};

}  // namespace quorvane_downloader::platform
