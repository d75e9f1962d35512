#include "platform/http.h"
#include "platform/ascii.h"
#include "platform/secret_memory.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <mutex>
#include <string_view>

namespace quorvane_downloader::platform {

namespace {

// curl's built-in default for a POST, dropped so that only the caller's own
// Content-Type goes out; "Expect:" stops curl from waiting for 100 Continue.
constexpr const char* kSuppressExpect = "Expect:";
constexpr std::string_view kTransferEncodingHeader = "Transfer-Encoding";
constexpr std::string_view kChunkedCoding = "chunked";
constexpr std::string_view kHttpsOnly = "https";
// How long one wait for socket activity may last before the deadline is looked at again.
constexpr long kMaxPollMilliseconds = 1000;
// The TLS hooks below take curl's TLS objects as OpenSSL's types: under another TLS
// backend they would be something else, so the session refuses to start there.
constexpr std::string_view kRequiredTlsBackend = "OpenSSL/";

// Nothing when curl runs on OpenSSL; else what it runs on.
std::optional<HttpSessionError> other_tls_backend() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  const char* backend = info != nullptr ? info->ssl_version : nullptr;
  if (backend != nullptr && std::string_view(backend).starts_with(kRequiredTlsBackend)) return std::nullopt;
  return HttpSessionError{HttpSessionError::Step::TlsBackend,
                          backend != nullptr ? "curl runs on " + std::string(backend) + ", not OpenSSL"
                                             : std::string("curl runs without TLS")};
}

// Where a TLS context keeps the transfer state its connections report to.
int transfer_state_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Nothing once curl is set up; else why not.
std::optional<HttpSessionError> global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  // curl keeps copies of a request body (the login form, password and all) in
  // buffers of its own: they are wiped when curl lets go of them.
  std::call_once(once, [] {
    code = curl_global_init_mem(CURL_GLOBAL_DEFAULT, wiping_malloc, wiping_free, wiping_realloc, wiping_strdup,
                                wiping_calloc);
  });
  if (code == CURLE_OK) return std::nullopt;
  return HttpSessionError{HttpSessionError::Step::Initialization,
                          std::string("curl's global set-up failed: ") + curl_easy_strerror(code)};
}

HttpSessionError option_refused(CURLoption option, CURLcode code) {
  const curl_easyoption* known = curl_easy_option_by_id(option);
  const std::string name = known != nullptr ? known->name : "#" + std::to_string(static_cast<int>(option));
  return {HttpSessionError::Step::Option, "curl refused the option " + name + ": " + curl_easy_strerror(code)};
}

}  // namespace

// ---------------------------------------------------------------------------
// HttpRequest

HttpRequest HttpRequest::get(Url url) { return HttpRequest(HttpMethod::Get, std::move(url)); }

HttpRequest HttpRequest::post(Url url, std::string content_type, SecretText body) {
  HttpRequest request(HttpMethod::Post, std::move(url));
  request.set_header(kContentTypeHeader, content_type);
  request.body_ = std::move(body);
  return request;
}

void HttpRequest::set_header(std::string_view name, std::string_view value) {
  remove_header(name);
  headers_.push_back({std::string(name), std::string(value)});
}

void HttpRequest::remove_header(std::string_view name) {
  std::erase_if(headers_, [&](const HttpHeader& h) { return ascii::iequals(h.name, name); });
}

void HttpRequest::become_get_without_body() {
  method_ = HttpMethod::Get;
  body_.clear();
  // Headers that described the dropped body would now describe nothing.
  remove_header(kContentTypeHeader);
  remove_header("Content-Length");
  remove_header("Content-Encoding");
  remove_header("Transfer-Encoding");
}

// ---------------------------------------------------------------------------
// Transfer state shared by the session and its newest response

struct TransferState {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::uint64_t current = 0;  // number of the newest transfer
  bool attached = false;      // the easy handle is in the multi handle

  // Per transfer.
  curl_slist* request_headers = nullptr;
  // The body curl sends from (CURLOPT_POSTFIELDS), ours until the transfer ends.
  SecretText post_body;
  HttpClock::time_point deadline;
  std::vector<HttpHeader> response_headers;
  bool head_done = false;
  std::string chunk;       // the one body piece held for the reader
  bool chunk_ready = false;
  bool chunk_given = false;  // the reader has it; the next read frees it
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<HttpFailure> failure;
  // What proves where the body ends, when neither Content-Length nor chunked framing
  // does: a close_notify on the connection the response came on (OpenSSL's SSL).
  const void* tls = nullptr;
  bool chunked = false;
  bool close_notified = false;

