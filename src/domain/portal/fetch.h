#pragma once

// For the vendor module's own sources: one portal page, fetched and decoded.

#include <expected>
#include <string>

#include "portal/client.h"

namespace quorvane_downloader {

// Sends `request` through the client's paced send_request and reads the answer
// with read_html. Fails with what either of them fails with.
std::expected<std::string, VendorError> fetch_html(VendorClient& client, HttpRequest request);

}  // namespace quorvane_downloader
