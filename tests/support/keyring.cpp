/*
 * Runs a D-Bus session bus and a gnome-keyring daemon in a temporary folder and works on them
 * through the command-line tools dbus-send and secret-tool. The constructor learns the bus address
 * from the daemon's first line of output; environment() then passes it to each child process,
 * which is how the tools reach this bus and not the desktop's. This process's own environment
 * stays as it is until bind_process_session_bus() changes it, and that choice is remembered in one
 * static for the rest of the process.
 */
#include "keyring.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace quorvane_downloader::testing {
namespace {

constexpr std::string_view kKeyringPassword = "qvx test keyring password";
constexpr std::string_view kService = "qvx-invoice-downloader";
constexpr std::string_view kAccount = "default";
constexpr std::string_view kSecretsPath = "/org/freedesktop/secrets";
constexpr std::string_view kCollectionPrefix = "/org/freedesktop/secrets/collection/";
// Starting two daemons on a loaded machine can take a while.
constexpr std::chrono::seconds kStartTimeout{60};

// Only what a session bus must do; no service directories, so nothing of the
// system (a real gnome-keyring, a prompter) can be started on it by activation.
std::string bus_config(const std::filesystem::path& socket_dir) {
  // With unix:dir= the daemon picks a socket name inside the folder itself, so the full address is
  // known only once it prints it. The own="*" rule lets the keyring claim its service name on the
  // bus.
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" +
         socket_dir.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

std::optional<std::string>& bound_address() {
  static std::optional<std::string> address;
  return address;
}

void make_private_dir(const std::filesystem::path& path) {
  std::filesystem::create_directories(path);
  // Replaces the permissions outright, so the folder ends up as 0700 whatever the umask is and
  // even if it existed before.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace

PrivateKeyring::PrivateKeyring(Service service) {
  const auto& root = dir_.path();
  make_private_dir(root / "bus");
  {
    // The inner scope closes the stream, so the configuration is completely written before the
    // daemon reads it.
    std::ofstream config(root / "bus.conf");
    config << bus_config(root / "bus");
  }
  // --nofork keeps the daemon the direct child that stop() signals, and --print-address=1 sends
  // the address to standard output, where read_line() waits for it.
  bus_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + (root / "bus.conf").string(), "--nofork",
                               "--print-address=1"},
      EnvironmentChanges{}, root / "dbus-daemon.log");
  auto address = bus_->read_line(kStartTimeout);
  if (!address || address->empty()) throw std::runtime_error("the private D-Bus session bus did not start");
  bus_address_ = *address;
  if (service == Service::Absent) return;

  for (const char* sub : {"home", "data", "config", "cache", "run"}) make_private_dir(root / sub);
  // Starts from the bus address and moves every folder the daemon might use into the temporary
  // one. The empty optionals remove variables that would lead it to the desktop's keyring or
  // display.
  EnvironmentChanges keyring_environment = environment();
  keyring_environment["HOME"] = (root / "home").string();
  keyring_environment["XDG_DATA_HOME"] = (root / "data").string();
  keyring_environment["XDG_CONFIG_HOME"] = (root / "config").string();
  keyring_environment["XDG_CACHE_HOME"] = (root / "cache").string();
  keyring_environment["XDG_RUNTIME_DIR"] = (root / "run").string();
  keyring_environment["GNOME_KEYRING_CONTROL"] = std::nullopt;
  keyring_environment["DISPLAY"] = std::nullopt;
  keyring_environment["WAYLAND_DISPLAY"] = std::nullopt;
  // --unlock reads the password from standard input and creates the login
  // keyring with it, which becomes the default collection.
  keyring_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"},
      keyring_environment, root / "gnome-keyring.log", std::string(kKeyringPassword));

  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  for (;;) {
    // Fails until the daemon has claimed its name on the bus, hence the discarded standard error.
    auto answer = run_command({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                               std::string(kSecretsPath), "org.freedesktop.Secret.Service.ReadAlias", "string:default"},
                              environment(), {}, StandardError::Discarded);
    // A successful reply is not enough: while no default collection exists, the alias reads as
    // "/". Only a path under the collection prefix shows that the login keyring is ready to store
    // into.
    if (answer.exit_status == 0 && answer.output.find(kCollectionPrefix) != std::string::npos) return;
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the private gnome-keyring did not come up; see " +
                               (root / "gnome-keyring.log").string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

PrivateKeyring::~PrivateKeyring() {
  // The keyring goes first, while the bus it is connected to still runs. It is null for
  // Service::Absent.
  if (keyring_) keyring_->stop();
  if (bus_) bus_->stop();
}

EnvironmentChanges PrivateKeyring::environment() const { return {{"DBUS_SESSION_BUS_ADDRESS", bus_address_}}; }

void PrivateKeyring::store_raw(std::string_view secret,
                               const std::vector<std::pair<std::string, std::string>>& extra) const {
  std::vector<std::string> argv = {"secret-tool",   "store",   "--label=raw test item", "service",
                                   std::string(kService), "account", std::string(kAccount)};
  for (const auto& [name, value] : extra) {
    argv.push_back(name);
    argv.push_back(value);
  }
  // secret-tool reads the secret from standard input, so it does not appear among the arguments,
  // where other processes could list it.
  auto result = run_command(argv, environment(), std::string(secret));
  if (result.exit_status != 0) throw std::runtime_error("secret-tool store failed");
}

std::optional<std::string> PrivateKeyring::lookup_raw() const {
  // Asks for the two fixed attributes only, so an item stored with extra ones matches as well.
  auto result = run_command({"secret-tool", "lookup", "service", std::string(kService), "account", std::string(kAccount)},
                            environment(), {}, StandardError::Discarded);
  if (result.exit_status != 0) return std::nullopt;
  return result.output;
}

void PrivateKeyring::lock() const {
  auto alias = run_command({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                            std::string(kSecretsPath), "org.freedesktop.Secret.Service.ReadAlias", "string:default"},
                           environment());
  auto start = alias.output.find(kCollectionPrefix);
  if (alias.exit_status != 0 || start == std::string::npos) throw std::runtime_error("no default collection");
  auto end = alias.output.find('"', start);
  // The reply shows the path in quotes, so the cut runs from the prefix up to the closing quote
  // and gives, for example, /org/freedesktop/secrets/collection/login.
  std::string collection = alias.output.substr(start, end - start);
  auto result = run_command({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                             std::string(kSecretsPath), "org.freedesktop.Secret.Service.Lock",
                             "array:objpath:" + collection},
                            environment());
  if (result.exit_status != 0) throw std::runtime_error("locking the default collection failed");
}

bool bind_process_session_bus(const std::string& bus_address) {
  auto& bound = bound_address();
  // Binding again to the same address succeeds and changes nothing; another address is refused and
  // leaves the environment as it was. The first call must come before this process connects to a
  // session bus.
  if (bound) return *bound == bus_address;
  setenv("DBUS_SESSION_BUS_ADDRESS", bus_address.c_str(), 1);
  bound = bus_address;
  return true;
}

bool process_session_bus_bound() { return bound_address().has_value(); }

}  // namespace quorvane_downloader::testing
