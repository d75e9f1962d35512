/*
 * Runs a small HTTPS server on the loopback address that can misbehave on request: it delays,
 * splits, stalls or cuts its responses as the handler's Response asks. One thread accepts
 * connections and starts a thread running serve() for each one it keeps. serve() gathers decrypted
 * bytes in a buffer until parse_head and the body length say that a request is complete, calls the
 * handler and writes the answer, then goes on with what is left in the buffer. The list of
 * connections is guarded by mutex_, which pause() also uses to wait for a stop. The destructor
 * wakes the waiting threads before it joins them.
 */
#include "http_server.h"
#include "platform/ascii.h"
#include "platform/http_status.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace qvx::portal::http {
namespace {

// Limits that keep a misbehaving client from tying the test process up.
constexpr std::size_t kMaxHeadBytes = 16 * 1024;
// Checked against the announced Content-Length, so an oversized body is refused before it is
// collected.
constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
constexpr std::size_t kMaxConnections = 64;
constexpr std::chrono::seconds kIdleTimeout{60};
// Applies to a single blocking socket call, such as one inside the handshake. The idle timeout
// above is counted by serve() itself while it waits for a request.
constexpr int kSocketTimeoutSeconds = 60;
constexpr std::size_t kChunkSize = 4096;
constexpr std::size_t kReadSize = 16 * 1024;
// Large writes keep the server off the critical path of a download benchmark: the
// generator fills a piece with a few memcpy calls and OpenSSL seals it in full records.
constexpr std::size_t kStreamPieceSize = 1024 * 1024;
// The extra 32 bytes leave room for chunk framing: a 1 MiB piece needs the six digits 100000 and
// two line ends, 10 bytes in all, and so still goes out as one write.
constexpr std::size_t kMaxPieceBuffer = 1024 * 1024 + 32;

// Empties the calling thread's error queue while building the text, so that no old entry is left
// to confuse a later OpenSSL call.
std::string openssl_errors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "unknown OpenSSL error" : text;
}

bool is_token_char(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty name is no token; all_of alone would accept it.
bool is_token(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, is_token_char);
}

// Where the server stands after reading one request.
enum class ParseOutcome { Complete, NeedMore, Reject, TooLarge, Unsupported };

// head_size stays 0 until the end of an acceptable head has been found. serve() relies on this to
// tell a head that is too large from a body that is too large.
struct ParsedHead {
  std::string method;
  std::string target;
  int minor_version = 1;
  std::vector<Header> headers;
  std::size_t content_length = 0;
  std::size_t head_size = 0;
};

