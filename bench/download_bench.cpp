// One large invoice from the stand-in portal on loopback through
// download_recorded_invoice, against `curl -o` fetching the same URL from the
// same server in the same run, and how much the download adds to the program's
// resident memory.
//
//   build/test/bench/qvx_bench --benchmark_filter='InvoiceDownload'
//
// The server runs in a child process, so that its memory and its threads are
// not counted as ours. Both downloads write into the same folder: below
// QVX_BENCH_DOWNLOAD_DIR when it is set, else below the system's temporary
// folder. Counters: MB/s of both, their ratio (ours / curl, median of the
// rounds), the resident size just before our download and its peak growth
// during it. The first round checks that our file holds exactly the bytes sent.
//
// Our download ends only when the file is on stable storage, curl's when its
// data is in the page cache; curl_synced_MBps adds an fsync of curl's file, for
// comparing like with like where the disk is slower than loopback TLS.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include "downloads.h"
#include "portal.h"

extern char** environ;

namespace {

using namespace quorvane_downloader;
namespace fs = std::filesystem;
namespace portal = qvx::portal;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kInvoiceId = "12345-1";
constexpr int kRounds = 5;
constexpr std::size_t kMiB = 1024 * 1024;
constexpr const char* kCustomer = "100200";
constexpr const char* kPassword = "geheim";
constexpr const char* kBenchDirVariable = "QVX_BENCH_DOWNLOAD_DIR";

// The stand-in portal serving one invoice of `size` bytes, in a child process.
class ServerProcess {
 public:
  static std::optional<ServerProcess> start(std::size_t size) {
    int port_pipe[2];
    int control_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(control_pipe) != 0) return std::nullopt;
    pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
      ::close(port_pipe[0]);
      ::close(control_pipe[1]);
      serve(size, port_pipe[1], control_pipe[0]);
    }
    ::close(port_pipe[1]);
    ::close(control_pipe[0]);
    std::uint16_t port = 0;
    bool got = ::read(port_pipe[0], &port, sizeof port) == static_cast<ssize_t>(sizeof port);
    ::close(port_pipe[0]);
    ServerProcess server(pid, control_pipe[1], port);
    if (!got) return std::nullopt;
    return server;
  }

  ServerProcess(ServerProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), control_(std::exchange(other.control_, -1)), port_(other.port_) {}
  ~ServerProcess() {
    if (control_ >= 0) ::close(control_);  // the child's read returns and it ends
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  std::string base_url() const { return "https://localhost:" + std::to_string(port_) + "/"; }

 private:
  ServerProcess(pid_t pid, int control, std::uint16_t port) : pid_(pid), control_(control), port_(port) {}

  [[noreturn]] static void serve(std::size_t size, int port_out, int control_in) {
    portal::Scenario scenario;
    scenario.customers.push_back({kCustomer, kPassword});
    // Generated while it is sent: the server never holds the body either.
    scenario.pdfs[std::string(kInvoiceId)] = portal::Pdf::generated(kInvoiceId, size);
    portal::Portal server(std::move(scenario));
    std::uint16_t port = server.port();
    (void)!::write(port_out, &port, sizeof port);
    char byte;
    (void)!::read(control_in, &byte, 1);
    ::_exit(0);
  }

  pid_t pid_;
  int control_;
  std::uint16_t port_;
};

// VmRSS or VmHWM of this process in bytes.
std::size_t status_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
  }
  return 0;
}

