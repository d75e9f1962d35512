#pragma once

// The WHATWG Encoding Standard: labels and decoders.

#include <optional>
#include <string>
#include <string_view>

namespace quorvane_downloader::platform::encoding {

// WHATWG Encoding Standard, "concept-encoding-get": the encoding's name
// (for example "windows-1252"), or nothing for an unknown label.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// WHATWG Encoding Standard, "decode": a byte order mark overrides
// `encoding_name` and is removed; malformed input becomes U+FFFD. Returns UTF-8
// and never fails. `encoding_name` is a name returned by encoding_for_label.
std::string decode(std::string_view bytes, std::string_view encoding_name);

}  // namespace quorvane_downloader::platform::encoding