// Reads an HTTP/1.x request head from the start of `buffer` (RFC 9112, strictly:
// CRLF line ends, no obsolete line folding, no white space before a header's colon).
ParseOutcome parse_head(std::string_view buffer, ParsedHead& head) {
  auto end = buffer.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // Without an end marker the head may still be growing, so more data is awaited until the limit
    // is passed.
    return buffer.size() > kMaxHeadBytes ? ParseOutcome::TooLarge : ParseOutcome::NeedMore;
  }
  // One read can bring in an end marker that lies beyond the limit. This returns before head_size
  // is set, so the client gets 431 and not 413.
  if (end + 4 > kMaxHeadBytes) return ParseOutcome::TooLarge;
  head = {};
  head.head_size = end + 4;
  // Leaves out the line end of the last header as well, which is why the searches below must cope
  // with a final line that has none.
  std::string_view text = buffer.substr(0, end);

  auto line_end = text.find("\r\n");
  std::string_view line = text.substr(0, line_end);
  text = line_end == std::string_view::npos ? std::string_view{} : text.substr(line_end + 2);

  auto first_space = line.find(' ');
  auto last_space = line.rfind(' ');
  // Needs two different spaces. With more than two, the extra ones fall into the target, as in
  // "GET /a b HTTP/1.1", and the character check below refuses it.
  if (first_space == std::string_view::npos || first_space == last_space) return ParseOutcome::Reject;
  std::string_view method = line.substr(0, first_space);
  std::string_view target = line.substr(first_space + 1, last_space - first_space - 1);
  std::string_view version = line.substr(last_space + 1);
  if (!is_token(method)) return ParseOutcome::Reject;
  // Accepts paths alone; the "*" form and full URLs are rejected.
  if (target.empty() || target.front() != '/') return ParseOutcome::Reject;
  if (std::ranges::any_of(target, [](char c) { return c <= ' ' || c == 0x7f; })) {
    return ParseOutcome::Reject;
  }
  if (version == "HTTP/1.1") {
    head.minor_version = 1;
  } else if (version == "HTTP/1.0") {
    head.minor_version = 0;
  } else {
    return ParseOutcome::Reject;
  }
  head.method = method;
  head.target = target;

  std::optional<std::size_t> content_length;
  bool has_host = false;
  while (!text.empty()) {
    line_end = text.find("\r\n");
    line = text.substr(0, line_end);
    text = line_end == std::string_view::npos ? std::string_view{} : text.substr(line_end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return ParseOutcome::Reject;
    std::string_view name = line.substr(0, colon);
    std::string_view value = quorvane_downloader::platform::ascii::trim(line.substr(colon + 1), quorvane_downloader::platform::ascii::kSpaceAndTab);
    // A space is no token character, so this also catches white space before the colon and folded
    // lines, which begin with white space.
    if (!is_token(name)) return ParseOutcome::Reject;
    if (std::ranges::any_of(value, [](char c) {
          auto byte = static_cast<unsigned char>(c);
          return (byte < 0x20 && c != '\t') || byte == 0x7f;
        })) {
      return ParseOutcome::Reject;
    }
    if (quorvane_downloader::platform::ascii::iequals(name, "Content-Length")) {
      const auto digits = quorvane_downloader::platform::ascii::parse_digits(value, 1, 9);
      if (!digits) return ParseOutcome::Reject;
      const std::size_t length = *digits;
      // Repeating the same length is harmless, but two different ones would leave it unclear where
      // the body ends.
      if (content_length && *content_length != length) return ParseOutcome::Reject;
      content_length = length;
    } else if (quorvane_downloader::platform::ascii::iequals(name, "Transfer-Encoding")) {
      // Chunked request bodies are not decoded, so the end of such a body could not be found; the
      // client gets 501.
      return ParseOutcome::Unsupported;
    } else if (quorvane_downloader::platform::ascii::iequals(name, "Host")) {
      if (has_host) return ParseOutcome::Reject;
      has_host = true;
    }
    head.headers.push_back({std::string(name), std::string(value)});
  }
  // HTTP/1.1 requires exactly one Host header; the loop has already refused a second one.
  if (head.minor_version == 1 && !has_host) return ParseOutcome::Reject;
  head.content_length = content_length.value_or(0);
  // head_size is set by now, so serve() turns this into 413.
  if (head.content_length > kMaxBodyBytes) return ParseOutcome::TooLarge;
  return ParseOutcome::Complete;
}

