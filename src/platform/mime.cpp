/*
 * Splits a media type string into a lower-case type and subtype and a list of parameters. One
 * position moves left to right through the trimmed input: a bad type or subtype fails the whole
 * parse, while a bad parameter is only dropped. Content-Type values pass a check of their
 * characters first and then take the same path.
 */
#include "platform/mime.h"
#include "platform/ascii.h"

#include <algorithm>

namespace quorvane_downloader::platform {

namespace {

// WHATWG Fetch Standard, "http-whitespace"
bool is_http_whitespace(char c) { return ascii::kHttpWhitespace.find(c) != std::string_view::npos; }

// WHATWG MIME Sniffing Standard, "http-token-code-point"
bool is_http_token_code_point(char c) {
  static constexpr std::string_view kTokenSymbols = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         kTokenSymbols.find(c) != std::string_view::npos;
}

// WHATWG MIME Sniffing Standard, "http-quoted-string-token-code-point"
bool is_http_quoted_string_token_code_point(unsigned char c) {
  return c == '\t' || (c >= 0x20 && c <= 0x7E) || c >= 0x80;
}

bool all_token_code_points(std::string_view text) {
  // all_of is true for an empty range, so the emptiness check is what refuses "/html" and "text/".
  return !text.empty() && std::ranges::all_of(text, is_http_token_code_point);
}

// WHATWG Fetch Standard, "collect-an-http-quoted-string" with the extract-value flag set.
std::string collect_http_quoted_string_value(std::string_view input, std::size_t& position) {
  std::string value;
  // The caller must have position on the opening quote. On return it is just past the closing
  // quote, or at the end of the input when the quote is never closed.
  ++position;  // the opening quote
  while (position < input.size()) {
    char c = input[position];
    if (c != '"' && c != '\\') {
      value += c;
      ++position;
      continue;
    }
    ++position;
    if (c == '\\') {
      // A backslash with nothing after it stands for itself.
      if (position >= input.size()) {
        value += '\\';
        break;
      }
      value += input[position];
      ++position;
    } else {
      break;  // the closing quote
    }
  }
  return value;
}

}  // namespace

// The comparison is exact, so name must be in lower case like the stored names. The view points
// into this object and lasts only as long as the stored value.
std::optional<std::string_view> MimeType::parameter(std::string_view name) const {
  for (const auto& [key, value] : parameters) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<MimeType> parse_mime_type(std::string_view raw) {
  // 1. Remove leading and trailing HTTP whitespace.
  std::string_view input = ascii::trim(raw, ascii::kHttpWhitespace);
  std::size_t position = 0;

  // 3-6. The type, up to "/".
  auto slash = input.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view type = input.substr(0, slash);
  if (!all_token_code_points(type)) return std::nullopt;
  position = slash + 1;

  // 7-10. The subtype, up to ";", without trailing whitespace.
  auto semicolon = input.find(';', position);
  std::string_view subtype =
      input.substr(position, semicolon == std::string_view::npos ? std::string_view::npos : semicolon - position);
  while (!subtype.empty() && is_http_whitespace(subtype.back())) subtype.remove_suffix(1);
  if (!all_token_code_points(subtype)) return std::nullopt;
  position = semicolon == std::string_view::npos ? input.size() : semicolon;

  MimeType mime{ascii::lowercase(type), ascii::lowercase(subtype), {}};

  // 11. The parameters.
  while (position < input.size()) {
    // Each pass starts on a ';', because the scans below stop only there or at the end of the
    // input.
    ++position;  // ";"
    while (position < input.size() && is_http_whitespace(input[position])) ++position;
    std::size_t name_start = position;
    while (position < input.size() && input[position] != ';' && input[position] != '=') ++position;
    std::string name = ascii::lowercase(input.substr(name_start, position - name_start));
    if (position < input.size()) {
      // A name without "=" is dropped; position stays on the ';' for the next pass to step over.
      if (input[position] == ';') continue;
      ++position;  // "="
    }
    if (position >= input.size()) break;

    std::string value;
    if (input[position] == '"') {
      // Text between the closing quote and the next ';' is skipped: a="x"y;b=z gives a the value
      // x.
      value = collect_http_quoted_string_value(input, position);
      while (position < input.size() && input[position] != ';') ++position;
    } else {
      std::size_t value_start = position;
      while (position < input.size() && input[position] != ';') ++position;
      std::string_view unquoted = input.substr(value_start, position - value_start);
      while (!unquoted.empty() && is_http_whitespace(unquoted.back())) unquoted.remove_suffix(1);
      // An empty unquoted value drops the parameter, while a quoted empty one is kept.
      if (unquoted.empty()) continue;
      value = std::string(unquoted);
    }

    // The lookup makes the first valid occurrence win: "a=1;A=2" keeps only a with 1. It must come
    // before name is moved from.
    if (all_token_code_points(name) &&
        std::ranges::all_of(value, [](char c) { return is_http_quoted_string_token_code_point(static_cast<unsigned char>(c)); }) &&
        !mime.parameter(name)) {
      mime.parameters.emplace_back(std::move(name), std::move(value));
    }
  }
  return mime;
}

std::optional<MimeType> parse_content_type(std::string_view value) {
  if (!ascii::is_visible_text(value)) return std::nullopt;
  return parse_mime_type(value);
}

}  // namespace quorvane_downloader::platform
