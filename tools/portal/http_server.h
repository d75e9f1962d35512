#pragma once

// A small HTTPS/1.1 server over OpenSSL for the stand-in portal: loopback only, one
// thread per connection, keep-alive, Content-Length request bodies, and answers whose
// delivery can be slowed, stalled or cut on purpose.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "portal.h"

namespace qvx::portal::http {

struct Request {
  std::string method;
  std::string target;
  std::vector<Header> headers;
  std::string body;
  std::size_t connection = 0;
  Clock::time_point arrived;
  Clock::time_point connection_accepted;
};

// A body produced in pieces while it is written, so that its size is bounded by
// neither memory nor std::string: `fill` writes the `size` bytes that start at
// `offset` into `out`. It is called from the connection's thread, in order, and must
// not depend on earlier calls.
struct BodySource {
  std::uint64_t size = 0;
  std::function<void(std::uint64_t offset, char* out, std::size_t size)> fill;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;  // without Content-Length, Transfer-Encoding, Connection
  std::string body;
  bool chunked = false;
  // Neither Content-Length nor chunked: the body ends where the connection does, with
  // a TLS close_notify unless `cut_after_bytes` drops it first (at the full size, too).
  bool close_delimited = false;
  // With `close_delimited`: the warning alert user_canceled goes where close_notify
  // would, and the connection closes (TLS 1.3 only).
  bool user_canceled_at_end = false;
  std::optional<BodySource> body_source;  // when set, `body` is ignored
  // The body goes out in writes of exactly these sizes first (with `chunked`, one chunk
  // each); the rest in writes of `piece_size` (0: as large as the server likes).
  std::vector<std::size_t> pieces;
  std::size_t piece_size = 0;
  std::chrono::milliseconds piece_delay{0};  // between two pieces
  std::chrono::milliseconds delay_before_head{0};
  // When set, an interim "103 Early Hints" head with these headers goes out first.
  std::optional<std::vector<Header>> early_hints;
  std::optional<std::size_t> stall_after_bytes;
  std::chrono::milliseconds stall{0};
  std::optional<std::size_t> cut_after_bytes;
  std::optional<std::size_t> cut_head_after_bytes;  // of the status line and headers
  bool close = false;  // close the connection after this answer
};

// The standard reason phrase, or "Unknown" for codes without one.
std::string reason_phrase(int status);

class Server {
 public:
  using Handler = std::function<Response(const Request&)>;

  // Listens on 127.0.0.1:`port` (0: ephemeral). Throws std::runtime_error when the
  // certificate or key cannot be loaded or the port cannot be bound.
  Server(const std::filesystem::path& certificate, const std::filesystem::path& key,
         std::uint16_t port, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t connections_accepted() const { return accepted_.load(); }

 private:
  struct Connection;

  void accept_loop();
  void serve(Connection& connection);
  // Sleeps unless the server stops first; false when it is stopping.
  bool pause(std::chrono::milliseconds duration);
  void reap_finished_connections();

  struct SslCtxDeleter {
    void operator()(void* ctx) const;
  };
  std::unique_ptr<void, SslCtxDeleter> ctx_;
  Handler handler_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::mutex mutex_;
  std::condition_variable stop_signal_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::thread acceptor_;
};

}  // namespace qvx::portal::http