// Without a deciding option, HTTP/1.1 stays open and HTTP/1.0 closes. For 1.0 the first of "close"
// and "keep-alive" in header order decides; for 1.1 keep-alive changes nothing and "close" counts
// wherever it stands.
bool wants_close(const ParsedHead& head) {
  for (const auto& header : head.headers) {
    if (!quorvane_downloader::platform::ascii::iequals(header.name, "Connection")) continue;
    std::string_view rest = header.value;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      auto option = quorvane_downloader::platform::ascii::trim(rest.substr(0, comma), quorvane_downloader::platform::ascii::kSpaceAndTab);
      if (quorvane_downloader::platform::ascii::iequals(option, "close")) return true;
      if (quorvane_downloader::platform::ascii::iequals(option, "keep-alive") && head.minor_version == 0) return false;
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  return head.minor_version == 0;
}

bool expects_continue(const ParsedHead& head) {
  // HTTP/1.0 has no interim responses, so an Expect header from such a client is ignored.
  if (head.minor_version == 0) return false;
  return std::ranges::any_of(head.headers, [](const Header& header) {
    return quorvane_downloader::platform::ascii::iequals(header.name, "Expect") && quorvane_downloader::platform::ascii::iequals(header.value, "100-continue");
  });
}

std::string hex(std::size_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  // The loop body runs at least once, so 0 gives "0"; 4096 gives "1000".
  do {
    text.insert(text.begin(), digits[value % 16]);
    value /= 16;
  } while (value != 0);
  return text;
}

bool status_has_body(int status, std::string_view method) {
  return method != "HEAD" && !(status >= 100 && status < 200) && status != 204 && status != 304;
}

// The client offers h2 and http/1.1; this server only speaks the latter.
int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                unsigned int in_length, void*) {
  // ALPN wire format: a length byte, then the name. It is static because the selected pointer may
  // refer to this list after the callback returns.
  static constexpr unsigned char http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, out_length, http11, sizeof http11, in, in_length) !=
      OPENSSL_NPN_NEGOTIATED) {
    // With no protocol in common the handshake goes on without ALPN instead of failing.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// ---------------------------------------------------------------------------
// A warning alert other than close_notify, which OpenSSL never sends of its own
// accord: after a key update, the next record is the first under a fresh key, and
// that record is sealed here by hand (RFC 8446, 5.2, 5.3 and 7.2). TLS 1.3 only.

using Bytes = std::vector<unsigned char>;

constexpr std::string_view kServerSecretLabel = "SERVER_TRAFFIC_SECRET_0 ";
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// The key log's line of a connection's first server application traffic secret,
// kept where the connection's application data points: "<label> <client random> <secret>".
void keep_server_secret(const SSL* ssl, const char* line) {
  std::string_view text(line);
  auto* secret = static_cast<Bytes*>(SSL_get_app_data(ssl));
  // OpenSSL calls this for every key log line, and other labels are skipped. TLS 1.2 logs under a
  // different label, so the secret stays empty there and send_warning_alert gives up.
  if (secret == nullptr || !text.starts_with(kServerSecretLabel)) return;
  std::string_view hex_secret = text.substr(text.rfind(' ') + 1);
  auto digit = [](char c) { return quorvane_downloader::platform::ascii::hex_value(static_cast<unsigned char>(c)); };
  secret->clear();
  // Takes two hex digits per byte: "1f" becomes 1 * 16 + 15 = 31.
  for (std::size_t i = 0; i + 1 < hex_secret.size(); i += 2) {
    secret->push_back(static_cast<unsigned char>(digit(hex_secret[i]) * 16 + digit(hex_secret[i + 1])));
  }
}

// HKDF-Expand-Label with an empty context.
std::optional<Bytes> expand_label(const EVP_MD* digest, const Bytes& secret, std::string_view label, std::size_t size) {
  const std::string full_label = "tls13 " + std::string(label);
  // The info block holds a two-byte output length, the label with a length byte, and a zero for
  // the empty context. For "key" and 16 bytes that is 00 10, 09, "tls13 key", 00.
  Bytes info = {static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size),
                static_cast<unsigned char>(full_label.size())};
  info.insert(info.end(), full_label.begin(), full_label.end());
  info.push_back(0);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                    EVP_PKEY_CTX_free);
  Bytes out(size);
  std::size_t out_size = size;
  // The expand-only mode fits because the traffic secret is already a pseudorandom key and needs
  // no extract step. The steps run in order and the first one that fails ends the chain.
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_mode(context.get(), EVP_PKEY_HKDEF_MODE_EXPAND_ONLY) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(context.get(), digest) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(context.get(), secret.data(), static_cast<int>(secret.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(context.get(), info.data(), static_cast<int>(info.size())) != 1 ||
      EVP_PKEY_derive(context.get(), out.data(), &out_size) != 1 || out_size != size) {
    return std::nullopt;
  }
  return out;
}

