#include "platform/html_characters.h"

#include <cstring>

#include "platform/ascii.h"
#include "platform/utf8.h"

namespace quorvane_downloader::platform::html {

namespace {

// A block of plane 16's private-use area: no page has a use for it, and gumbo
// neither replaces nor case-folds its code points anywhere (tag and attribute
// names included). Its last code point escapes a genuine character of the block.
constexpr char32_t kMaxScalar = 0x10FFFF;
constexpr char32_t kBlockStart = 0x10F800;
constexpr char32_t kBlockEnd = 0x10F8FF;
constexpr char32_t kEscape = kBlockEnd;
// Offsets inside the block: controls keep their own value, then the 32
// noncharacters U+FDD0-U+FDEF, then the last two code points of each of the 17 planes.
constexpr char32_t kArabicNoncharactersOffset = 0xA0;
constexpr char32_t kArabicNoncharactersStart = 0xFDD0;
constexpr char32_t kArabicNoncharactersEnd = 0xFDEF;
constexpr char32_t kPlaneNoncharactersOffset = 0xC0;
constexpr char32_t kPlanes = 17;
// The UTF-8 form of every code point of the block starts with these two bytes.
constexpr unsigned char kBlockLead = 0xF4;
constexpr unsigned char kBlockSecond = 0x8F;

bool is_plane_noncharacter(char32_t c) { return (c & 0xFFFE) == 0xFFFE && c <= 0x10FFFF; }

// The characters gumbo would replace: controls other than NUL and the white space
// the tokenizer knows, and noncharacters.
bool is_replaced_by_parser(char32_t c) {
  return (c >= 0x01 && c <= 0x08) || c == 0x0B || (c >= 0x0E && c <= 0x1F) || (c >= 0x7F && c <= 0x9F) ||
         (c >= kArabicNoncharactersStart && c <= kArabicNoncharactersEnd) || is_plane_noncharacter(c);
}

bool is_in_block(char32_t c) { return c >= kBlockStart && c <= kBlockEnd; }

char32_t shielded(char32_t c) {
  if (c <= 0x9F) return kBlockStart + c;
  if (c <= kArabicNoncharactersEnd) return kBlockStart + kArabicNoncharactersOffset + (c - kArabicNoncharactersStart);
  return kBlockStart + kPlaneNoncharactersOffset + 2 * (c >> 16) + (c & 1);
}

std::optional<char32_t> unshielded(char32_t c) {
  const char32_t offset = c - kBlockStart;
  if (offset < kArabicNoncharactersOffset) {
    if (is_replaced_by_parser(offset)) return offset;
    return std::nullopt;
  }
  if (offset < kPlaneNoncharactersOffset) return kArabicNoncharactersStart + (offset - kArabicNoncharactersOffset);
  const char32_t index = offset - kPlaneNoncharactersOffset;
  if (index < 2 * kPlanes) return ((index / 2) << 16) | 0xFFFE | (index & 1);
  return std::nullopt;
}

bool ascii_needs_shield(unsigned char byte) { return byte < 0x80 && is_replaced_by_parser(byte); }

// Whether a numeric character reference anywhere in the text resolves into the
// block, or names a number beyond U+10FFFF. The standard resolves the latter to
// U+FFFD, but gumbo adds its digits up in a machine integer that can overflow into
// another character or into bytes that are not UTF-8 at all. Whether it stands in
// text, an attribute or a script does not matter: the parser cannot be trusted
// with it wherever it stands.
bool references_unrepresentable(std::string_view text) {
  for (std::size_t at = text.find("&#"); at != std::string_view::npos; at = text.find("&#", at + 1)) {
    std::size_t i = at + 2;
    const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
    if (hex) ++i;
    char32_t value = 0;
    bool digits = false;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      unsigned digit;
      if (ascii::is_digit(static_cast<unsigned char>(c))) {
        digit = static_cast<unsigned>(c - '0');
      } else if (hex && ascii::is_hex_digit(static_cast<unsigned char>(c))) {
        digit = static_cast<unsigned>(ascii::to_lower(c) - 'a' + 10);
      } else {
        break;
      }
      digits = true;
      // Saturating keeps a number beyond U+10FFFF beyond it.
      value = value > kMaxScalar ? value : value * (hex ? 16 : 10) + digit;
    }
    if (digits && (is_in_block(value) || value > kMaxScalar)) return true;
  }
  return false;
}

}  // namespace

ShieldedText shield_characters(std::string_view utf8) {
  if (references_unrepresentable(utf8)) return {Shielding::Unrepresentable, {}};
  std::string out;
  bool changed = false;
  std::size_t copied = 0;  // bytes of `utf8` already in `out`
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    if (byte < 0x80 && !ascii_needs_shield(byte)) {
      ++i;
      continue;
    }
    const Utf8Scalar scalar = byte < 0x80 ? Utf8Scalar{byte, 1, true} : decode_utf8_step(utf8.substr(i));
    const bool replaced = scalar.valid && is_replaced_by_parser(scalar.value);
    const bool reserved = scalar.valid && is_in_block(scalar.value);
    if (replaced || reserved || !scalar.valid) {
      if (!changed) out.reserve(utf8.size() + utf8.size() / 8);
      changed = true;
      out.append(utf8, copied, i - copied);
      if (!scalar.valid) {
        // Decoded pages are well-formed. Other text gets U+FFFD per malformed
        // sequence as a decoder gives it: gumbo's own replacement can swallow the
        // byte after a malformed one, a "<" included, and read markup differently.
        append_utf8(out, kReplacementScalar);
      } else if (reserved) {
        append_utf8(out, kEscape);
        append_utf8(out, scalar.value);
      } else {
        append_utf8(out, shielded(scalar.value));
      }
      copied = i + scalar.length;
    }
    i += scalar.length;
  }
  if (!changed) return {Shielding::Unchanged, {}};
  out.append(utf8, copied);
  return {Shielding::Shielded, std::move(out)};
}

std::size_t unshield_characters(char* text, std::size_t length) {
  auto* bytes = reinterpret_cast<unsigned char*>(text);
  auto* lead = static_cast<unsigned char*>(std::memchr(bytes, kBlockLead, length));
  if (lead == nullptr) return length;
  std::size_t read = static_cast<std::size_t>(lead - bytes);
  std::size_t write = read;
  std::string scratch;
  const auto view = [&](std::size_t from) { return std::string_view(text + from, length - from); };
  while (read < length) {
    const bool maybe_block = bytes[read] == kBlockLead && read + 1 < length && bytes[read + 1] == kBlockSecond;
    const Utf8Scalar scalar = maybe_block ? decode_utf8_step(view(read)) : Utf8Scalar{0, 1, false};
    if (!scalar.valid || !is_in_block(scalar.value)) {
      bytes[write++] = bytes[read++];
      continue;
    }
    if (scalar.value == kEscape && read + scalar.length < length) {
      const Utf8Scalar escaped = decode_utf8_step(view(read + scalar.length));
      std::memmove(text + write, text + read + scalar.length, escaped.length);
      write += escaped.length;
      read += scalar.length + escaped.length;
      continue;
    }
    const auto original = unshielded(scalar.value);
    if (!original) {
      bytes[write++] = bytes[read++];
      continue;
    }
    scratch.clear();
    append_utf8(scratch, *original);
    std::memcpy(text + write, scratch.data(), scratch.size());
    write += scratch.size();
    read += scalar.length;
  }
  return write;
}

}  // namespace quorvane_downloader::platform::html
