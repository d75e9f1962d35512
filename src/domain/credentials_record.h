#pragma once

// The login details: what the portal session logs in with and the keyring keeps.

#include <string>

#include "platform/secret_text.h"

namespace quorvane_downloader {

// The login details as typed: no trimming, no emptiness check. The password
// is wiped from memory when the details are dropped.
struct Credentials {
  std::string identifier;
  platform::SecretText password;
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

}  // namespace quorvane_downloader