// Sends the warning alert `description` on a TLS 1.3 connection whose first server
// application traffic secret is `secret`; false when it cannot.
bool send_warning_alert(SSL* ssl, int fd, const Bytes& secret, unsigned char description) {
  if (SSL_version(ssl) != TLS1_3_VERSION || secret.empty()) return false;
  // SSL_key_update merely schedules the message and SSL_do_handshake sends it. The peer is not
  // asked to change its own key, since that would make it send an update nobody here waits for.
  if (SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED) != 1 || SSL_do_handshake(ssl) != 1) return false;
  const SSL_CIPHER* suite = SSL_get_current_cipher(ssl);
  const EVP_MD* digest = suite ? SSL_CIPHER_get_handshake_digest(suite) : nullptr;
  const EVP_CIPHER* cipher = suite ? EVP_get_cipherbynid(SSL_CIPHER_get_cipher_nid(suite)) : nullptr;
  if (digest == nullptr || cipher == nullptr) return false;
  // The secret after the one update; its first record has sequence number 0, so
  // that the nonce is the IV itself.
  auto updated = expand_label(digest, secret, "traffic upd", static_cast<std::size_t>(EVP_MD_get_size(digest)));
  auto key = updated ? expand_label(digest, *updated, "key", static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher)))
                     : std::nullopt;
  auto nonce = updated ? expand_label(digest, *updated, "iv", kNonceSize) : std::nullopt;
  if (!key || !nonce) return false;

  // TLS 1.3 hides the real record type: it follows the two alert bytes inside the encrypted part,
  // while the outer header says application data.
  const unsigned char inner[] = {SSL3_AL_WARNING, description, SSL3_RT_ALERT};
  // The length counts the ciphertext and its tag, 3 + 16 = 19 bytes. It must be right before
  // sealing, because the header is authenticated too.
  Bytes record = {SSL3_RT_APPLICATION_DATA, 3, 3, 0, static_cast<unsigned char>(sizeof inner + kTagSize)};
  const std::size_t header_size = record.size();
  record.resize(header_size + sizeof inner + kTagSize);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> sealing(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int written = 0;
  int final_written = 0;
  // The order matters: choose the cipher, set the nonce length, then give key and nonce. The
  // header passes through without an output buffer, which makes it authenticated data, and the tag
  // can be fetched after the final step.
  if (!sealing || EVP_EncryptInit_ex(sealing.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(sealing.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(sealing.get(), nullptr, nullptr, key->data(), nonce->data()) != 1 ||
      EVP_EncryptUpdate(sealing.get(), nullptr, &written, record.data(), static_cast<int>(header_size)) != 1 ||
      EVP_EncryptUpdate(sealing.get(), record.data() + header_size, &written, inner, sizeof inner) != 1 ||
      EVP_EncryptFinal_ex(sealing.get(), record.data() + header_size + written, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(sealing.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize),
                          record.data() + header_size + sizeof inner) != 1) {
    return false;
  }
  // Goes straight to the socket, so OpenSSL does not know that this sequence number has been used.
  // Nothing more may be written through ssl afterwards, and serve() closes the connection.
  return ::send(fd, record.data(), record.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(record.size());
}

// A write to a peer that has gone must fail with EPIPE, not end the test process.
void block_sigpipe_in_this_thread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

std::string reason_phrase(int status) {
  std::string_view phrase;
  // Checked before the cast, which would otherwise wrap: 65736 would be looked up as 200.
  if (status >= 0 && status <= 0xFFFF) {
    phrase = quorvane_downloader::platform::http_reason_phrase(static_cast<std::uint16_t>(status));
  }
  return phrase.empty() ? "Unknown" : std::string(phrase);
}

// Held by pointer in connections_, so its address stays valid for its thread while the list
// changes. The thread sets finished as its last act; whoever joins it then closes the socket.
struct Server::Connection {
  int fd = -1;
  std::size_t number = 0;
  Clock::time_point accepted;
  std::atomic<bool> finished{false};
  std::thread thread;
};

void Server::SslCtxDeleter::operator()(void* ctx) const { SSL_CTX_free(static_cast<SSL_CTX*>(ctx)); }

Server::Server(const std::filesystem::path& certificate, const std::filesystem::path& key,
               std::uint16_t port, Handler handler)
    : handler_(std::move(handler)) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) throw std::runtime_error("cannot create a TLS context: " + openssl_errors());
  // Owned from here on, so that the exceptions below free the context.
  ctx_.reset(ctx);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    throw std::runtime_error("cannot load " + certificate.string() + " and " + key.string() + ": " +
                             openssl_errors());
  }
  SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
  // The handshake passes its secrets to this callback, which keeps the one needed for a
  // hand-sealed alert.
  SSL_CTX_set_keylog_callback(ctx, keep_server_secret);

  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error(std::string("cannot create a socket: ") + std::strerror(errno));
  int on = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only, never a public interface
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listen_fd_, 64) != 0) {
    // Saved first, because close may change errno. The destructor does not run when the
    // constructor throws, so the socket has to be closed here.
    int error = errno;
    close(listen_fd_);
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                             std::strerror(error));
  }
  socklen_t length = sizeof address;
  // With port 0 the system picks a free port, and the real number has to be read back.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);

  if (pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    int error = errno;
    close(listen_fd_);
    throw std::runtime_error(std::string("cannot create a pipe: ") + std::strerror(error));
  }
  // Started last, because the new thread uses the sockets, the pipe and the context right away.
  acceptor_ = std::thread([this] { accept_loop(); });
}

