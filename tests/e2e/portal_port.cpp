// The end-to-end tests share one fixed portal port, built into the program
// under test: when something else holds it, every test stops at once and says so.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/fd.h"

namespace quorvane_downloader::testing {
namespace {

// Binds the port as the stand-in portal does (loopback, SO_REUSEADDR, so that
// the last test's closing connections do not count); the failure, or "".
std::string port_problem(std::uint16_t port) {
  const platform::UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_fd) return std::string("cannot create a socket: ") + std::strerror(errno);
  int on = 1;
  ::setsockopt(socket_fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::strerror(errno);
  return {};
}

class PortalPortIsFree : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string problem = port_problem(QVX_STAND_IN_PORTAL_PORT);
    if (problem.empty()) return;
    ADD_FAILURE() << "the end-to-end tests need port " << QVX_STAND_IN_PORTAL_PORT
                  << " on 127.0.0.1 for the stand-in portal, but it cannot be had (" << problem
                  << "): stop what holds it, or configure with -DQVX_STAND_IN_PORTAL_PORT=<a free port>";
    // A fatal failure here would only skip the tests, which CTest counts as
    // not run rather than failed.
    std::exit(1);
  }
};

[[maybe_unused]] ::testing::Environment* const kPortalPortCheck =
    ::testing::AddGlobalTestEnvironment(new PortalPortIsFree);

}  // namespace
}  // namespace quorvane_downloader::testing
