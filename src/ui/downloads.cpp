#include "ui/downloads.h"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace quorvane_downloader::ui {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kEllipsis = "…";

// One Unicode scalar value from the front of `text`; malformed bytes come out
// one at a time as U+FFFD so that nothing is silently dropped.
struct Decoded {
  char32_t value;
  std::size_t length;
};
constexpr char32_t kInvalid = 0xFFFD;

Decoded decode_one(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  if (length == 0 || text.size() < length) return {kInvalid, 1};
  char32_t value = lead & (0xFFu >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {kInvalid, 1};
    value = (value << 6) | (byte(i) & 0x3Fu);
  }
  constexpr std::array<char32_t, 5> kSmallest = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {kInvalid, 1};
  return {value, length};
}

// Unicode White_Space, as the year prompt's trimming expects of typed text.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    Decoded first = decode_one(text);
    if (!is_white_space(first.value)) break;
    text.remove_prefix(first.length);
  }
  while (!text.empty()) {
    // Step back to the start of the last character.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
    Decoded last = decode_one(text.substr(start));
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
  std::string out;
  std::size_t characters = 0;
  while (!id.empty()) {
    if (characters == kMaxShownInvoiceIdCharacters) {
      out += kEllipsis;
      break;
    }
    Decoded next = decode_one(id);
    bool control = next.value <= 0x1F || (next.value >= 0x7F && next.value <= 0x9F);
    if (control || next.value == kInvalid) {
      out += kReplacementCharacter;
    } else {
      out += id.substr(0, next.length);
    }
    id.remove_prefix(next.length);
    ++characters;
  }
  return out;
}

}  // namespace quorvane_downloader::ui
