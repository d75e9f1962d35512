// Encoding label lookup and decoding. The first line is a label; when it names
// no encoding, the first byte of the rest picks one. Decoding never fails and
// always gives well-formed UTF-8.

#include <array>

#include "fuzz_check.h"
#include "platform/encoding.h"

namespace encoding = quorvane_downloader::platform::encoding;
using quorvane_downloader::fuzz::check;

namespace {

// The selector byte is reduced modulo the size of this table, so adding, removing or reordering
// names changes which encoding a saved input exercises.
constexpr std::array<std::string_view, 40> kEncodingNames = {
    "UTF-8",        "IBM866",       "ISO-8859-2",   "ISO-8859-3",     "ISO-8859-4",  "ISO-8859-5",  "ISO-8859-6",
    "ISO-8859-7",   "ISO-8859-8",   "ISO-8859-8-I", "ISO-8859-10",    "ISO-8859-13", "ISO-8859-14", "ISO-8859-15",
    "ISO-8859-16",  "KOI8-R",       "KOI8-U",       "macintosh",      "windows-874", "windows-1250", "windows-1251",
    "windows-1252", "windows-1253", "windows-1254", "windows-1255",   "windows-1256", "windows-1257", "windows-1258",
    "x-mac-cyrillic", "GBK",        "gb18030",      "Big5",           "EUC-JP",      "ISO-2022-JP", "Shift_JIS",
    "EUC-KR",       "replacement",  "UTF-16BE",     "UTF-16LE",       "x-user-defined"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [label, bytes] = quorvane_downloader::fuzz::split_first_line(quorvane_downloader::fuzz::as_text(data, size));
  std::optional<std::string_view> name = encoding::encoding_for_label(label);
  if (name) {
    // The label may be an alias, so the name it resolved to is looked up again and must give
    // itself.
    check(encoding::encoding_for_label(*name) == name, "an encoding's name is a label of itself");
  } else if (!bytes.empty()) {
    // For the byte 'A', 65 % 40 is 25, which picks windows-1256. The cast keeps bytes above 0x7F
    // from turning negative where char is signed.
    name = encoding::encoding_for_label(kEncodingNames[static_cast<unsigned char>(bytes.front()) % kEncodingNames.size()]);
    // The selector byte is used up here and is not decoded as part of the text.
    bytes.remove_prefix(1);
  }
  // With an unknown label and nothing after it, no encoding could be picked.
  if (!name) return 0;
  const std::string decoded = encoding::decode(bytes, *name);
  check(quorvane_downloader::fuzz::is_valid_utf8(decoded), "decoding gives well-formed UTF-8");
  return 0;
}