  ~TransferState() {
    detach();
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }

  void detach() {
    if (attached) {
      // An unfinished transfer is cut off here, and its connection with it.
      curl_multi_remove_handle(multi, easy);
      attached = false;
    }
    if (request_headers) {
      curl_slist_free_all(request_headers);
      request_headers = nullptr;
    }
    post_body.clear();
  }

  void fail(HttpFailure why) {
    failure = why;
    detach();
  }

  // Moves the transfer on until `ready` holds, the transfer ends, or it fails.
  void drive(auto ready) {
    while (!failure && !done && !ready()) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        fail(HttpFailure::Other);
        return;
      }
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
          done = true;
          result = message->data.result;
        }
      }
      if (done) {
        detach();
        if (result != CURLE_OK) {
          failure = result == CURLE_OPERATION_TIMEDOUT ? HttpFailure::Timeout : HttpFailure::Other;
        } else if (!end_proven()) {
          failure = HttpFailure::Other;
        }
        return;
      }
      if (ready()) return;
      auto now = HttpClock::now();
      if (now >= deadline) {
        fail(HttpFailure::Timeout);
        return;
      }
      long wait = kMaxPollMilliseconds;
      long curl_wait = -1;
      if (curl_multi_timeout(multi, &curl_wait) == CURLM_OK && curl_wait >= 0) {
        wait = std::min(wait, curl_wait);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      wait = std::min<long>(wait, static_cast<long>(left));
      if (wait > 0 && curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr) != CURLM_OK) {
        fail(HttpFailure::Other);
        return;
      }
    }
  }

  // curl holds a body to its Content-Length and to its chunked terminator, and fails
  // the transfer when either is not reached. A body with neither ends with the
  // connection, and curl takes a connection that merely drops as that end too: only
  // a close_notify tells a complete body from one cut short.
  bool end_proven() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code == 204 || code == 304) return true;  // never a body
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    return length >= 0 || chunked || close_notified;
  }

  // Chunked framing: "chunked" is the final transfer coding (anywhere else, the
  // message ends with the connection).
  static bool is_chunked(const std::vector<HttpHeader>& headers) {
    bool chunked = false;
    for (const auto& h : headers) {
      if (!ascii::iequals(h.name, kTransferEncodingHeader)) continue;
      std::string_view codings = h.value;
      auto comma = codings.rfind(',');
      std::string_view last = comma == std::string_view::npos ? codings : codings.substr(comma + 1);
      chunked = ascii::iequals(ascii::trim(last, ascii::kHttpWhitespace), kChunkedCoding);
    }
    return chunked;
  }

  // Called for every new connection: its close_notify is watched for.
  static CURLcode on_tls_context(CURL*, void* ssl_ctx, void* user) {
    auto* context = static_cast<SSL_CTX*>(ssl_ctx);
    // Another hook there would be curl's own, which this one must not replace.
    if (SSL_CTX_get_info_callback(context) != nullptr) return CURLE_SSL_ENGINE_INITFAILED;
    if (transfer_state_index() < 0 || SSL_CTX_set_ex_data(context, transfer_state_index(), user) != 1) {
      return CURLE_SSL_ENGINE_INITFAILED;
    }
    SSL_CTX_set_info_callback(context, &TransferState::on_tls_event);
    return CURLE_OK;
  }

  static void on_tls_event(const SSL* ssl, int where, int value) {
    // Only an alert received counts, not the one curl itself sends on closing. An
    // alert's value is its level in the high byte and its description in the low one.
    if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (value & 0xff) != SSL_AD_CLOSE_NOTIFY) return;
    auto* self = static_cast<TransferState*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), transfer_state_index()));
    // Only the response's own connection counts: another one closing says nothing about it.
    if (self != nullptr && self->tls != nullptr && self->tls == ssl) self->close_notified = true;
  }

  // The TLS connection the response is arriving on, while it is certainly alive.
  void note_connection() {
    curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info != nullptr &&
        info->backend == CURLSSLBACKEND_OPENSSL) {
      tls = info->internals;
    }
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<TransferState*>(user);
    size_t length = size * count;
    std::string_view line(data, length);
    if (self->head_done) return length;  // trailers
    if (line.starts_with("HTTP/")) {
      // A new response head: an interim 1xx answer's headers are forgotten.
      self->response_headers.clear();
      self->note_connection();
      return length;
    }
    if (ascii::trim(line, ascii::kHttpWhitespace).empty()) {
      long code = 0;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {
        self->head_done = true;
        self->chunked = is_chunked(self->response_headers);
      }
      return length;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !self->response_headers.empty()) {
      // An obsolete folded line continues the previous value.
      auto& value = self->response_headers.back().value;
      value += ' ';
      value += ascii::trim(line, ascii::kHttpWhitespace);
      return length;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    self->response_headers.push_back(
        {std::string(line.substr(0, colon)), std::string(ascii::trim(line.substr(colon + 1), ascii::kHttpWhitespace))});
    return length;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<TransferState*>(user);
    size_t length = size * count;
    if (self->chunk_ready) {
      // The reader has not taken the last piece yet: curl keeps this one until unpaused.
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->chunk.assign(data, length);
    self->chunk_ready = true;
    return length;
  }
};

