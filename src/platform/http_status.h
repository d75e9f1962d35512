#pragma once

// The standard reason phrases of HTTP status codes.

#include <cstdint>
#include <string_view>

namespace quorvane_downloader::platform {

// The phrase the IANA HTTP Status Code Registry gives `status`, or nothing.
std::string_view http_reason_phrase(std::uint16_t status);

}  // namespace quorvane_downloader::platform
