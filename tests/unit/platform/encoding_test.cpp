/*
 * Checks the two steps from a declared charset to UTF-8 text: encoding_for_label turns a label
 * into an encoding name, and decode turns bytes plus that name into UTF-8. Label and single-byte
 * tests take their expectations from the conformance data files, the others from literal byte
 * strings. Since decode takes the name and not the label, tests that begin with a label resolve it
 * first. Malformed input is expected to yield replacement characters in the output, and the exact
 * number of them is part of the contract.
 */
#include "platform/encoding.h"
#include "files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace quorvane_downloader::platform::encoding {
namespace {

// A file of the conformance data, which must be there.
std::string read_file(const std::string& path) {
  // An ASSERT_ macro cannot be used in a function that returns a value, so a missing file is
  // recorded as a failure with its path and the read still follows.
  EXPECT_TRUE(std::filesystem::exists(path)) << path;
  return testing::read_file(path);
}

const std::string kDataDir = std::string(QVX_TEST_DATA_DIR) + "/encoding/";

// Builds expected values without the decoder under test. U+20AC takes the three-byte branch:
// 0x20AC >> 12 is 2, giving E2; the middle six bits are 2, giving 82; the low six bits are 0x2C,
// giving AC. Surrogates are not filtered out, so callers pass real characters only.
std::string utf8(char32_t code_point) {
  std::string out;
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
  return out;
}

// U+FFFD, the replacement character, as UTF-8.
const std::string kFffd = "\xEF\xBF\xBD";

// Reads and parses the file afresh on each call; malformed JSON throws and so fails the test that
// asked for it.
nlohmann::json encodings_json() { return nlohmann::json::parse(read_file(kDataDir + "encodings.json")); }

TEST(EncodingLabels, EveryLabelOfTheStandardNamesItsEncoding) {
  int labels = 0;
  for (const auto& group : encodings_json()) {
    for (const auto& encoding : group["encodings"]) {
      const auto name = encoding["name"].get<std::string>();
      for (const auto& label_json : encoding["labels"]) {
        const auto label = label_json.get<std::string>();
        ++labels;
        EXPECT_EQ(encoding_for_label(label), std::optional<std::string_view>(name)) << label;
      }
    }
  }
  // Without a fixed total, an empty or shortened data file would let the loops above pass with few
  // checks or none.
  EXPECT_EQ(labels, 228) << "the data file is the full label list";
}

TEST(EncodingLabels, TrimsAsciiWhitespaceAndFoldsAsciiCase) {
  struct Case {
    std::string label;
    std::optional<std::string_view> expected;
  };
  const std::vector<Case> cases = {
      {" \t\n\f\rISO-8859-1 \r\n", "windows-1252"},
      {"Latin1", "windows-1252"},
      {"UTF8", "UTF-8"},
      {"unicode-1-1-UTF-8", "UTF-8"},
      {"ISO-2022-KR", "replacement"},
      {"X-User-Defined", "x-user-defined"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"utf-9", std::nullopt},
      {"utf-8 x", std::nullopt},
      {"\vutf-8", std::nullopt},          // vertical tab is not ASCII whitespace here
      {"\xC2\xA0utf-8", std::nullopt},    // nor is a no-break space
      {"UTF\xE2\x80\x90" "8", std::nullopt},  // a Unicode hyphen is no hyphen-minus
      {"\xC4\xB1so-8859-1", std::nullopt},  // dotless i: no Unicode case folding
      {std::string("utf-8\0", 6), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoding_for_label(c.label), c.expected) << c.label;
  }
}

TEST(EncodingDecode, EveryEncodingDecodesAscii) {
  // Also proves that ICU has a converter for every encoding ICU serves.
  for (const auto& group : encodings_json()) {
    for (const auto& encoding : group["encodings"]) {
      const auto name = encoding["name"].get<std::string>();
      // This encoding yields one replacement character for any non-empty input, so ASCII does not
      // survive it; SpecialDecoders covers it.
      if (name == "replacement") continue;
      const bool utf16 = name == "UTF-16BE" || name == "UTF-16LE";
      // UTF-16 needs two bytes for each letter, and the length 4 keeps the NUL bytes that would
      // otherwise end the literal.
      const std::string input = utf16 ? (name == "UTF-16BE" ? std::string("\0H\0i", 4) : std::string("H\0i\0", 4))
                                      : std::string("Hi <p>&amp;</p>");
      EXPECT_EQ(decode(input, name), utf16 ? "Hi" : "Hi <p>&amp;</p>") << name;
    }
  }
}

// The high half of the single-byte encodings the portal is likely to declare, byte
// for byte against the standard's index.
TEST(EncodingDecode, SingleByteEncodingsFollowTheIndex) {
  for (const std::string name : {"windows-1252", "ISO-8859-2", "ISO-8859-15"}) {
    std::string lower = name;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::istringstream index(read_file(kDataDir + "index-" + lower + ".txt"));
    std::string line;
    int entries = 0;
    while (std::getline(index, line)) {
      if (line.empty() || line[0] == '#') continue;
      const auto tab = line.find('\t');
      // The index counts from 0 for byte 0x80, so pointer 0 stands for 0x80 and pointer 127 for
      // 0xFF. In the windows-1252 index pointer 0 maps to 0x20AC, and byte 0x80 must therefore
      // decode to the euro sign.
      const int pointer = std::stoi(line.substr(0, tab));
      // Base 16 lets stoul accept the 0x prefix, and it stops at the first character after the
      // number, so the rest of the line needs no cutting.
      const auto code_point = static_cast<char32_t>(std::stoul(line.substr(tab + 1), nullptr, 16));
      const std::string byte(1, static_cast<char>(0x80 + pointer));
      EXPECT_EQ(decode(byte, name), utf8(code_point)) << name << " byte 0x" << std::hex << 0x80 + pointer;
      ++entries;
    }
    // All 128 high bytes must be listed; an index that was cut short would otherwise go unnoticed.
    EXPECT_EQ(entries, 128) << name;
  }
}

TEST(EncodingDecode, LatinOneLabelsDecodeAsWindows1252) {
  // The name comes from the label lookup rather than being written out, so this covers lookup and
  // decoder together.
  const auto name = encoding_for_label("iso-8859-1");
  ASSERT_TRUE(name);
  // 0x80 and 0x9F are printable in windows-1252; 0x81 has no character and stays a C1 control.
  EXPECT_EQ(decode("\x80 \x81 \x9F M\xFC" "ller", *name), "\xE2\x82\xAC \xC2\x81 \xC5\xB8 M\xC3\xBC" "ller");
}

TEST(EncodingDecode, MalformedUtf8BecomesReplacementCharacters) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string expected;
  };
  // The number of replacement characters depends on where a sequence first becomes impossible.
  // After E0 the second byte must be at least A0, so in E0 80 AF the lead byte is an error alone,
  // and 80 and AF are then one stray byte each: three in all. F0 needs at least 90, ED at most 9F
  // and F4 at most 8F, which explains the counts for the other overlong, surrogate and too-large
  // cases.
  const std::vector<Case> cases = {
      {"valid up to four bytes", "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation byte", "a\x80" "b", "a" + kFffd + "b"},
      {"bytes never used", "\xC0\xC1\xF5\xFF", kFffd + kFffd + kFffd + kFffd},
      {"overlong two bytes", "\xC0\xAF", kFffd + kFffd},
      {"overlong three bytes", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
      {"overlong four bytes", "\xF0\x80\x80\xAF", kFffd + kFffd + kFffd + kFffd},
      {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      // A truncated sequence is one error for its maximal subpart; the byte that
      // broke it starts afresh.
      {"truncated three bytes then ASCII", "\xE2\x82" "A", kFffd + "A"},
      {"truncated four bytes then a valid sequence", "\xF0\x9F\x98\xC3\xA4", kFffd + "\xC3\xA4"},
      {"truncated at the end", "ok\xF0\x9F\x98", "ok" + kFffd},
      {"lead byte after lead byte", "\xE2\xE2\x82\xAC", kFffd + "\xE2\x82\xAC"},
      {"NUL is kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.bytes, "UTF-8"), c.expected) << c.what;
  }
}

TEST(EncodingDecode, MalformedUtf16BecomesReplacementCharacters) {
  struct Case {
    const char* what;
    std::string big_endian;  // the little-endian case is the same with each pair swapped
    std::string expected;
  };
  // The pair D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 = U+1F600, or F0 9F 98 80 in UTF-8. A
  // lead surrogate without its trail is one error, and the unit after it is decoded on its own, so
  // the "A" survives.
  const std::vector<Case> cases = {
      {"surrogate pair", std::string("\xD8\x3D\xDE\x00", 4), "\xF0\x9F\x98\x80"},
      {"lone lead surrogate at the end", std::string("\x00" "A\xD8\x3D", 4), "A" + kFffd},
      {"lone trail surrogate", std::string("\xDE\x00\x00" "A", 4), kFffd + "A"},
      {"lead surrogate before a plain unit", std::string("\xD8\x3D\x00" "A", 4), kFffd + "A"},
      {"two lead surrogates then a trail", std::string("\xD8\x3D\xD8\x3D\xDE\x00", 6), kFffd + "\xF0\x9F\x98\x80"},
      {"odd length", std::string("\x00" "A\x00", 3), "A" + kFffd},
      {"lead surrogate and an odd byte: one error", std::string("\xD8\x3D\x00", 3), kFffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.big_endian, "UTF-16BE"), c.expected) << c.what;
    std::string little = c.big_endian;
    // With an odd length the last byte has no partner and stays where it is: 00 41 00 becomes 41
    // 00 00, still one letter and one leftover byte.
    for (std::size_t i = 0; i + 1 < little.size(); i += 2) std::swap(little[i], little[i + 1]);
    EXPECT_EQ(decode(little, "UTF-16LE"), c.expected) << c.what << " (little-endian)";
  }
}

TEST(EncodingDecode, ByteOrderMarkOverridesTheLabelAndIsRemoved) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string encoding;
    std::string expected;
  };
  // A mark at the start outranks the encoding passed in, even "replacement", which would otherwise
  // hide the text. A second mark is ordinary content and comes out as U+FEFF. Two of the three
  // UTF-8 mark bytes are no mark, so they decode as the windows-1252 characters they are.
  const std::vector<Case> cases = {
      {"UTF-8 mark, Latin-1 label", "\xEF\xBB\xBFM\xC3\xBCller", "windows-1252", "M\xC3\xBCller"},
      {"UTF-16BE mark", std::string("\xFE\xFF\x00\xFC", 4), "UTF-8", "\xC3\xBC"},
      {"UTF-16LE mark", std::string("\xFF\xFE\xFC\x00", 4), "windows-1252", "\xC3\xBC"},
      {"mark before the replacement encoding", "\xEF\xBB\xBFok", "replacement", "ok"},
      {"only the first mark is removed", "\xEF\xBB\xBF\xEF\xBB\xBFx", "UTF-8", "\xEF\xBB\xBFx"},
      {"a mark alone", "\xEF\xBB\xBF", "UTF-8", ""},
      {"an incomplete mark is data", "\xEF\xBB" "x", "windows-1252", "\xC3\xAF\xC2\xBBx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.bytes, c.encoding), c.expected) << c.what;
  }
}

