#pragma once

// A Secret Service of the test's own: a private D-Bus session bus and, on it,
// a gnome-keyring whose keyrings live in a temporary folder, unlocked with a
// test password. Nothing of the user's desktop session is touched.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace quorvane_downloader::testing {

class PrivateKeyring {
 public:
  enum class Service {
    Running,  // gnome-keyring owns org.freedesktop.secrets on the bus
    Absent,   // a bus on which nothing provides the Secret Service
  };

  // Starts the bus (and the keyring) and waits until the Secret Service
  // answers. Throws when that does not happen within a generous time.
  explicit PrivateKeyring(Service service = Service::Running);
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  const std::string& bus_address() const { return bus_address_; }
  // What a child process needs in its environment to use this keyring.
  EnvironmentChanges environment() const;

  // Stores `secret` byte for byte under service=qvx-invoice-downloader,
  // account=default and the extra attributes, as any other tool would.
  // An item with exactly the same attributes is replaced.
  void store_raw(std::string_view secret, const std::vector<std::pair<std::string, std::string>>& extra = {}) const;
  // The secret under service and account, nothing when there is none (or the
  // item cannot be read).
  std::optional<std::string> lookup_raw() const;
  // Locks the default collection, as the desktop does after a timeout.
  void lock() const;

 private:
  TempDir dir_;
  std::string bus_address_;
  std::unique_ptr<BackgroundProcess> bus_;
  std::unique_ptr<BackgroundProcess> keyring_;
};

// Points this process's Secret Service calls at `bus_address`. GLib keeps the
// first session bus a process connects to, so this works once per process.
// Returns false when the process is already bound to another bus.
bool bind_process_session_bus(const std::string& bus_address);
// Whether bind_process_session_bus succeeded before in this process.
bool process_session_bus_bound();

}  // namespace quorvane_downloader::testing
