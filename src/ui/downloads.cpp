#include "ui/downloads.h"

#include <fmt/format.h>

#include <limits>

#include "platform/utf8.h"

namespace quorvane_downloader::ui {

namespace {

// Unicode White_Space, as the year prompt's trimming expects of typed text.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    platform::Utf8Scalar first = platform::decode_utf8_scalar(text);
    if (!is_white_space(first.value)) break;
    text.remove_prefix(first.length);
  }
  while (!text.empty()) {
    // Step back to the start of the last character.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
    platform::Utf8Scalar last = platform::decode_utf8_scalar(text.substr(start));
    if (last.length != text.size() - start || !is_white_space(last.value)) break;
    text.remove_suffix(last.length);
  }
  return text;
}

std::optional<std::int32_t> parse_i32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number so that the smallest value fits too.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 - (c - '0');
    if (value < std::numeric_limits<std::int32_t>::min()) return std::nullopt;
  }
  if (!negative) {
    value = -value;
    if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace

void download_invoices(std::optional<std::int32_t>, VendorClient&, const AppPaths&, DownloadState&, DownloadMode) {
  // Discovery and the batch run are wired in here as they become available.
}

std::expected<std::int32_t, std::string> parse_year(std::string_view text, std::int32_t max_year) {
  auto value = parse_i32(trim_white_space(text));
  if (!value) return std::unexpected(std::string(kYearNotANumber));
  if (*value < 1 || *value > max_year) return std::unexpected(fmt::format(fmt::runtime(kYearOutOfRange), max_year));
  return *value;
}

std::string safe_invoice_id(std::string_view id) {
  return platform::neutralized_prefix(id, kMaxShownInvoiceIdCharacters);
}

}  // namespace quorvane_downloader::ui
