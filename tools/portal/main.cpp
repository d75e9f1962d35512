// qvx-portal: serves the demo scenario of the stand-in portal until SIGINT or SIGTERM.

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "portal.h"

namespace {

constexpr std::uint16_t kDefaultPort = 44380;
constexpr std::string_view kUsage =
    "usage: qvx-portal [--port N] [--pki DIR] [--pdf-size BYTES[K|M|G]] [--open-invoices]\n"
    "  --pdf-size       every invoice is a generated PDF of this size, streamed\n"
    "  --open-invoices  invoices need no login (for comparisons with curl -o)\n";

// Bytes with an optional binary suffix: 1G is 2^30 bytes.
std::optional<std::uint64_t> parse_size(const std::string& text) {
  // strtoull would skip leading spaces and accept a sign, wrapping "-1" to a huge value, so the
  // first character has to be a digit.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  char* end = nullptr;
  // strtoull reports overflow through errno but leaves it alone on success, so a stale value would
  // reject a good number.
  errno = 0;
  unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0) return std::nullopt;
  std::string_view suffix = end;
  unsigned shift = 0;
  if (suffix == "K") shift = 10;
  else if (suffix == "M") shift = 20;
  else if (suffix == "G") shift = 30;
  else if (!suffix.empty()) return std::nullopt;
  // The shifted maximum is the largest count that still fits in 64 bits: for "G" it is 2^34 - 1,
  // so 17179869183G passes and 17179869184G is refused.
  if (shift != 0 && value > (~0ull >> shift)) return std::nullopt;
  return static_cast<std::uint64_t>(value) << shift;
}

int usage_error() {
  std::fputs(kUsage.data(), stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qvx::portal::Options options;
  options.port = kDefaultPort;
  // Stays empty without --pdf-size, which keeps an explicit size of 0 distinct from no override.
  std::optional<std::uint64_t> pdf_size;
  bool open_invoices = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    if (argument == "--open-invoices") {
      open_invoices = true;
      continue;
    }
    // Options from here on take a value, so a flag without one must be handled above this check.
    if (i + 1 >= argc) return usage_error();
    std::string value = argv[++i];
    if (argument == "--port") {
      char* end = nullptr;
      long port = std::strtol(value.c_str(), &end, 10);
      // The *end test refuses trailing text such as "80x"; strtol saturates on overflow, so huge
      // numbers fail the range test. Port 0 is accepted.
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) return usage_error();
      options.port = static_cast<std::uint16_t>(port);
    } else if (argument == "--pki") {
      options.pki_dir = value;
    } else if (argument == "--pdf-size") {
      pdf_size = parse_size(value);
      if (!pdf_size) return usage_error();
    } else {
      return usage_error();
    }
  }

  // Blocked before any server thread starts, so that only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Threads inherit the signal mask of the thread that creates them, so this has to precede the
  // Portal constructor.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Flooring system_clock to days gives the UTC date, which can differ from the local one near
  // midnight.
  auto today = std::chrono::year_month_day{
      std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
  try {
    auto scenario = qvx::portal::Scenario::demo(today);
    scenario.invoices_need_login = !open_invoices;
    if (pdf_size) {
      for (const auto& order : scenario.orders) {
        for (const auto& button : order.invoices) {
          if (button.kind == qvx::portal::InvoiceButton::Kind::Other) continue;
          scenario.pdfs[button.id] = qvx::portal::Pdf::generated(button.id, *pdf_size);
        }
      }
    }
    // A copy, because the scenario is moved from on the next line while the login is printed after
    // that.
    const auto customer = scenario.customers.front();
    qvx::portal::Portal portal(std::move(scenario), options);
    std::printf("Stand-in portal listening on %s\n", portal.base_url().c_str());
    std::printf("Demo login: customer number %s, password %s\n", customer.identifier.c_str(),
                customer.password.c_str());
    // Piped stdout is normally block-buffered, so without the flush a reader could wait for the
    // address while sigwait blocks.
    std::fflush(stdout);
    int received = 0;
    // Either signal ends the wait; leaving the try block then destroys the portal before main
    // returns 0.
    sigwait(&stop_signals, &received);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "qvx-portal: %s\n", error.what());
    return 1;
  }
  return 0;
}
