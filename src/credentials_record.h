#pragma once

// The login details: what the portal session logs in with and the keyring keeps.

#include <string>

namespace quorvane_downloader {

// The login details as typed: no trimming, no emptiness check.
struct Credentials {
  std::string identifier;
  std::string password;
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

}  // namespace quorvane_downloader