// ---------------------------------------------------------------------------
// HttpResponse

HttpResponse::HttpResponse(HttpSession* session, std::uint64_t transfer, std::uint16_t status, Url url,
                           std::vector<HttpHeader> headers)
    : session_(session), transfer_(transfer), status_(status), url_(std::move(url)), headers_(std::move(headers)) {}

HttpResponse::HttpResponse(HttpResponse&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      transfer_(other.transfer_),
      status_(other.status_),
      url_(std::move(other.url_)),
      headers_(std::move(other.headers_)) {}

HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
  if (this != &other) {
    release();
    session_ = std::exchange(other.session_, nullptr);
    transfer_ = other.transfer_;
    status_ = other.status_;
    url_ = std::move(other.url_);
    headers_ = std::move(other.headers_);
  }
  return *this;
}

HttpResponse::~HttpResponse() { release(); }

void HttpResponse::release() {
  if (session_) session_->abandon(transfer_);
  session_ = nullptr;
}

std::vector<std::string_view> HttpResponse::header_values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& h : headers_) {
    if (ascii::iequals(h.name, name)) values.push_back(h.value);
  }
  return values;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers_) {
    if (ascii::iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::expected<std::optional<std::string_view>, HttpFailure> HttpResponse::read_chunk() {
  if (!session_) return std::unexpected(HttpFailure::Other);
  return session_->read_chunk(transfer_);
}

// ---------------------------------------------------------------------------
// HttpSession

HttpSession::HttpSession() : state_(std::make_unique<TransferState>()) {}
HttpSession::~HttpSession() = default;

std::expected<std::unique_ptr<HttpSession>, HttpSessionError> HttpSession::create(
    const HttpSessionSettings& settings) {
  if (auto failed = global_init()) return std::unexpected(std::move(*failed));
  if (auto other = other_tls_backend()) return std::unexpected(std::move(*other));
  std::unique_ptr<HttpSession> session(new HttpSession());
  TransferState& s = *session->state_;
  s.multi = curl_multi_init();
  s.easy = curl_easy_init();
  if (!s.multi || !s.easy) {
    return std::unexpected(HttpSessionError{HttpSessionError::Step::Handles, "curl made no handle"});
  }

  curl_blob ca{const_cast<char*>(settings.ca_bundle.data()), settings.ca_bundle.size(), CURL_BLOB_COPY};
  std::string user_agent(settings.user_agent);
  // The first option refused ends the set-up.
  std::optional<HttpSessionError> refused;
  auto set = [&](CURLoption option, auto value) {
    if (refused) return;
    if (const CURLcode code = curl_easy_setopt(s.easy, option, value); code != CURLE_OK) {
      refused = option_refused(option, code);
    }
  };
  // The cookie engine on, with nothing read from or written to disk.
  set(CURLOPT_COOKIEFILE, "");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROTOCOLS_STR, kHttpsOnly.data());
  set(CURLOPT_REDIR_PROTOCOLS_STR, kHttpsOnly.data());
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // Only the built-in roots: no compiled-in file or directory of the system's store.
  set(CURLOPT_CAINFO, nullptr);
  set(CURLOPT_CAPATH, nullptr);
  set(CURLOPT_CAINFO_BLOB, &ca);
  set(CURLOPT_SSL_CTX_FUNCTION, &TransferState::on_tls_context);
  set(CURLOPT_SSL_CTX_DATA, &s);
  set(CURLOPT_USERAGENT, user_agent.c_str());
  // HTTP/1.1 only: pausing a transfer mid-body, which the streaming reader relies
  // on, has been unreliable over HTTP/2 in the curl versions we build against.
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, &TransferState::on_header);
  set(CURLOPT_HEADERDATA, &s);
  set(CURLOPT_WRITEFUNCTION, &TransferState::on_body);
  set(CURLOPT_WRITEDATA, &s);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  if (refused) return std::unexpected(std::move(*refused));
  return session;
}

