#include "platform/encoding.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/ascii.h"
#include "platform/invariant.h"
#include "platform/utf8.h"

namespace quorvane_downloader::platform::encoding {

namespace {

struct LabelEntry {
  std::string_view label;
  std::string_view name;
};

#include "platform/encoding_tables.inc"

constexpr char32_t kReplacementCharacter = 0xFFFD;

enum class Decoder {
  Utf8,
  Utf16Be,
  Utf16Le,
  Replacement,
  UserDefined,
  // Bytes 0x00-0x7F are ASCII in every legacy single-byte encoding; the high half
  // comes from a table, either one generated from the standard's index or one
  // probed from ICU once.
  SingleByte,
  // Stateful and multi-byte encodings are left to ICU's converters.
  Icu,
};

struct EncodingInfo {
  std::string_view name;
  Decoder decoder;
  const char16_t* index;  // SingleByte with a generated table, else null
  const char* icu_name;   // the ICU converter, where ICU serves the encoding
};

// Every encoding of the WHATWG Encoding Standard's "names-and-labels" table. ICU converter
// names are chosen for the mapping the standard describes: its GBK decoder is the
// gb18030 decoder, Big5 includes HKSCS, Shift_JIS is Windows-31J and EUC-KR is the
// Windows code page 949.
constexpr EncodingInfo kEncodings[] = {
    {"UTF-8", Decoder::Utf8, nullptr, nullptr},
    {"IBM866", Decoder::SingleByte, nullptr, "IBM866"},
    {"ISO-8859-2", Decoder::SingleByte, kIso8859_2, nullptr},
    {"ISO-8859-3", Decoder::SingleByte, nullptr, "ISO-8859-3"},
    {"ISO-8859-4", Decoder::SingleByte, nullptr, "ISO-8859-4"},
    {"ISO-8859-5", Decoder::SingleByte, nullptr, "ISO-8859-5"},
    {"ISO-8859-6", Decoder::SingleByte, nullptr, "ISO-8859-6"},
    {"ISO-8859-7", Decoder::SingleByte, nullptr, "ISO-8859-7"},
    {"ISO-8859-8", Decoder::SingleByte, nullptr, "ISO-8859-8"},
    {"ISO-8859-8-I", Decoder::SingleByte, nullptr, "ISO-8859-8"},
    {"ISO-8859-10", Decoder::SingleByte, nullptr, "ISO-8859-10"},
    {"ISO-8859-13", Decoder::SingleByte, nullptr, "ISO-8859-13"},
    {"ISO-8859-14", Decoder::SingleByte, nullptr, "ISO-8859-14"},
    {"ISO-8859-15", Decoder::SingleByte, kIso8859_15, nullptr},
    {"ISO-8859-16", Decoder::SingleByte, kIso8859_16, nullptr},
    {"KOI8-R", Decoder::SingleByte, nullptr, "KOI8-R"},
    {"KOI8-U", Decoder::SingleByte, nullptr, "KOI8-U"},
    {"macintosh", Decoder::SingleByte, nullptr, "macintosh"},
    {"windows-874", Decoder::SingleByte, nullptr, "windows-874-2000"},
    {"windows-1250", Decoder::SingleByte, nullptr, "windows-1250"},
    {"windows-1251", Decoder::SingleByte, nullptr, "windows-1251"},
    {"windows-1252", Decoder::SingleByte, kWindows1252, nullptr},
    {"windows-1253", Decoder::SingleByte, nullptr, "windows-1253"},
    {"windows-1254", Decoder::SingleByte, nullptr, "windows-1254"},
    {"windows-1255", Decoder::SingleByte, nullptr, "windows-1255"},
    {"windows-1256", Decoder::SingleByte, nullptr, "windows-1256"},
    {"windows-1257", Decoder::SingleByte, nullptr, "windows-1257"},
    {"windows-1258", Decoder::SingleByte, nullptr, "windows-1258"},
    {"x-mac-cyrillic", Decoder::SingleByte, nullptr, "x-mac-cyrillic"},
    {"GBK", Decoder::Icu, nullptr, "gb18030"},
    {"gb18030", Decoder::Icu, nullptr, "gb18030"},
    {"Big5", Decoder::Icu, nullptr, "Big5-HKSCS"},
    {"EUC-JP", Decoder::Icu, nullptr, "EUC-JP"},
    {"ISO-2022-JP", Decoder::Icu, nullptr, "ISO-2022-JP"},
    {"Shift_JIS", Decoder::Icu, nullptr, "windows-31j"},
    {"EUC-KR", Decoder::Icu, nullptr, "windows-949"},
    {"replacement", Decoder::Replacement, nullptr, nullptr},
    {"UTF-16BE", Decoder::Utf16Be, nullptr, nullptr},
    {"UTF-16LE", Decoder::Utf16Le, nullptr, nullptr},
    {"x-user-defined", Decoder::UserDefined, nullptr, nullptr},
};
constexpr std::size_t kEncodingCount = std::size(kEncodings);

constexpr bool labels_sorted() {
  for (std::size_t i = 1; i < std::size(kLabels); ++i) {
    if (!(kLabels[i - 1].label < kLabels[i].label)) return false;
  }
  return true;
}
static_assert(labels_sorted(), "the label table is searched by bisection");

constexpr bool every_label_has_a_decoder() {
  for (const auto& entry : kLabels) {
    bool found = false;
    for (const auto& encoding : kEncodings) found = found || encoding.name == entry.name;
    if (!found) return false;
  }
  return true;
}
static_assert(every_label_has_a_decoder());

std::size_t encoding_index(std::string_view name) {
  for (std::size_t i = 0; i < kEncodingCount; ++i) {
    if (kEncodings[i].name == name) return i;
  }
  panic("decode is given a name from encoding_for_label");
}

// WHATWG Encoding Standard, "utf-8-decoder"
// A well-formed sequence is copied as it stands. A malformed one becomes one U+FFFD for
// its maximal subpart (the lead byte and the continuation bytes that were still
// acceptable), and the byte that broke it is looked at again as a new start.
void decode_utf8(std::string_view in, std::string& out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t size = in.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      std::size_t end = i + 1;
      while (end < size && bytes[end] < 0x80) ++end;
      out.append(in.data() + i, end - i);
      i = end;
      continue;
    }
    const Utf8Scalar next = decode_utf8_step(in.substr(i));
    if (next.valid) {
      out.append(in.data() + i, next.length);
    } else {
      append_utf8(out, kReplacementCharacter);
    }
    i += next.length;
  }
}

