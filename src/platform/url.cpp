// The WHATWG URL Standard, written as its numbered algorithms.
//
// The parser follows the standard's algorithms step by step, with the standard's
// names for states and variables, so that a reader can hold the code against the
// text. Validation errors that do not end in failure are not reported: nothing in
// this program acts on them.

#include "platform/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/invariant.h"
#include "platform/utf8.h"
#include "platform/ascii.h"

namespace quorvane_downloader::platform {

namespace {

// A code point beyond Unicode marks the end of input, like the standard's EOF code point.
constexpr char32_t kEof = 0xFFFFFFFF;

// ---------------------------------------------------------------------------
// Code points and UTF-8
using ascii::hex_value;

std::string to_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) append_utf8(out, c);
  return out;
}

// WHATWG Encoding Standard, "utf-8-decode-without-bom"
// The UTF-8 decoder of the Encoding Standard: each maximal ill-formed subpart
// becomes one U+FFFD, so the result is what a browser would see.
std::u32string utf8_decode_without_bom(std::string_view bytes) {
  // A decoding step gives one element, valid or not. The loop ends because a step consumes at
  // least one byte, so next.length must stay above zero even for malformed input.
  std::u32string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Scalar next = decode_utf8_step(bytes);
    out.push_back(next.value);
    bytes.remove_prefix(next.length);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Percent-encoding: WHATWG URL Standard, "percent-encoded-bytes"

enum class EncodeSet {
  // From Query on the sets build on each other: SpecialQuery and Path extend Query, Userinfo
  // extends Path, Component extends Userinfo and FormUrlencoded extends Component. Fragment stands
  // apart: it has the backtick but leaves '#' alone, where Query does the reverse.
  C0Control,
  Fragment,
  Query,
  SpecialQuery,
  Path,
  Userinfo,
  Component,
  FormUrlencoded,
};

// WHATWG URL Standard, "c0-control-percent-encode-set" and the sets built on it.
bool in_encode_set(char32_t c, EncodeSet set) {
  // Controls and everything above '~' are encoded whatever the set, so a code point for which this
  // returns false is printable ASCII and fits one char.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_encode_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_encode_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::Userinfo:
      return in_encode_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= ']') || c == '|';
    case EncodeSet::Component:
      // The range '$' to '&' brings in '%'. The sets before this one leave it alone, so text that
      // already holds "%20" passes them unchanged; from here on it becomes "%2520".
      return in_encode_set(c, EncodeSet::Userinfo) || (c >= '$' && c <= '&') || c == '+' ||
             c == ',';
    case EncodeSet::FormUrlencoded:
      // What stays unencoded is letters, digits and the four characters "*-._".
      return in_encode_set(c, EncodeSet::Component) || c == '!' || (c >= '\'' && c <= ')') ||
             c == '~';
  }
  panic("unknown encode set");
}

void append_percent_encoded_byte(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xF]);
}

// WHATWG URL Standard, "utf-8-percent-encode"
void utf8_percent_encode(std::string& out, char32_t c, EncodeSet set, bool space_as_plus = false) {
  // Has to come before the set test: the form set contains the space and would turn it into "%20".
  if (space_as_plus && c == ' ') {
    out.push_back('+');
    return;
  }
  if (!in_encode_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  // A code point may take several bytes, and each gets its own escape: U+00E9 becomes "%C3%A9".
  std::string bytes;
  append_utf8(bytes, c);
  for (char byte : bytes) append_percent_encoded_byte(out, static_cast<unsigned char>(byte));
}

void utf8_percent_encode(std::string& out, std::u32string_view input, EncodeSet set,
                         bool space_as_plus = false) {
  for (char32_t c : input) utf8_percent_encode(out, c, set, space_as_plus);
}

// WHATWG URL Standard, "percent-decode"
std::string percent_decode(std::string_view input) {
  std::string output;
  output.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    const char byte = input[i];
    // An escape needs two more characters, hence i + 2 must still be an index. A '%' without two
    // hex digits behind it is copied as it is, so "100%" stays "100%". A decoded byte is not
    // looked at again: "%2541" gives "%41", not "A".
    if (byte == '%' && i + 2 < input.size() && ascii::is_hex_digit(input[i + 1]) &&
        ascii::is_hex_digit(input[i + 2])) {
      output.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
      i += 2;
    } else {
      output.push_back(byte);
    }
  }
  return output;
}

// ---------------------------------------------------------------------------
// Schemes: WHATWG URL Standard, "special-scheme"