Server::~Server() {
  stopping_ = true;
  {
    // The flag is set without the lock, so a thread in pause() may have just checked it. Taking
    // the lock before notifying makes sure that thread is already waiting and does not miss the
    // signal.
    std::lock_guard lock(mutex_);
    stop_signal_.notify_all();
  }
  char byte = 1;
  // The acceptor polls without a time limit; this byte wakes it.
  [[maybe_unused]] auto written = write(wake_pipe_[1], &byte, 1);
  // Once the acceptor has ended, no connection can be added or removed, so the final loop can do
  // without the lock.
  acceptor_.join();
  {
    // Wakes connection threads blocked in a read, a write or the handshake.
    std::lock_guard lock(mutex_);
    for (auto& connection : connections_) shutdown(connection->fd, SHUT_RDWR);
  }
  // Joined without holding mutex_: a thread leaving pause() has to take that lock again before it
  // can finish.
  for (auto& connection : connections_) {
    connection->thread.join();
    close(connection->fd);
  }
  close(listen_fd_);
  close(wake_pipe_[0]);
  close(wake_pipe_[1]);
}

bool Server::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // True when the full time has passed, false when the server is stopping; callers then give up
  // the connection.
  return !stop_signal_.wait_for(lock, duration, [this] { return stopping_.load(); });
}