// WHATWG Encoding Standard, "shared-utf-16-decoder"
void decode_utf16(std::string_view in, bool big_endian, std::string& out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t units = in.size() / 2;
  std::optional<char16_t> lead_surrogate;
  for (std::size_t u = 0; u < units; ++u) {
    const unsigned char first = bytes[2 * u];
    const unsigned char second = bytes[2 * u + 1];
    const char16_t code_unit =
        big_endian ? static_cast<char16_t>((first << 8) | second) : static_cast<char16_t>((second << 8) | first);
    if (lead_surrogate) {
      const char16_t lead = *lead_surrogate;
      lead_surrogate.reset();
      if (code_unit >= 0xDC00 && code_unit <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(lead) - 0xD800) << 10) + (code_unit - 0xDC00));
        continue;
      }
      // The standard puts the code unit back in front of the stream: it is
      // looked at again below after the error for the lone lead surrogate.
      append_utf8(out, kReplacementCharacter);
    }
    if (code_unit >= 0xD800 && code_unit <= 0xDBFF) {
      lead_surrogate = code_unit;
    } else if (code_unit >= 0xDC00 && code_unit <= 0xDFFF) {
      append_utf8(out, kReplacementCharacter);
    } else {
      append_utf8(out, code_unit);
    }
  }
  // A trailing odd byte, a lead surrogate at the end, or both: one error at end of stream.
  if (lead_surrogate || in.size() % 2 != 0) append_utf8(out, kReplacementCharacter);
}

// WHATWG Encoding Standard, "x-user-defined-decoder"
void decode_user_defined(std::string_view in, std::string& out) {
  for (const char c : in) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      append_utf8(out, 0xF780 + (byte - 0x80));
    }
  }
}

// WHATWG Encoding Standard, "single-byte-decoder"
// ASCII runs are copied whole; a high byte becomes its code point's UTF-8 bytes,
// prepared once per call.
void decode_single_byte(std::string_view in, const char16_t* high_half, std::string& out) {
  struct Utf8Sequence {
    char bytes[3];
    unsigned char length;
  };
  std::array<Utf8Sequence, 128> sequences;
  for (std::size_t i = 0; i < sequences.size(); ++i) {
    std::string encoded;
    append_utf8(encoded, high_half[i]);
    sequences[i].length = static_cast<unsigned char>(encoded.size());
    std::copy(encoded.begin(), encoded.end(), sequences[i].bytes);
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t size = in.size();
  std::size_t i = 0;
  while (i < size) {
    std::size_t end = i;
    while (end < size && bytes[end] < 0x80) ++end;
    out.append(in.data() + i, end - i);
    for (i = end; i < size && bytes[i] >= 0x80; ++i) {
      const Utf8Sequence& sequence = sequences[bytes[i] - 0x80];
      out.append(sequence.bytes, sequence.length);
    }
  }
}

// ICU's own substitution writes U+001A for some illegal single bytes; the standard
// wants U+FFFD for every error.
void write_replacement_character(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                                 UConverterCallbackReason reason, UErrorCode* error) {
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
  static constexpr UChar replacement = 0xFFFD;
  *error = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, error);
}

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

Converter open_converter(const char* icu_name) {
  UErrorCode error = U_ZERO_ERROR;
  Converter converter(ucnv_open(icu_name, &error));
  invariant(U_SUCCESS(error) && converter != nullptr, "ICU data holds every legacy converter");
  error = U_ZERO_ERROR;
  ucnv_setToUCallBack(converter.get(), write_replacement_character, nullptr, nullptr, nullptr, &error);
  invariant(U_SUCCESS(error), "ICU accepts a to-Unicode callback");
  return converter;
}