TEST(EncodingDecode, SpecialDecoders) {
  // The whole input collapses to a single replacement character, not one for each byte, while
  // empty input stays empty.
  EXPECT_EQ(decode("<p>hidden</p>", "replacement"), kFffd);
  EXPECT_EQ(decode("", "replacement"), "");
  // High bytes map to U+F780 through U+F7FF in order: 0x80 gives F780 and 0xFF gives F7FF.
  EXPECT_EQ(decode("a\x80\xFF", "x-user-defined"), "a" + utf8(0xF780) + utf8(0xF7FF));
}

TEST(EncodingDecode, LegacyEncodingsThroughIcu) {
  struct Case {
    const char* label;
    std::string bytes;
    std::string expected;
  };
  // These cases cover single-byte, multi-byte and stateful encodings. In the iso-2022-jp case ESC
  // $ B switches to two-byte characters and ESC ( B back to ASCII, so the decoder has to keep its
  // state between characters.
  const std::vector<Case> cases = {
      {"windows-1251", "\xC0\xFF", "\xD0\x90\xD1\x8F"},            // А я
      {"koi8-r", "\xC1", "\xD0\xB0"},                               // а
      {"shift_jis", "\x82\xA0", "\xE3\x81\x82"},                    // あ
      {"shift_jis", "\x81 x", kFffd + " x"},                        // a bad trail byte stays ASCII
      {"euc-kr", "\xB0\xA1", "\xEA\xB0\x80"},                       // 가
      {"gbk", "\x81\x30\x81\x30", "\xC2\x80"},                      // a four-byte gb18030 sequence
      {"big5", "\xA4\x40", "\xE4\xB8\x80"},                         // 一
      {"iso-2022-jp", "\x1B$B$\"\x1B(Bx", "\xE3\x81\x82x"},         // あx
      {"euc-jp", "\xA4\xA2\xA4", "\xE3\x81\x82" + kFffd},           // truncated at the end
  };
  for (const auto& c : cases) {
    const auto name = encoding_for_label(c.label);
    ASSERT_TRUE(name) << c.label;
    EXPECT_EQ(decode(c.bytes, *name), c.expected) << c.label;
  }
}

TEST(EncodingDecode, LongLegacyInputCrossesIcuBuffers) {
  std::string bytes;
  std::string expected;
  // Makes 20,000 bytes of input and 30,000 of output, so a converter working through fixed-size
  // buffers must carry on across their ends without losing or splitting a character.
  for (int i = 0; i < 10000; ++i) {
    bytes += "\x82\xA0";  // あ in Shift_JIS
    expected += "\xE3\x81\x82";
  }
  EXPECT_EQ(decode(bytes, "Shift_JIS"), expected);
}

}  // namespace
}  // namespace quorvane_downloader::platform::encoding