struct SpecialScheme {
  std::string_view name;
  std::optional<std::uint16_t> default_port;
};
constexpr std::array<SpecialScheme, 6> kSpecialSchemes{{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

// Compares exactly, so the scheme has to be in lower case already, as scheme_state stores it. The
// pointer goes into a constant table and stays valid for the whole run.
const SpecialScheme* find_special_scheme(std::string_view scheme) {
  for (const SpecialScheme& special : kSpecialSchemes) {
    if (special.name == scheme) return &special;
  }
  return nullptr;
}
bool is_special_scheme(std::string_view scheme) { return find_special_scheme(scheme) != nullptr; }
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  const SpecialScheme* special = find_special_scheme(scheme);
  // Nothing both for a scheme outside the table and for file, so port_state finds no default to
  // drop in either case.
  return special ? special->default_port : std::nullopt;
}

// ---------------------------------------------------------------------------
// Windows drive letters: WHATWG URL Standard, "windows-drive-letter"

bool is_windows_drive_letter(std::u32string_view s) {
  return s.size() == 2 && ascii::is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && ascii::is_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}
// WHATWG URL Standard, "normalized-windows-drive-letter"
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}
// WHATWG URL Standard, "start-with-a-windows-drive-letter"
bool starts_with_windows_drive_letter(std::u32string_view s) {
  // Two matching characters are not enough: the text must end there or go on with a delimiter.
  // "C:/x" and "C|" count, "C:x" does not.
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char32_t third = s[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

// WHATWG URL Standard, "single-dot-path-segment"
bool is_single_dot_segment(std::string_view s) {
  // An encoded dot counts as a dot. It arrives here still encoded, because path_state does not
  // decode and '%' is not in the path set.
  return s == "." || s == "%2e" || s == "%2E";
}
// WHATWG URL Standard, "double-dot-path-segment"
bool is_double_dot_segment(std::string_view s) {
  if (s == "..") return true;
  const std::string lowered = ascii::lowercase(s);
  return lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

// ---------------------------------------------------------------------------
// Hosts: WHATWG URL Standard, "hosts-"(domains-and-ip-addresses)

// WHATWG URL Standard, "forbidden-host-code-point"
bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// WHATWG URL Standard, "forbidden-domain-code-point"
bool is_forbidden_domain_code_point(char32_t c) {
  // A domain has been percent-decoded before this test, so a '%' still in it is literal and is
  // refused. An opaque host is not decoded, and its escapes have to pass the shorter list.
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

using Ipv6Address = std::array<std::uint16_t, 8>;

// WHATWG URL Standard, "concept-ipv6-parser"
std::optional<Ipv6Address> parse_ipv6(std::u32string_view input) {
  // Fills the pieces from index 0 while reading left to right. `compress` remembers the index at
  // which "::" stood; the pieces after it are first stored right behind and moved to the end once
  // the text is used up. c() gives kEof past the end, so the loops can test it without a bounds
  // check.
  Ipv6Address address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  auto c = [&]() -> char32_t { return pointer < input.size() ? input[pointer] : kEof; };
  auto remaining_starts_with = [&](char32_t expected) {
    return pointer + 1 < input.size() && input[pointer + 1] == expected;
  };

  // 5.
  if (c() == ':') {
    // A lone colon at the start has no piece before it. A leading "::" leaves piece 0 zero and
    // sets the compression point to 1.
    if (!remaining_starts_with(':')) return std::nullopt;
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  // 6.
  while (c() != kEof) {
    // All eight places are taken and text is left over. Without this test the stores below would
    // run past the array.
    if (piece_index == 8) return std::nullopt;
    if (c() == ':') {
      // The colon that ends a piece is taken further down, so one found here is the second of a
      // "::". A second such pair would leave open how many zeros belong to each.
      if (compress) return std::nullopt;
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four digits are taken; a fifth is neither a dot, a colon nor the end, and fails
    // below.
    while (length < 4 && ascii::is_hex_digit(c())) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(c()));
      ++pointer;
      ++length;
    }
    if (c() == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex begin a dotted IPv4 tail, so they are read again as decimal.
      pointer -= length;
      // The tail fills two pieces, so piece 6 is the last place where it can start.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (c() != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (c() == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        if (!ascii::is_digit(c())) return std::nullopt;
        while (ascii::is_digit(c())) {
          const unsigned number = c() - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            // A number that is already 0 takes no further digit, so "01" fails rather than being
            // read in one base or another.
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (c() == ':') {
      ++pointer;
      // A single colon at the end announces a piece that does not come. A trailing "::" passes,
      // since its second colon is still there to be read.
      if (c() == kEof) return std::nullopt;
    } else if (c() != kEof) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // 7.
  if (compress) {
    // This is the number of pieces read after "::". They are swapped to the end, the last one
    // first, and zeros take their places. For "::1" piece_index is 2 and compress is 1, so one
    // swap exchanges pieces 7 and 1 and leaves seven zeros and a 1.
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

// WHATWG URL Standard, "concept-ipv6-serializer"
std::string serialize_ipv6(const Ipv6Address& address) {
  // 2. The first of the longest runs of two or more zero pieces is compressed.
  std::optional<std::size_t> compress;
  // Starting at 1 keeps a single zero piece from being compressed, and the strict comparison below
  // keeps the first of two runs of equal length.
  std::size_t longest = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > longest) {
      longest = end - i;
      compress = i;
    }
    i = end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string output = "[";
  bool ignore0 = false;
  for (std::size_t piece_index = 0; piece_index < 8; ++piece_index) {
    if (ignore0 && address[piece_index] == 0) continue;
    ignore0 = false;
    if (compress == piece_index) {
      // The piece before has already written its own colon, so one more makes "::"; at index 0
      // there is none before it. The pieces 2001, db8, five zeros and 1 come out as
      // "[2001:db8::1]".
      output += piece_index == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    const unsigned piece = address[piece_index];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (piece >> shift) & 0xF;
      // Leading zeros are left out, but the last digit is written even when it is 0, so a zero
      // piece outside the compressed run reads "0".
      if (digit != 0 || started || shift == 0) {
        output.push_back(kHex[digit]);
        started = true;
      }
    }
    if (piece_index != 7) output.push_back(':');
  }
  output.push_back(']');
  return output;
}

// Numbers above any valid address are kept at this ceiling so that long digit
// runs cannot overflow; the parser rejects them all the same.
constexpr std::uint64_t kIpv4NumberCeiling = std::uint64_t{1} << 40;

struct Ipv4Number {
  std::uint64_t value;
};

// WHATWG URL Standard, "ipv4-number-parser"
std::optional<Ipv4Number> parse_ipv4_number(std::string_view input) {
  // The prefix picks the base: "0x1F" is 31, "010" is octal 8, and a single "0" stays decimal.
  // "0x" with nothing behind it counts as 0, while an empty part or a digit outside the base, as
  // in "08", is failure.
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return Ipv4Number{0};
  std::uint64_t value = 0;
  for (char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned digit = 0;
    if (radix == 16 && ascii::is_hex_digit(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (radix == 10 && ascii::is_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    // Clamping at each digit keeps the next product small: 2^40 times 16 is far within 64 bits.
    // Once reached, the ceiling is kept, and it lies above the largest limit parse_ipv4 works
    // with, 2^32.
    value = std::min(value * radix + digit, kIpv4NumberCeiling);
  }
  return Ipv4Number{value};
}

std::vector<std::string_view> split_on_dots(std::string_view input) {
  // There is at least one part even for empty input, so callers may use back() at once. The parts
  // are views into `input` and must not outlive it.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = input.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
}

// WHATWG URL Standard, "ends-in-a-number-checker"
bool ends_in_a_number(std::string_view input) {
  std::vector<std::string_view> parts = split_on_dots(input);
  // One trailing dot is ignored, so "1.2.3.4." is judged by its 4; a text with no other part is no
  // number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char ch) {
        return ascii::is_digit(static_cast<unsigned char>(ch));
      })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

// WHATWG URL Standard, "concept-ipv4-parser"
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  // Takes short forms as well: the last number fills the bytes the earlier ones leave. For "127.1"
  // the limit is 256^3, the 1 is below it, and 127 times 256^3 is added to it, giving 0x7F000001,
  // which is 127.0.0.1.
  std::vector<std::string_view> parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const std::optional<Ipv4Number> result = parse_ipv4_number(part);
    if (!result) return std::nullopt;
    numbers.push_back(result->value);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  // The limit is 256 for four numbers and 2^32 for a single one. Together with the 255 cap on the
  // earlier numbers it keeps the sum below within 32 bits.
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t counter = 0; counter + 1 < numbers.size(); ++counter) {
    std::uint64_t weight = 1;
    for (std::size_t i = 0; i < 3 - counter; ++i) weight *= 256;
    ipv4 += numbers[counter] * weight;
  }
  return static_cast<std::uint32_t>(ipv4);
}

// WHATWG URL Standard, "concept-ipv4-serializer"
std::string serialize_ipv4(std::uint32_t address) {
  std::string output;
  for (int shift = 24; shift >= 0; shift -= 8) {
    output += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) output.push_back('.');
  }
  return output;
}

// The UTS #46 processor is built once: ICU documents it as immutable and usable
// from several threads.
struct UidnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

const UIDNA* uts46_processor() {
  static const std::unique_ptr<UIDNA, UidnaCloser> processor = [] {
    // CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength are off: ICU has no
    // switch for the first and the last, so their errors are ignored below.
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                      UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    // A failed open leaves a null processor for the rest of the run. Non-ASCII domains then fail
    // in uts46_to_ascii, while ASCII ones do not need it.
    if (U_FAILURE(status)) idna = nullptr;
    return std::unique_ptr<UIDNA, UidnaCloser>(idna);
  }();
  return processor.get();
}

// Errors UTS #46 reports only for CheckHyphens or VerifyDnsLength, both false here.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::optional<std::string> uts46_to_ascii(const std::string& domain) {
  const UIDNA* idna = uts46_processor();
  if (idna == nullptr) return std::nullopt;
  // A first guess at the size. On overflow ICU reports the length it needs, so the second attempt
  // has room enough.
  std::string result(std::max<std::size_t>(domain.size() * 4, 64), '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()),
                               result.data(), static_cast<std::int32_t>(result.size()), &info,
                               &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      result.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    // The call can succeed and still record errors found in the name, so this test is needed
    // besides the one on status.
    if ((info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
    result.resize(static_cast<std::size_t>(length));
    return result;
  }
  return std::nullopt;
}

// WHATWG URL Standard, "concept-domain-to-ascii" with beStrict false
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  std::optional<std::string> result;
  const bool is_ascii = std::all_of(domain.begin(), domain.end(),
                                    [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  // An ASCII domain is only lowercased: its "xn--" labels are not decoded and
  // checked, as browsers and the web-platform tests expect. Everything else goes
  // through UTS #46 ToASCII, whose errors (other than the ignored ones) are failure.
  if (is_ascii) {
    result = ascii::lowercase(domain);
  } else {
    result = uts46_to_ascii(domain);
  }
  // A mapping can leave nothing over, as for a name made of a soft hyphen alone, and an empty
  // domain is failure.
  if (!result || result->empty()) return std::nullopt;
  for (char ch : *result) {
    // The test is made on the result, because decoding and mapping can both produce such
    // characters: the host "a%2Fb" arrives here as "a/b" and fails.
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch))) return std::nullopt;
  }
  return result;
}

// WHATWG URL Standard, "concept-opaque-host-parser"
std::optional<std::string> parse_opaque_host(std::u32string_view input) {
  // Unlike a domain, an opaque host keeps its case and its escapes. Empty input gives an empty
  // host, which a URL without a special scheme may have.
  for (char32_t c : input) {
    if (is_forbidden_host_code_point(c)) return std::nullopt;
  }
  std::string output;
  utf8_percent_encode(output, input, EncodeSet::C0Control);
  return output;
}

// WHATWG URL Standard, "concept-host-parser"; the result is the host serialized
// (WHATWG URL Standard, "concept-host-serializer").
std::optional<std::string> parse_host(std::u32string_view input, bool is_opaque) {
  // 1.
  if (!input.empty() && input.front() == '[') {
    // An opening bracket commits to IPv6: if the rest does not parse, the host fails and is not
    // tried as a name. The brackets are cut off here and written again by serialize_ipv6.
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    const std::optional<Ipv6Address> address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  // 2.
  if (is_opaque) return parse_opaque_host(input);
  // 4.
  const std::string domain = to_utf8(utf8_decode_without_bom(percent_decode(to_utf8(input))));
  // 5.-6.
  const std::optional<std::string> ascii_domain = domain_to_ascii(domain);
  if (!ascii_domain) return std::nullopt;
  // 7.
  if (ends_in_a_number(*ascii_domain)) {
    const std::optional<std::uint32_t> address = parse_ipv4(*ascii_domain);
    if (!address) return std::nullopt;
    return serialize_ipv4(*address);
  }
  return ascii_domain;
}

std::u32string decode_input(std::string_view input) { return utf8_decode_without_bom(input); }

bool is_c0_control_or_space(char32_t c) { return c <= 0x20; }
bool is_ascii_tab_or_newline(char32_t c) { return c == 0x09 || c == 0x0A || c == 0x0D; }

}  // namespace

// ---------------------------------------------------------------------------
// WHATWG URL Standard, "concept-basic-url-parser"

class UrlParser {
 public:
  // WHATWG URL Standard, "concept-basic-url-parser" (without a state override)
  static std::optional<Url> parse(std::string_view raw_input, const Url* base) {
    // run fills the components of url_ and leaves href_ alone, so reserialize has to come before
    // the result is handed out. On failure the half-filled url_ goes away with the parser.
    UrlParser parser(raw_input, base);
    if (!parser.run()) return std::nullopt;
    parser.url_.reserialize();
    return std::move(parser.url_);
  }

 private:
  // WHATWG URL Standard, "scheme-start-state" and the states after it.
  enum class State {
    // A run starts here. Without a scheme it goes through NoScheme to the base; with one, the
    // scheme and the slashes behind it decide between an authority, a path and an opaque path.
    // Authority, Host and Port lead to the path, and that to Query and Fragment, which is not left
    // again.
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  // `base` may be null and has to outlive the parser. The input is cleaned before the first step,
  // so the states do not meet a tab or newline: one in the middle of "http" vanishes and the
  // scheme is still read as http.
  UrlParser(std::string_view raw_input, const Url* base) : base_(base) {
    std::u32string decoded = decode_input(raw_input);
    // 1. Leading and trailing C0 control or space go.
    std::size_t begin = 0;
    std::size_t end = decoded.size();
    while (begin < end && is_c0_control_or_space(decoded[begin])) ++begin;
    while (end > begin && is_c0_control_or_space(decoded[end - 1])) --end;
    // 2.-3. Every ASCII tab or newline goes.
    for (std::size_t i = begin; i < end; ++i) {
      if (!is_ascii_tab_or_newline(decoded[i])) input_.push_back(decoded[i]);
    }
  }

  char32_t at(std::ptrdiff_t index) const {
    // An index outside the input reads as kEof, which is how the states come to see the end.
    return index >= 0 && static_cast<std::size_t>(index) < input_.size()
               ? input_[static_cast<std::size_t>(index)]
               : kEof;
  }
  // WHATWG URL Standard, "remaining"
  std::u32string_view remaining() const {
    // At the end of input this lies one past the size, where substr would throw; the test below
    // gives an empty view instead.
    const auto start = static_cast<std::size_t>(pointer_ + 1);
    return start <= input_.size() ? std::u32string_view(input_).substr(start)
                                  : std::u32string_view();
  }
  bool remaining_starts_with(std::u32string_view prefix) const {
    return remaining().substr(0, prefix.size()) == prefix;
  }
  // The code point substring from pointer to the end of input.
  std::u32string_view from_pointer() const {
    const auto start = static_cast<std::size_t>(std::max<std::ptrdiff_t>(pointer_, 0));
    return start <= input_.size() ? std::u32string_view(input_).substr(start)
                                  : std::u32string_view();
  }

  bool is_special() const { return is_special_scheme(url_.scheme_); }

  // WHATWG URL Standard, "shorten-a-urls-path"
  void shorten_path() {
    // For a file URL a lone drive letter stays, so ".." cannot climb above "C:". An empty path is
    // left as it is, and surplus ".." segments have no effect.
    std::vector<std::string>& path = url_.path_segments_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
      return;
    }
    if (!path.empty()) path.pop_back();
  }

  void copy_authority_from_base() {
    // A reference that keeps the base's host keeps its credentials and port with it. Callers make
    // sure that base_ is not null.
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  bool run() {
    // 8. Keep running the state machine; after a step that leaves the pointer on
    // the EOF code point, terminate.
    for (;; ++pointer_) {
      if (!step(at(pointer_))) return false;
      // Compared as signed numbers, since a step back from the first code point leaves the pointer
      // at -1.
      if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) return true;
    }
  }

  bool step(char32_t c) {
    switch (state_) {
      case State::SchemeStart: return scheme_start_state(c);
      case State::Scheme: return scheme_state(c);
      case State::NoScheme: return no_scheme_state(c);
      case State::SpecialRelativeOrAuthority: return special_relative_or_authority_state(c);
      case State::PathOrAuthority: return path_or_authority_state(c);
      case State::Relative: return relative_state(c);
      case State::RelativeSlash: return relative_slash_state(c);
      case State::SpecialAuthoritySlashes: return special_authority_slashes_state(c);
      case State::SpecialAuthorityIgnoreSlashes: return special_authority_ignore_slashes_state(c);
      case State::Authority: return authority_state(c);
      case State::Host: return host_state(c);
      case State::Port: return port_state(c);
      case State::File: return file_state(c);
      case State::FileSlash: return file_slash_state(c);
      case State::FileHost: return file_host_state(c);
      case State::PathStart: return path_start_state(c);
      case State::Path: return path_state(c);
      case State::OpaquePath: return opaque_path_state(c);
      case State::Query: return query_state(c);
      case State::Fragment: return fragment_state(c);
    }
    panic("unknown parser state");
  }

  // WHATWG URL Standard, "scheme-start-state"
  bool scheme_start_state(char32_t c) {
    if (ascii::is_alpha(c)) {
      buffer_.push_back(ascii::to_lower(c));
      state_ = State::Scheme;
    } else {
      // The code point is left for the no scheme state to judge; the end of input takes this way
      // too.
      state_ = State::NoScheme;
      --pointer_;
    }
    return true;
  }

  // WHATWG URL Standard, "scheme-state"
  bool scheme_state(char32_t c) {
    if (ascii::is_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
      buffer_.push_back(ascii::to_lower(c));
      return true;
    }
    if (c == ':') {
      url_.scheme_ = to_utf8(buffer_);
      buffer_.clear();
      // The order matters. file is special too but has states of its own, so it comes first. A
      // special scheme equal to the base's may still be relative; another one needs an authority.
      // Of the rest, a slash leads to a path or authority, and anything else to an opaque path, as
      // in "mailto:a@b".
      if (url_.scheme_ == "file") {
        state_ = State::File;
      } else if (is_special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
        state_ = State::SpecialRelativeOrAuthority;
      } else if (is_special()) {
        state_ = State::SpecialAuthoritySlashes;
      } else if (remaining_starts_with(U"/")) {
        state_ = State::PathOrAuthority;
        ++pointer_;
      } else {
        // Given a value even if nothing follows, since opaque_path_state appends through it and
        // has_opaque_path goes by its presence.
        url_.opaque_path_ = std::string();
        state_ = State::OpaquePath;
      }
      return true;
    }
    // No scheme after all: start over from the first code point.
    buffer_.clear();
    state_ = State::NoScheme;
    // The loop's increment makes this 0. "foo/bar" comes here at the slash, after three letters
    // that looked like a scheme.
    pointer_ = -1;
    return true;
  }

  // WHATWG URL Standard, "no-scheme-state"
  bool no_scheme_state(char32_t c) {
    // Relative input needs a base. One with an opaque path has no segments to resolve against, so
    // there a fragment is the one thing that can be replaced.
    if (base_ == nullptr || (base_->has_opaque_path() && c != '#')) return false;
    if (base_->has_opaque_path() && c == '#') {
      url_.scheme_ = base_->scheme_;
      url_.opaque_path_ = base_->opaque_path_;
      url_.query_ = base_->query_;
      url_.fragment_ = std::string();
      state_ = State::Fragment;
    } else if (base_->scheme_ != "file") {
      state_ = State::Relative;
      --pointer_;
    } else {
      state_ = State::File;
      --pointer_;
    }
    return true;
  }

  // WHATWG URL Standard, "special-relative-or-authority-state"
  bool special_relative_or_authority_state(char32_t c) {
    if (c == '/' && remaining_starts_with(U"/")) {
      state_ = State::SpecialAuthorityIgnoreSlashes;
      ++pointer_;
    } else {
      state_ = State::Relative;
      --pointer_;
    }
    return true;
  }

  // WHATWG URL Standard, "path-or-authority-state"
  bool path_or_authority_state(char32_t c) {
    if (c == '/') {
      state_ = State::Authority;
    } else {
      state_ = State::Path;
      --pointer_;
    }
    return true;
  }

  // WHATWG URL Standard, "relative-state"
  bool relative_state(char32_t c) {
    // Both ways into this state have found base_ not to be null. The scheme has to be set first,
    // because is_special reads it.
    url_.scheme_ = base_->scheme_;
    if (c == '/' || (is_special() && c == '\\')) {
      state_ = State::RelativeSlash;
      return true;
    }
    copy_authority_from_base();
    url_.path_segments_ = base_->path_segments_;
    url_.query_ = base_->query_;
    if (c == '?') {
      url_.query_ = std::string();
      state_ = State::Query;
    } else if (c == '#') {
      url_.fragment_ = std::string();
      state_ = State::Fragment;
    } else if (c != kEof) {
      url_.query_.reset();
      shorten_path();
      state_ = State::Path;
      --pointer_;
    }
    return true;
  }

  // WHATWG URL Standard, "relative-slash-state"
  bool relative_slash_state(char32_t c) {
    if (is_special() && (c == '/' || c == '\\')) {
      state_ = State::SpecialAuthorityIgnoreSlashes;
    } else if (c == '/') {
      state_ = State::Authority;
    } else {
      copy_authority_from_base();
      state_ = State::Path;
      --pointer_;
    }
    return true;
  }

  // WHATWG URL Standard, "special-authority-slashes-state"
  bool special_authority_slashes_state(char32_t c) {
    if (c == '/' && remaining_starts_with(U"/")) {
      state_ = State::SpecialAuthorityIgnoreSlashes;
      ++pointer_;
    } else {
      state_ = State::SpecialAuthorityIgnoreSlashes;
      --pointer_;
    }
    return true;
  }

  // WHATWG URL Standard, "special-authority-ignore-slashes-state"
  bool special_authority_ignore_slashes_state(char32_t c) {
    if (c != '/' && c != '\\') {
      state_ = State::Authority;
      --pointer_;
    }
    return true;
  }

  // WHATWG URL Standard, "authority-state"
  bool authority_state(char32_t c) {
    if (c == '@') {
      if (at_sign_seen_) buffer_.insert(0, U"%40");
      at_sign_seen_ = true;
      for (char32_t code_point : buffer_) {
        // The first colon parts name and password, and the flag lasts across further '@' signs.
        // Later colons are data: "u:p:q@h" gives the name u and the password "p%3Aq".
        if (code_point == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        utf8_percent_encode(password_token_seen_ ? url_.password_ : url_.username_, code_point,
                            EncodeSet::Userinfo);
      }
      buffer_.clear();
      return true;
    }
    if (c == kEof || c == '/' || c == '?' || c == '#' || (is_special() && c == '\\')) {
      if (at_sign_seen_ && buffer_.empty()) return false;  // host-missing
      pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::Host;
      return true;
    }
    buffer_.push_back(c);
    return true;
  }

  // WHATWG URL Standard, "host-state" (the hostname state is the same without
  // a state override)
  bool host_state(char32_t c) {
    // Inside brackets a colon belongs to an IPv6 address and does not begin a port.
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return false;  // host-missing
      std::optional<std::string> host = parse_host(buffer_, !is_special());
      if (!host) return false;
      url_.host_ = std::move(host);
      buffer_.clear();
      state_ = State::Port;
      return true;
    }
    if (c == kEof || c == '/' || c == '?' || c == '#' || (is_special() && c == '\\')) {
      // The delimiter is left for path_start_state, which decides by it what comes next.
      --pointer_;
      if (is_special() && buffer_.empty()) return false;  // host-missing
      std::optional<std::string> host = parse_host(buffer_, !is_special());
      if (!host) return false;
      url_.host_ = std::move(host);
      buffer_.clear();
      state_ = State::PathStart;
      return true;
    }
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    buffer_.push_back(c);
    return true;
  }

  // WHATWG URL Standard, "port-state"
  bool port_state(char32_t c) {
    if (ascii::is_digit(c)) {
      buffer_.push_back(c);
      return true;
    }
    if (c == kEof || c == '/' || c == '?' || c == '#' || (is_special() && c == '\\')) {
      if (!buffer_.empty()) {
        std::uint32_t port = 0;
        for (char32_t digit : buffer_) {
          port = port * 10 + (digit - '0');
          // Tested after each digit, so the number is at most 655359 when it is refused and cannot
          // overflow.
          if (port > 0xFFFF) return false;  // port-out-of-range
        }
        const auto port16 = static_cast<std::uint16_t>(port);
        if (default_port(url_.scheme_) == port16) {
          url_.port_.reset();
        } else {
          url_.port_ = port16;
        }
        buffer_.clear();
      }
      state_ = State::PathStart;
      --pointer_;
      return true;
    }
    return false;  // port-invalid
  }

  // WHATWG URL Standard, "file-state"
  bool file_state(char32_t c) {
    url_.scheme_ = "file";
    url_.host_ = std::string();
    if (c == '/' || c == '\\') {
      state_ = State::FileSlash;
    } else if (base_ != nullptr && base_->scheme_ == "file") {
      url_.host_ = base_->host_;
      url_.path_segments_ = base_->path_segments_;
      url_.query_ = base_->query_;
      if (c == '?') {
        url_.query_ = std::string();
        state_ = State::Query;
      } else if (c == '#') {
        url_.fragment_ = std::string();
        state_ = State::Fragment;
      } else if (c != kEof) {
        url_.query_.reset();
        if (!starts_with_windows_drive_letter(from_pointer())) {
          shorten_path();
        } else {
          url_.path_segments_.clear();
        }
        state_ = State::Path;
        --pointer_;
      }
    } else {
      state_ = State::Path;
      --pointer_;
    }
    return true;
  }

  // WHATWG URL Standard, "file-slash-state"
  bool file_slash_state(char32_t c) {
    if (c == '/' || c == '\\') {
      state_ = State::FileHost;
      return true;
    }
    if (base_ != nullptr && base_->scheme_ == "file") {
      url_.host_ = base_->host_;
      if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_segments_.empty() &&
          is_normalized_windows_drive_letter(base_->path_segments_[0])) {
        url_.path_segments_.push_back(base_->path_segments_[0]);
      }
    }
    state_ = State::Path;
    --pointer_;
    return true;
  }

  // WHATWG URL Standard, "file-host-state"
  bool file_host_state(char32_t c) {
    if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
      --pointer_;
      if (is_windows_drive_letter(buffer_)) {
        // The buffer is kept: the path state takes it as the drive letter.
        state_ = State::Path;
      } else if (buffer_.empty()) {
        url_.host_ = std::string();
        state_ = State::PathStart;
      } else {
        std::optional<std::string> host = parse_host(buffer_, false);
        if (!host) return false;
        if (*host == "localhost") host = std::string();
        url_.host_ = std::move(host);
        buffer_.clear();
        state_ = State::PathStart;
      }
      return true;
    }
    buffer_.push_back(c);
    return true;
  }

  // WHATWG URL Standard, "path-start-state"
  bool path_start_state(char32_t c) {
    if (is_special()) {
      state_ = State::Path;
      if (c != '/' && c != '\\') --pointer_;
    } else if (c == '?') {
      url_.query_ = std::string();
      state_ = State::Query;
    } else if (c == '#') {
      url_.fragment_ = std::string();
      state_ = State::Fragment;
    } else if (c != kEof) {
      state_ = State::Path;
      if (c != '/') --pointer_;
    }
    return true;
  }

  // WHATWG URL Standard, "path-state"
  bool path_state(char32_t c) {
    const bool slash = c == '/' || (is_special() && c == '\\');
    if (c == kEof || slash || c == '?' || c == '#') {
      // The buffer holds percent-encoded, hence ASCII, text (or a drive letter
      // left by the file host state).
      std::string segment = to_utf8(buffer_);
      // When a dot segment is the last one, an empty segment is added to keep the trailing slash:
      // "/a/b/.." and "/a/." both give "/a/", while "/a/../b" gives "/b". Other segments are
      // stored even if empty, so "/a//b" has three.
      if (is_double_dot_segment(segment)) {
        shorten_path();
        if (!slash) url_.path_segments_.emplace_back();
      } else if (is_single_dot_segment(segment) && !slash) {
        url_.path_segments_.emplace_back();
      } else if (!is_single_dot_segment(segment)) {
        if (url_.scheme_ == "file" && url_.path_segments_.empty() &&
            is_windows_drive_letter(segment)) {
          // Rewrites "C|" as "C:", the form that shorten_path and file_slash_state recognise. This
          // is done for the first segment of a file path alone.
          segment[1] = ':';
        }
        url_.path_segments_.push_back(std::move(segment));
      }
      buffer_.clear();
      if (c == '?') {
        url_.query_ = std::string();
        state_ = State::Query;
      }
      if (c == '#') {
        url_.fragment_ = std::string();
        state_ = State::Fragment;
      }
      return true;
    }
    std::string encoded;
    utf8_percent_encode(encoded, c, EncodeSet::Path);
    // The encoder's output is ASCII, so widening a char gives the same code point. Encoding here,
    // before the segment ends, leaves dot segments and drive letters readable as they are.
    buffer_.append(encoded.begin(), encoded.end());
    return true;
  }

  // WHATWG URL Standard, "cannot-be-a-base-url-path-state"
  bool opaque_path_state(char32_t c) {
    if (c == '?') {
      url_.query_ = std::string();
      state_ = State::Query;
    } else if (c == '#') {
      url_.fragment_ = std::string();
      state_ = State::Fragment;
    } else if (c == ' ') {
      // A space right before the query or fragment would otherwise end the
      // opaque path once they are removed again.
      if (remaining_starts_with(U"?") || remaining_starts_with(U"#")) {
        *url_.opaque_path_ += "%20";
      } else {
        *url_.opaque_path_ += ' ';
      }
    } else if (c != kEof) {
      // This set leaves printable ASCII as written, so quotes and angle brackets stay in an opaque
      // path where an ordinary path would encode them.
      utf8_percent_encode(*url_.opaque_path_, c, EncodeSet::C0Control);
    }
    return true;
  }

  // WHATWG URL Standard, "query-state"
  bool query_state(char32_t c) {
    if (c == '#' || c == kEof) {
      // query_ has a value here because the states that switch to Query set it to an empty string
      // first. The two sets differ in the apostrophe: "it's" becomes "it%27s" in an http URL and
      // stays as it is where the scheme is not special.
      utf8_percent_encode(*url_.query_, buffer_,
                          is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
      buffer_.clear();
      if (c == '#') {
        url_.fragment_ = std::string();
        state_ = State::Fragment;
      }
      return true;
    }
    buffer_.push_back(c);
    return true;
  }

  // WHATWG URL Standard, "fragment-state"
  bool fragment_state(char32_t c) {
    // Appends to the empty string set where the fragment began. A further '#' is not in the set,
    // so "#a#b" has the fragment "a#b".
    if (c != kEof) utf8_percent_encode(*url_.fragment_, c, EncodeSet::Fragment);
    return true;
  }

  // Not owned; null when the input has to be a full URL by itself.
  const Url* base_;
  std::u32string input_;
  Url url_;
  State state_ = State::SchemeStart;
  // Text gathered for the current component, cleared once that is stored. file_host_state may
  // leave a drive letter in it for path_state.
  std::u32string buffer_;
  // Once set, an empty buffer at the end of the authority means that credentials stand without a
  // host.
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  std::ptrdiff_t pointer_ = 0;
};

// ---------------------------------------------------------------------------
// Url

std::optional<Url> Url::parse(std::string_view input, const Url* base) {
  return UrlParser::parse(input, base);
}

// The views returned here and below point into the Url and hold until it is changed or destroyed;
// the optional components are returned as copies.
std::string_view Url::scheme() const { return scheme_; }
std::string_view Url::username() const { return username_; }
std::string_view Url::password() const { return password_; }
std::optional<std::string> Url::host() const { return host_; }
std::optional<std::uint16_t> Url::port() const { return port_; }
std::optional<std::string> Url::query() const { return query_; }
std::optional<std::string> Url::fragment() const { return fragment_; }
bool Url::has_opaque_path() const { return opaque_path_.has_value(); }

// WHATWG URL Standard, "url-path-serializer"
std::string Url::path() const {
  if (opaque_path_) return *opaque_path_;
  // A slash goes before each segment, so no segments give an empty path and a single empty one
  // gives "/".
  std::string output;
  for (const std::string& segment : path_segments_) {
    output.push_back('/');
    output += segment;
  }
  return output;
}

// WHATWG URL Standard, "concept-url-serializer"
void Url::reserialize() {
  // href_ is a copy of what the components say, so this has to run after each change to them, as
  // the setters below do.
  std::string output = scheme_ + ":";
  if (host_) {
    output += "//";
    // WHATWG URL Standard, "include-credentials"
    if (!username_.empty() || !password_.empty()) {
      output += username_;
      if (!password_.empty()) output += ":" + password_;
      output.push_back('@');
    }
    output += *host_;
    if (port_) output += ":" + std::to_string(*port_);
  }
  // 3. Keeps a path starting with an empty segment from reading as a host.
  if (!host_ && !opaque_path_ && path_segments_.size() > 1 && path_segments_[0].empty()) {
    output += "/.";
  }
  output += path();
  if (query_) output += "?" + *query_;
  if (fragment_) output += "#" + *fragment_;
  href_ = std::move(output);
}

// WHATWG URL Standard, "concept-url-origin"
Origin Url::origin() const {
  if (scheme_ == "blob") {
    // A blob URL carries its creator's URL as its path.
    const std::optional<Url> path_url = Url::parse(path());
    if (path_url && (path_url->scheme_ == "http" || path_url->scheme_ == "https")) {
      // Goes one level deep at most, since an http or https URL does not come back to this branch.
      // A blob URL inside a blob URL gives an opaque origin.
      return path_url->origin();
    }
    return Origin{};
  }
  if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" ||
      scheme_ == "wss") {
    return Origin{false, scheme_, host_.value_or(std::string()), port_};
  }
  // file: and every other scheme have opaque origins.
  return Origin{};
}

// WHATWG URL Standard, "dom-url-protocol"
std::string Url::protocol() const { return scheme_ + ":"; }
// WHATWG URL Standard, "dom-url-host"
std::string Url::host_with_port() const {
  if (!host_) return std::string();
  if (!port_) return *host_;
  return *host_ + ":" + std::to_string(*port_);
}
// WHATWG URL Standard, "dom-url-hostname"
std::string Url::hostname() const { return host_.value_or(std::string()); }
// WHATWG URL Standard, "dom-url-port"
std::string Url::port_text() const { return port_ ? std::to_string(*port_) : std::string(); }
// WHATWG URL Standard, "dom-url-pathname"
std::string Url::pathname() const { return path(); }
// WHATWG URL Standard, "dom-url-search"
std::string Url::search() const {
  // An empty query gives the same as an absent one, although href_ keeps its '?'; query() tells
  // the two apart.
  return query_ && !query_->empty() ? "?" + *query_ : std::string();
}
// WHATWG URL Standard, "dom-url-hash"
std::string Url::hash() const {
  return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string();
}

namespace {
// What the basic URL parser does to a component given on its own: tabs and
// newlines are dropped, then each code point is percent-encoded.
std::string encode_component(std::string_view value, EncodeSet set) {
  std::string output;
  for (char32_t c : decode_input(value)) {
    // The sets passed in leave '%' alone, so "%20" in the value stays an escape, and a literal
    // percent sign before two hex digits has to come as "%25".
    if (!is_ascii_tab_or_newline(c)) utf8_percent_encode(output, c, set);
  }
  return output;
}

// WHATWG URL Standard, "cannot-have-a-username-password-port"
bool cannot_have_username_password_port(const std::optional<std::string>& host,
                                        std::string_view scheme) {
  // Credentials are written in front of the host, so a URL whose host is absent or empty has no
  // place for them.
  return !host || host->empty() || scheme == "file";
}
}  // namespace

// WHATWG URL Standard, "query-state", as the search setter drives it.
void Url::set_query(std::optional<std::string_view> query) {
  if (!query) {
    query_.reset();
  } else {
    query_ = encode_component(
        *query, is_special_scheme(scheme_) ? EncodeSet::SpecialQuery : EncodeSet::Query);
  }
  reserialize();
}

// WHATWG URL Standard, "fragment-state", as the hash setter drives it.
void Url::set_fragment(std::optional<std::string_view> fragment) {
  if (!fragment) {
    fragment_.reset();
  } else {
    fragment_ = encode_component(*fragment, EncodeSet::Fragment);
  }
  reserialize();
}

// WHATWG URL Standard, "set-the-username"
void Url::set_username(std::string_view username) {
  // The call then changes nothing and reports nothing; a caller who has to know must read the name
  // back.
  if (cannot_have_username_password_port(host_, scheme_)) return;
  username_.clear();
  // Unlike in encode_component, tabs and newlines are not dropped but encoded, a tab as "%09". ':'
  // and '@' become escapes too, so the name cannot run into the password or the host.
  utf8_percent_encode(username_, decode_input(username), EncodeSet::Userinfo);
  reserialize();
}

// WHATWG URL Standard, "set-the-password"
void Url::set_password(std::string_view password) {
  if (cannot_have_username_password_port(host_, scheme_)) return;
  password_.clear();
  utf8_percent_encode(password_, decode_input(password), EncodeSet::Userinfo);
  reserialize();
}

// ---------------------------------------------------------------------------
// Origin

// WHATWG HTML Standard, "ascii-serialisation-of-an-origin"
std::string Origin::serialize() const {
  if (opaque) return "null";
  std::string result = scheme + "://" + host;
  if (port) result += ":" + std::to_string(*port);
  return result;
}

bool operator==(const Origin& a, const Origin& b) {
  // An opaque origin equals nothing, not even its own copy, so one cannot be found again by
  // comparison.
  if (a.opaque || b.opaque) return false;
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// ---------------------------------------------------------------------------
// application/x-www-form-urlencoded: WHATWG URL Standard, "application"/x-www-form-urlencoded

// WHATWG URL Standard, "concept-urlencoded-parser"
FormPairs parse_form_urlencoded(std::string_view input) {
  FormPairs output;
  auto decode = [](std::string_view bytes) {
    std::string replaced(bytes);
    // Done before decoding so that an escaped plus survives: "a+b%2Bc" gives "a b+c".
    std::replace(replaced.begin(), replaced.end(), '+', ' ');
    return to_utf8(utf8_decode_without_bom(percent_decode(replaced)));
  };
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('&', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view bytes = input.substr(start, end - start);
    // After the last piece this passes the size and ends the loop, for empty input as well.
    start = end + 1;
    if (bytes.empty()) continue;
    const std::size_t equals = bytes.find('=');
    // Without an '=' the position is npos and substr takes the whole piece as the name. The first
    // '=' splits, so "a=b=c" has the value "b=c", and "a=1&&b" gives two pairs, the second with an
    // empty value.
    const std::string_view name = bytes.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : bytes.substr(equals + 1);
    output.emplace_back(decode(name), decode(value));
  }
  return output;
}

// WHATWG URL Standard, "concept-urlencoded-serializer"
std::string serialize_form_urlencoded(std::span<const std::pair<std::string, std::string>> pairs) {
  std::string output;
  for (const auto& [name, value] : pairs) {
    // A pair writes at least its '=', so the separator is right even after a pair whose name and
    // value are both empty.
    if (!output.empty()) output.push_back('&');
    utf8_percent_encode(output, decode_input(name), EncodeSet::FormUrlencoded, true);
    output.push_back('=');
    utf8_percent_encode(output, decode_input(value), EncodeSet::FormUrlencoded, true);
  }
  return output;
}

// Encodes as serialize_form_urlencoded does, but reads the views one code point at a time and
// writes straight into the SecretText, so the unencoded values pass through no std::string or
// std::u32string on the way. "a b&c" becomes "a+b%26c".
SecretText serialize_form_urlencoded_secret(std::span<const std::pair<std::string_view, std::string_view>> pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  SecretText output;
  auto append_encoded = [&](std::string_view text) {
    while (!text.empty()) {
      const Utf8Scalar scalar = decode_utf8_step(text);
      // Malformed input is encoded as the replacement character, as decoding it would give.
      const std::string_view bytes = scalar.valid ? text.substr(0, scalar.length) : kReplacement;
      // Moves the view alone; `bytes` still points at the code point in the caller's text.
      text.remove_prefix(scalar.length);
      if (scalar.value == ' ') {
        output.push_back('+');
      } else if (scalar.value < 0x80 && !in_encode_set(scalar.value, EncodeSet::FormUrlencoded)) {
        output.push_back(static_cast<char>(scalar.value));
      } else {
        for (char byte : bytes) {
          const auto b = static_cast<unsigned char>(byte);
          const char escape[] = {'%', kHex[b >> 4], kHex[b & 0x0F]};
          // The array has no terminating NUL, so its length is given explicitly.
          output.append(std::string_view(escape, sizeof escape));
        }
      }
    }
  };
  for (const auto& [name, value] : pairs) {
    if (!output.empty()) output.push_back('&');
    append_encoded(name);
    output.push_back('=');
    append_encoded(value);
  }
  return output;
}

}  // namespace quorvane_downloader::platform