void append_utf16_as_utf8(const UChar* units, std::size_t count, std::optional<char16_t>& pending_lead,
                          std::string& out) {
  for (std::size_t i = 0; i < count; ++i) {
    const char16_t unit = units[i];
    if (pending_lead) {
      const char16_t lead = *pending_lead;
      pending_lead.reset();
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(lead) - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      append_utf8(out, kReplacementCharacter);
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      pending_lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      append_utf8(out, kReplacementCharacter);
    } else {
      append_utf8(out, unit);
    }
  }
}

void decode_with_icu(std::string_view in, const char* icu_name, std::string& out) {
  Converter converter = open_converter(icu_name);
  std::array<UChar, 4096> buffer;
  const char* source = in.data();
  const char* const source_end = in.data() + in.size();
  std::optional<char16_t> pending_lead;  // a surrogate pair may straddle two buffers
  for (;;) {
    UChar* target = buffer.data();
    UErrorCode error = U_ZERO_ERROR;
    ucnv_toUnicode(converter.get(), &target, buffer.data() + buffer.size(), &source, source_end, nullptr,
                   /*flush=*/true, &error);
    append_utf16_as_utf8(buffer.data(), static_cast<std::size_t>(target - buffer.data()), pending_lead, out);
    if (error == U_BUFFER_OVERFLOW_ERROR) continue;
    invariant(U_SUCCESS(error), "the replacing callback leaves no conversion error");
    break;
  }
  if (pending_lead) append_utf8(out, kReplacementCharacter);
}

// The high half of a legacy single-byte encoding that ICU serves, probed once per
// encoding so that decoding is a table lookup.
const char16_t* probed_high_half(std::size_t encoding) {
  static std::array<std::once_flag, kEncodingCount> once;
  static std::array<std::array<char16_t, 128>, kEncodingCount> tables;
  std::call_once(once[encoding], [encoding] {
    Converter converter = open_converter(kEncodings[encoding].icu_name);
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
      const char in = static_cast<char>(byte);
      std::array<UChar, 4> units{};
      UErrorCode error = U_ZERO_ERROR;
      ucnv_resetToUnicode(converter.get());
      const int32_t count = ucnv_toUChars(converter.get(), units.data(), units.size(), &in, 1, &error);
      const bool one_character = U_SUCCESS(error) && count == 1 && (units[0] < 0xD800 || units[0] > 0xDFFF);
      tables[encoding][byte - 0x80] = one_character ? units[0] : static_cast<char16_t>(kReplacementCharacter);
    }
  });
  return tables[encoding].data();
}

// The longest label of the standard has 19 characters; anything longer is unknown.
constexpr std::size_t kLongestLabel = 32;

}  // namespace

// WHATWG Encoding Standard, "concept-encoding-get"
std::optional<std::string_view> encoding_for_label(std::string_view label) {
  label = ascii::trim(label, ascii::kWhitespace);
  if (label.size() > kLongestLabel) return std::nullopt;
  const std::string folded = ascii::lowercase(label);
  const auto* found = std::lower_bound(std::begin(kLabels), std::end(kLabels), folded,
                                       [](const LabelEntry& entry, const std::string& key) { return entry.label < key; });
  if (found == std::end(kLabels) || found->label != folded) return std::nullopt;
  return found->name;
}

// WHATWG Encoding Standard, "decode"
std::string decode(std::string_view bytes, std::string_view encoding_name) {
  std::size_t encoding = encoding_index(encoding_name);
  // WHATWG Encoding Standard, "bom-sniff"
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    encoding = encoding_index("UTF-8");
    bytes.remove_prefix(3);
  } else if (bytes.starts_with("\xFE\xFF")) {
    encoding = encoding_index("UTF-16BE");
    bytes.remove_prefix(2);
  } else if (bytes.starts_with("\xFF\xFE")) {
    encoding = encoding_index("UTF-16LE");
    bytes.remove_prefix(2);
  }

  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  const EncodingInfo& info = kEncodings[encoding];
  switch (info.decoder) {
    case Decoder::Utf8:
      decode_utf8(bytes, out);
      break;
    case Decoder::Utf16Be:
      decode_utf16(bytes, /*big_endian=*/true, out);
      break;
    case Decoder::Utf16Le:
      decode_utf16(bytes, /*big_endian=*/false, out);
      break;
    case Decoder::Replacement:
      // WHATWG Encoding Standard, "replacement-decoder": these labels name
      // encodings that could smuggle ASCII past a reader; their content is never shown.
      if (!bytes.empty()) append_utf8(out, kReplacementCharacter);
      break;
    case Decoder::UserDefined:
      decode_user_defined(bytes, out);
      break;
    case Decoder::SingleByte:
      decode_single_byte(bytes, info.index != nullptr ? info.index : probed_high_half(encoding), out);
      break;
    case Decoder::Icu:
      decode_with_icu(bytes, info.icu_name, out);
      break;
  }
  return out;
}

}  // namespace quorvane_downloader::platform::encoding