void reset_peak_resident_size() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Runs a program to its end; its exit status, or -1 when it could not start.
int run(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

fs::path bench_folder() {
  const char* chosen = std::getenv(kBenchDirVariable);
  fs::path base = chosen ? fs::path(chosen) : fs::temp_directory_path();
  std::random_device random;
  fs::path folder = base / ("qvx-download-bench-" + std::to_string(random()));
  fs::create_directories(folder);
  return folder;
}

// Whether the file holds exactly the bytes the portal generated for the invoice.
bool same_bytes(const fs::path& file, std::size_t size) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buffer(kMiB);
  portal::Sha256 hash;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  return hash.hex_digest() == portal::GeneratedBytes(kInvoiceId).sha256(size);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_InvoiceDownloadAgainstCurl(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) * kMiB;
  auto server = ServerProcess::start(size);
  if (!server) {
    state.SkipWithError("the portal did not start");
    return;
  }
  auto client = VendorClient::with_base_url(*platform::Url::parse(server->base_url()));
  if (!client || !client->login({kCustomer, kPassword})) {
    state.SkipWithError("login failed");
    return;
  }
  auto invoice = client->invoice_from_id(kInvoiceId, std::chrono::year{2024} / 3 / 5);
  if (!invoice) {
    state.SkipWithError("invoice");
    return;
  }

  const fs::path folder = bench_folder();
  const std::string ca = (portal::Options::default_pki_dir() / "ca.pem").string();
  const std::string jar = (folder / "cookies").string();
  const std::vector<std::string> curl = {"curl", "--silent", "--show-error", "--fail", "--cacert", ca,
                                         "--cookie", jar, "--cookie-jar", jar};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = curl;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // curl logs in the way the program does: the start page for a session, then the form.
  if (run(with({"--output", "/dev/null", server->base_url()})) != 0 ||
      run(with({"--output", "/dev/null", "--data",
                std::string("kundennr=") + kCustomer + "&kundenpasswort=" + kPassword +
                    "&DoLogin=1&CurrentUrl=%2F&kundenholensubmit=",
                server->base_url()})) != 0) {
    state.SkipWithError("curl could not log in");
    fs::remove_all(folder);
    return;
  }

  std::vector<double> ours_seconds, curl_seconds, curl_synced_seconds, growth_bytes;
  std::size_t resident_before = 0;
  // Each returns false after reporting why it failed.
  auto ours = [&](bool check_bytes) {
    AppPaths paths{folder / "data", folder / "Quorvane"};
    DownloadState history;
    resident_before = status_bytes("VmRSS:");
    reset_peak_resident_size();
    auto start = Clock::now();
    auto outcome = download_recorded_invoice(*client, paths, history, *invoice, DownloadMode::NewOnly);
    auto end = Clock::now();
    growth_bytes.push_back(static_cast<double>(status_bytes("VmHWM:")) - static_cast<double>(resident_before));
    if (!outcome) {
      state.SkipWithError(outcome.error().message().c_str());
      return false;
    }
    ours_seconds.push_back(std::chrono::duration<double>(end - start).count());
    if (check_bytes &&
        !same_bytes(paths.download_dir / history.downloaded_invoices.begin()->second.relative_path, size)) {
      state.SkipWithError("the downloaded file differs from what was sent");
      return false;
    }
    fs::remove_all(paths.download_dir);
    fs::remove_all(paths.data_dir);
    return true;
  };
  auto theirs = [&] {
    const fs::path curl_output = folder / "curl.pdf";
    auto start = Clock::now();
    int status = run(with({"--output", curl_output.string(), invoice->download_url.href()}));
    auto end = Clock::now();
    if (status != 0 || fs::file_size(curl_output) != size) {
      state.SkipWithError("curl failed");
      return false;
    }
    curl_seconds.push_back(std::chrono::duration<double>(end - start).count());
    // What curl's file would need to be as safe from a power cut as ours.
    int fd = ::open(curl_output.c_str(), O_RDONLY | O_CLOEXEC);
    ::fsync(fd);
    ::close(fd);
    curl_synced_seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    fs::remove(curl_output);
    return true;
  };

  for (auto _ : state) {
    // Taking turns at going first, so that neither always finds the disk busy with the other.
    for (int round = 0; round < kRounds; ++round) {
      bool ok = round % 2 == 0 ? ours(round == 0) && theirs() : theirs() && ours(false);
      if (!ok) break;
    }
    state.SetIterationTime(ours_seconds.empty() ? 0 : median(ours_seconds));
  }
  fs::remove_all(folder);
  if (ours_seconds.empty() || curl_seconds.size() != ours_seconds.size()) return;

  const double megabytes = static_cast<double>(size) / 1e6;
  state.counters["ours_MBps"] = megabytes / median(ours_seconds);
  state.counters["curl_MBps"] = megabytes / median(curl_seconds);
  state.counters["ratio"] = median(curl_seconds) / median(ours_seconds);
  state.counters["curl_synced_MBps"] = megabytes / median(curl_synced_seconds);
  state.counters["rss_before_MB"] = static_cast<double>(resident_before) / 1e6;
  state.counters["peak_growth_MB"] = *std::max_element(growth_bytes.begin(), growth_bytes.end()) / 1e6;
}
BENCHMARK(BM_InvoiceDownloadAgainstCurl)
    ->Arg(100)
    ->Arg(1024)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