std::expected<HttpResponse, HttpFailure> HttpSession::send(const HttpRequest& request,
                                                            HttpClock::time_point deadline) {
  TransferState& s = *state_;
  s.detach();
  ++s.current;
  s.deadline = deadline;
  s.response_headers.clear();
  s.head_done = false;
  s.chunk.clear();
  s.chunk_ready = false;
  s.chunk_given = false;
  s.paused = false;
  s.done = false;
  s.result = CURLE_OK;
  s.failure.reset();
  s.tls = nullptr;
  s.chunked = false;
  s.close_notified = false;

  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - HttpClock::now()).count();
  if (left <= 0) return std::unexpected(HttpFailure::Timeout);

  for (const auto& h : request.headers()) {
    // "Name;" is curl's way of sending a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    s.request_headers = curl_slist_append(s.request_headers, line.c_str());
  }
  s.request_headers = curl_slist_append(s.request_headers, kSuppressExpect);

  bool ok = true;
  auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(s.easy, CURLOPT_URL, request.url().href().c_str()));
  if (request.method() == HttpMethod::Post) {
    set(curl_easy_setopt(s.easy, CURLOPT_POST, 1L));
    // Sent from our own buffer, not from a copy curl would free unwiped.
    s.post_body = request.body();
    set(curl_easy_setopt(s.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.post_body.size())));
    set(curl_easy_setopt(s.easy, CURLOPT_POSTFIELDS, s.post_body.c_str()));
  } else {
    set(curl_easy_setopt(s.easy, CURLOPT_HTTPGET, 1L));
  }
  set(curl_easy_setopt(s.easy, CURLOPT_HTTPHEADER, s.request_headers));
  // curl's own timer ends the transfer at the deadline even while the reader is slow.
  set(curl_easy_setopt(s.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left)));
  if (!ok || curl_multi_add_handle(s.multi, s.easy) != CURLM_OK) {
    s.detach();
    return std::unexpected(HttpFailure::Other);
  }
  s.attached = true;

  s.drive([&] { return s.head_done; });
  if (s.failure) return std::unexpected(*s.failure);
  if (!s.head_done) return std::unexpected(HttpFailure::Other);  // ended without a response head
  long code = 0;
  curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &code);
  if (code < 100 || code > 999) return std::unexpected(HttpFailure::Other);
  return HttpResponse(this, s.current, static_cast<std::uint16_t>(code), request.url(),
                      std::move(s.response_headers));
}

std::expected<std::optional<std::string_view>, HttpFailure> HttpSession::read_chunk(std::uint64_t transfer) {
  TransferState& s = *state_;
  if (transfer != s.current) return std::unexpected(HttpFailure::Other);
  if (s.chunk_ready && s.chunk_given) {
    // The piece handed out last time is done with.
    s.chunk_ready = false;
    s.chunk_given = false;
  }
  if (!s.chunk_ready && !s.failure && s.attached) {
    if (s.paused) {
      s.paused = false;
      // May hand curl's held-back piece to on_body at once.
      if (curl_easy_pause(s.easy, CURLPAUSE_CONT) != CURLE_OK) s.fail(HttpFailure::Other);
    }
    if (!s.chunk_ready && !s.failure) s.drive([&] { return s.chunk_ready; });
  }
  // A piece that arrived before a failure is still handed out first.
  if (s.chunk_ready) {
    s.chunk_given = true;
    return std::string_view(s.chunk);
  }
  if (s.failure) return std::unexpected(*s.failure);
  if (s.done) return std::optional<std::string_view>();
  return std::unexpected(HttpFailure::Other);
}

void HttpSession::abandon(std::uint64_t transfer) {
  TransferState& s = *state_;
  if (transfer != s.current) return;
  s.detach();
  ++s.current;
}

}  // namespace quorvane_downloader::platform
