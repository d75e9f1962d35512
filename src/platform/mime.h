#pragma once

// WHATWG MIME Sniffing Standard, MIME types: WHATWG MIME Sniffing Standard, "mime-type"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane_downloader::platform {

struct MimeType {
  std::string type;     // ASCII lower case
  std::string subtype;  // ASCII lower case
  // Names in ASCII lower case, values as written (quotes and escapes removed);
  // the first occurrence of a name wins.
  std::vector<std::pair<std::string, std::string>> parameters;

  std::optional<std::string_view> parameter(std::string_view name) const;
  // WHATWG MIME Sniffing Standard, "essence": type "/" subtype.
  std::string essence() const { return type + '/' + subtype; }
};

// WHATWG MIME Sniffing Standard, "parse-a-mime-type"; nothing on failure.
std::optional<MimeType> parse_mime_type(std::string_view input);

// The media type a Content-Type value declares. A value with bytes outside
// visible ASCII and tab is not trusted to say anything: nothing, as on failure.
std::optional<MimeType> parse_content_type(std::string_view value);

}  // namespace quorvane_downloader::platform