void Server::reap_finished_connections() {
  std::lock_guard lock(mutex_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    // finished is set at the very end of the thread, so the join returns almost at once even
    // though the lock is held.
    if ((*it)->finished) {
      (*it)->thread.join();
      close((*it)->fd);
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::accept_loop() {
  block_sigpipe_in_this_thread();
  std::size_t next_number = 1;
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The pipe is checked before the listening socket, so a stop wins over a connection that
    // arrives at the same moment.
    if (stopping_ || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Done before the limit is checked, so that finished connections do not take up places.
    reap_finished_connections();
    // Counts connections turned away at the limit as well.
    accepted_.fetch_add(1);
    std::lock_guard lock(mutex_);
    if (connections_.size() >= kMaxConnections) {
      // At the limit the client is dropped without a TLS handshake or an HTTP answer.
      close(fd);
      continue;
    }
    timeval timeout{kSocketTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    int on = 1;
    // Sends small pieces at once instead of letting the kernel merge them, which keeps a test's
    // piece boundaries and delays visible.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->number = next_number++;
    connection->accepted = Clock::now();
    // Taken before the pointer moves into the list; the object itself stays where it is.
    Connection& ref = *connection;
    connections_.push_back(std::move(connection));
    ref.thread = std::thread([this, &ref] {
      serve(ref);
      // Shuts the connection down but does not close it. The descriptor number stays taken until
      // the thread is joined, so the destructor cannot shut down an unrelated socket that received
      // the same number.
      shutdown(ref.fd, SHUT_RDWR);
      ref.finished = true;
    });
  }
}

void Server::serve(Connection& connection) {
  block_sigpipe_in_this_thread();
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(static_cast<SSL_CTX*>(ctx_.get())), SSL_free);
  if (!ssl) return;
  SSL_set_fd(ssl.get(), connection.fd);
  Bytes server_secret;  // for an alert sealed by hand
  // Must be set before SSL_accept, because the secret is logged during the handshake.
  SSL_set_app_data(ssl.get(), &server_secret);
  if (SSL_accept(ssl.get()) != 1) {
    ERR_clear_error();
    return;
  }

  auto write_all = [&](std::string_view data) {
    while (!data.empty()) {
      // SSL_write takes an int, so at most 1 MiB is passed at a time. Empty data writes nothing
      // and counts as success.
      int written = SSL_write(ssl.get(), data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
      if (written <= 0) {
        ERR_clear_error();
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  };
  // For requests that could not be parsed: where the next one would start is unknown, so the
  // callers return and the connection ends.
  auto write_simple = [&](int status) {
    std::string body = std::to_string(status) + " " + reason_phrase(status) + "\n";
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    write_all(head + body);
  };

  std::string buffer;
  std::string piece;  // reused for every body write of this connection
  bool continue_sent = false;
  // When the first byte of the request being read came in; meaningful while the
  // buffer is not empty.
  Clock::time_point arrived = Clock::now();
  while (!stopping_) {
    ParsedHead head;
    ParseOutcome outcome = parse_head(buffer, head);
    // The head is complete but part of the body is missing. The head is parsed again from the
    // buffer after the next read, as nothing is removed from it until the whole request is there.
    if (outcome == ParseOutcome::Complete && buffer.size() < head.head_size + head.content_length) {
      outcome = ParseOutcome::NeedMore;
      // libcurl holds back larger bodies until it hears this, or for a second.
      if (!continue_sent && expects_continue(head)) {
        if (!write_all("HTTP/1.1 100 Continue\r\n\r\n")) return;
        // The same head is parsed again after each read, so this flag keeps the interim answer to
        // one per request.
        continue_sent = true;
      }
    }
    if (outcome == ParseOutcome::Reject) return write_simple(400);
    if (outcome == ParseOutcome::TooLarge) return write_simple(head.head_size ? 413 : 431);
    if (outcome == ParseOutcome::Unsupported) return write_simple(501);
    if (outcome == ParseOutcome::NeedMore) {
      // Bytes that OpenSSL has already decrypted no longer show up on the socket, so polling for
      // them could wait in vain.
      if (SSL_pending(ssl.get()) == 0) {
        // Waits in slices so that an idle keep-alive connection ends on its own.
        auto idle_since = Clock::now();
        bool readable = false;
        while (!stopping_ && !readable) {
          pollfd fd{connection.fd, POLLIN, 0};
          // The slice of 200 ms also bounds how long a stop can go unnoticed here.
          int ready = poll(&fd, 1, 200);
          if (ready > 0) readable = true;
          if (ready < 0 && errno != EINTR) return;
          if (Clock::now() - idle_since > kIdleTimeout) return;
        }
        if (!readable) return;
      }
      char chunk[kReadSize];
      int got = SSL_read(ssl.get(), chunk, sizeof chunk);
      if (got <= 0) {
        ERR_clear_error();
        return;
      }
      if (buffer.empty()) arrived = Clock::now();
      buffer.append(chunk, static_cast<std::size_t>(got));
      continue;
    }

    Request request;
    request.method = std::move(head.method);
    request.target = std::move(head.target);
    request.headers = std::move(head.headers);
    request.body = buffer.substr(head.head_size, head.content_length);
    request.connection = connection.number;
    request.arrived = arrived;
    request.connection_accepted = connection.accepted;
    buffer.erase(0, head.head_size + head.content_length);
    continue_sent = false;
    // What remains belongs to a request sent without waiting for this answer. Its true arrival is
    // not known, so the time at which its turn comes is used.
    if (!buffer.empty()) arrived = Clock::now();
    bool close_after = wants_close(head);

    Response response = handler_(request);
    // Chunked framing wins when both are asked for. A close-delimited body has no length header,
    // so its end is marked by closing, which the next line enforces.
    bool close_delimited = response.close_delimited && !response.chunked;
    close_after = close_after || response.close || close_delimited;

    if (response.delay_before_head.count() > 0 && !pause(response.delay_before_head)) return;

    if (response.early_hints) {
      std::string hints = "HTTP/1.1 103 Early Hints\r\n";
      for (const auto& header : *response.early_hints) hints += header.name + ": " + header.value + "\r\n";
      hints += "\r\n";
      if (!write_all(hints)) return;
    }

    bool with_body = status_has_body(response.status, request.method);
    // A body source takes precedence over the body string, here and wherever the body is sent.
    std::uint64_t total = response.body_source ? response.body_source->size : response.body.size();
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
    for (const auto& header : response.headers) out += header.name + ": " + header.value + "\r\n";
    // Does not depend on the method, so a HEAD request learns the length of a body it is not sent.
    // Interim, 204 and 304 responses get no framing header at all.
    if (response.status != 204 && !(response.status >= 100 && response.status < 200) && response.status != 304) {
      if (response.chunked) {
        out += "Transfer-Encoding: chunked\r\n";
      } else if (!close_delimited) {
        out += "Content-Length: " + std::to_string(total) + "\r\n";
      }
    }
    if (close_after) out += "Connection: close\r\n";
    out += "\r\n";
    if (response.cut_head_after_bytes) {
      // The connection drops before the head is complete, without close_notify.
      write_all(std::string_view(out).substr(0, std::min(*response.cut_head_after_bytes, out.size())));
      return;
    }
    if (!write_all(out)) return;
    // The response ends with its head, so the connection can go on to the next request.
    if (!with_body) {
      if (close_after) return;
      continue;
    }

    // One piece is one write (one chunk when chunked), built whole in `piece` when it
    // fits so that a test's chosen boundaries reach the peer as separate TLS records.
    auto send_piece = [&](std::uint64_t from, std::size_t size) {
      std::string_view data;
      if (!response.body_source) data = std::string_view(response.body).substr(from, size);
      std::string_view chunk_head;
      std::string head_text;
      if (response.chunked) {
        head_text = hex(size) + "\r\n";
        chunk_head = head_text;
      }
      std::string_view chunk_tail = response.chunked ? "\r\n" : "";
      // A 4096-byte chunk comes to 4104 bytes: "1000" and a line end, the data, and another line
      // end.
      std::size_t framed = chunk_head.size() + size + chunk_tail.size();
      if (framed <= kMaxPieceBuffer) {
        piece.resize(framed);
        // No chunk head is an empty view with no data: memcpy may not be handed that.
        std::copy(chunk_head.begin(), chunk_head.end(), piece.data());
        if (response.body_source) {
          response.body_source->fill(from, piece.data() + chunk_head.size(), size);
        } else {
          std::memcpy(piece.data() + chunk_head.size(), data.data(), size);
        }
        std::memcpy(piece.data() + chunk_head.size() + size, chunk_tail.data(), chunk_tail.size());
        return write_all(piece);
      }
      // Too large for one buffer: it remains a single HTTP chunk with one size line, but its data
      // goes out in several writes.
      if (!write_all(chunk_head)) return false;
      for (std::size_t at = 0; at < size;) {
        std::size_t part = std::min(kMaxPieceBuffer, size - at);
        if (response.body_source) {
          piece.resize(part);
          response.body_source->fill(from + at, piece.data(), part);
          if (!write_all(piece)) return false;
        } else if (!write_all(data.substr(at, part))) {
          return false;
        }
        at += part;
      }
      return write_all(chunk_tail);
    };
    std::size_t default_piece = response.piece_size;
    if (default_piece == 0) {
      // Chunked string bodies go out in 4 KiB pieces unless told otherwise; the rest use 1 MiB.
      default_piece = response.chunked && !response.body_source ? kChunkSize : kStreamPieceSize;
    }
    std::uint64_t end = std::min<std::uint64_t>(response.cut_after_bytes.value_or(total), total);
    constexpr std::uint64_t kNoStall = ~std::uint64_t{0};
    std::uint64_t stall_at = kNoStall;
    // A stall at or beyond the end of what will be sent is ignored.
    if (response.stall_after_bytes && *response.stall_after_bytes < end) stall_at = *response.stall_after_bytes;
    std::size_t next_listed = 0;
    std::uint64_t left_in_piece = 0;  // of a piece that a stall split
    std::uint64_t at = 0;
    bool first = true;
    while (at < end) {
      if (at == stall_at) {
        stall_at = kNoStall;
        // The stall point was cleared first, so that it takes effect once and no longer limits the
        // pieces that follow.
        if (!pause(response.stall)) return;
      }
      if (left_in_piece == 0) {
        while (next_listed < response.pieces.size() && response.pieces[next_listed] == 0) ++next_listed;
        // Listed sizes are used up in order, then the default applies. Zeros are skipped because
        // an empty chunk would end a chunked body early.
        left_in_piece = next_listed < response.pieces.size() ? response.pieces[next_listed++] : default_piece;
        if (!first && response.piece_delay.count() > 0 && !pause(response.piece_delay)) return;
      }
      first = false;
      std::uint64_t limit = std::min(end, stall_at);
      // With a piece of 100 bytes and a stall at 40, this sends 40, waits at the top of the loop,
      // then sends the remaining 60 without taking a new piece or adding the piece delay.
      auto size = static_cast<std::size_t>(std::min(left_in_piece, limit - at));
      if (!send_piece(at, size)) return;
      at += size;
      left_in_piece -= size;
    }
    // Holds even when the cut lies at or past the end: the body is then whole, but the final chunk
    // is still missing.
    if (response.cut_after_bytes) {
      // Ends the TCP connection without a TLS close_notify, like a dropped link.
      return;
    }
    if (response.chunked && !write_all("0\r\n\r\n")) return;
    if (close_after) {
      // Where the alert cannot be sent the body ends proven, so that a test counting
      // on the alert fails rather than passes without it.
      if (!(response.user_canceled_at_end && close_delimited &&
            send_warning_alert(ssl.get(), connection.fd, server_secret, SSL_AD_USER_CANCELLED))) {
        // Sends close_notify without waiting for the peer's. That tells the client that a body
        // without a length is complete and was not cut off.
        SSL_shutdown(ssl.get());
      }
      return;
    }
  }
}

}  // namespace qvx::portal::http
