/*
 * Runs the streaming JSON reader over tables of small texts and compares what it stored, or the
 * error it gave, with an expected value. Most tests go through read_sample, which reads one object
 * of the sample format, then asks for the end of the text, and turns either outcome into a single
 * string. That lets a case state values and errors in the same column. PieceSource feeds the same
 * reader from a buffer that changes under it, which shows that results do not depend on where
 * pieces end and that a failing source is reported.
 */
#include "platform/json_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_downloader::platform::json {
namespace {

using namespace std::string_view_literals;

// A format of the kind the program reads: an object of a required string "a"
// and an optional array of strings "b".
enum : std::size_t { kA, kB };
// The position of an entry here is the number the reader hands to the callback in read_sample, so
// kA and kB must stay in the same order as these entries.
constexpr std::array<Member, 2> kMembers = {{{"a", Presence::Required}, {"b", Presence::Optional}}};

// A source failure carries the error code of the source and has its own prefix; any other kind is
// described by detail(), which names the byte where reading stopped.
std::string describe(const ReadError& error) {
  return error.kind == ReadError::Kind::Source ? "source: " + error.source_error.message() : error.detail();
}

// What `reader` makes of a text of that format: its values, or the error.
std::string read_sample(Reader& reader, OtherMembers others) {
  std::string a;
  std::vector<std::string> b;
  // The callback must consume exactly the value of the member it is given. Members outside the
  // table do not reach it: they are refused or skipped, as `others` says.
  Read<> read = reader.read_record(kMembers, others, [&](std::size_t member) -> Read<> {
    if (member == kA) return reader.read_string(a);
    // Each element is decoded straight into a fresh string at the end of `b`, so the values come
    // out in the order of the text.
    return reader.read_array([&] { return reader.read_string(b.emplace_back()); });
  });
  // The end is looked for only after a good record, so the first error is the one reported. For
  // {"a":"x"} x the record is fine and this step gives the trailing data error at byte 10.
  if (read) read = reader.finish();
  if (!read) return describe(read.error());
  std::string values = "a=" + a;
  for (const std::string& element : b) values += " b=" + element;
  return values;
}

// The default depth of 2 is just what the format needs: the object is level 1 and the array "b" is
// level 2.
std::string read_sample(std::string_view text, OtherMembers others = OtherMembers::Refused,
                        std::size_t max_depth = 2) {
  Reader reader(text, max_depth);
  return read_sample(reader, others);
}

// Hands out a text in pieces of a given size, each through a buffer that the
// next piece overwrites; fails instead of handing out piece `failing` (from 0).
class PieceSource final : public Source {
 public:
  // The text is viewed, not copied, so it must outlive the source. `size` must be above zero,
  // since an empty piece stands for the end of the text.
  PieceSource(std::string_view text, std::size_t size, std::optional<std::size_t> failing = std::nullopt)
      : rest_(text), size_(size), failing_(failing) {}

  std::expected<std::string_view, std::error_code> next_piece() override {
    // An empty `failing_` equals no number, so such a source does not fail. The count stays put on
    // a failure, so asking again fails again.
    if (failing_ == served_) return std::unexpected(std::make_error_code(std::errc::io_error));
    ++served_;
    // substr cuts the last piece down to what is left, and the next line drops the length really
    // copied, because remove_prefix beyond the end is undefined. Once the rest is empty, each
    // further call returns an empty piece.
    buffer_.assign(rest_.substr(0, size_));
    rest_.remove_prefix(buffer_.size());
    return std::string_view(buffer_);
  }

 private:
  std::string_view rest_;
  std::size_t size_;
  std::optional<std::size_t> failing_;
  std::size_t served_ = 0;
  std::string buffer_;
};

TEST(JsonReader, ReadsAnObjectOfKnownMembersAndNothingElse) {
  struct Case {
    std::string_view text;
    OtherMembers others;
    std::size_t max_depth;
    std::string_view read;  // the values, or the error at its byte
  };
  constexpr auto kRefused = OtherMembers::Refused;
  constexpr auto kSkipped = OtherMembers::Skipped;
  // Byte numbers count from 0, and what they point at depends on the error. A wrong punctuation
  // mark has already been consumed, so ["a"] fails at byte 1, while a missing string is reported
  // at the byte found instead, as in {"a":1} at byte 5. Duplicate and unknown names are reported
  // after their colon: in {"a":"x","a":"y"} the second name takes bytes 9 to 11 and the colon 12,
  // which gives 13. A missing member shows up after the closing brace.
  const Case cases[] = {
      {R"({"a":"x"})", kRefused, 2, "a=x"},
      {" \t\r\n{ \"b\" : [ \"p\" , \"q\" ] , \"a\" : \"x\" }\n", kRefused, 2, "a=x b=p b=q"},
      {R"({"a":"x","b":[]})", kRefused, 2, "a=x"},
      {R"({"a":"x","a":"y"})", kRefused, 2, R"(duplicate field "a" at byte 13)"},
      {R"({"b":[],"a":"x","b":[]})", kSkipped, 2, R"(duplicate field "b" at byte 20)"},
      {R"({"a":"x","c":1})", kRefused, 2, R"(unknown field "c" at byte 13)"},
      {R"({"a":"x","c":1,"c":{"a":[]}})", kSkipped, 3, "a=x"},
      {R"({"b":[]})", kRefused, 2, R"(missing field "a" at byte 8)"},
      {R"({})", kSkipped, 2, R"(missing field "a" at byte 2)"},
      {R"({"a":"x"} x)", kRefused, 2, "trailing data after the top-level object at byte 10"},
      {R"({"a":"x"}{})", kRefused, 2, "trailing data after the top-level object at byte 9"},
      {R"({"a":"x",})", kRefused, 2, "expected a string at byte 9"},
      {R"({"a" "x"})", kRefused, 2, "expected ':' at byte 6"},
      {R"({"a":"x")", kRefused, 2, "expected ',' or '}' at byte 8"},
      {R"({"a":"x","b":["p",]})", kRefused, 2, "expected a string at byte 18"},
      {R"({"a":"x","b":["p"})", kRefused, 2, "expected ',' or ']' at byte 18"},
      {R"({"a":"x","b":"p"})", kRefused, 2, "expected '[' at byte 14"},
      {R"({"a":1})", kRefused, 2, "expected a string at byte 5"},
      {R"({'a':"x"})", kRefused, 2, "expected a string at byte 1"},
      {R"(["a"])", kRefused, 2, "expected '{' at byte 1"},
      {"", kRefused, 2, "expected '{' at byte 0"},
      {"\xEF\xBB\xBF{\"a\":\"x\"}", kRefused, 2, "expected '{' at byte 1"},
      // No deeper nesting than the format allows, whether a value is read or skipped.
      {R"({"a":"x","b":[]})", kRefused, 1, "nested deeper than the format allows at byte 14"},
      {R"({"a":"x","c":[[1]]})", kSkipped, 3, "a=x"},
      {R"({"a":"x","c":[[[1]]]})", kSkipped, 3, "nested deeper than the format allows at byte 16"},
      {R"({"a":"x","c":[[{}]]})", kSkipped, 3, "nested deeper than the format allows at byte 16"},
      {R"({"c":[],"d":{},"a":"x","b":["p"]})", kSkipped, 2, "a=x b=p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(read_sample(c.text, c.others, c.max_depth), c.read);
  }
}

TEST(JsonReader, SkipsEveryKindOfValueCheckedAsStrictlyAsTheRest) {
  struct Case {
    std::string_view value;
    std::string_view error;  // empty: skipped
  };
  // Strict syntax does not extend to names inside a skipped value: the repeated "y" passes. For 01
  // the number ends after the 0, so the complaint is about the 1 standing where a comma or brace
  // belongs.
  const Case cases[] = {
      {"0", ""},
      {"-0.5e+3", ""},
      {"1E2", ""},
      {"-12.25e-2", ""},
      {"true", ""},
      {"false", ""},
      {"null", ""},
      {R"("s\u0041\n")", ""},
      {"{}", ""},
      {"[]", ""},
      {R"([1,[{"a":[]}],{"x":{"y":null,"y":false}}])", ""},
      {"01", "expected ',' or '}'"},
      {"1.", "invalid number"},
      {"1.e3", "invalid number"},
      {"1e", "invalid number"},
      {"1e+", "invalid number"},
      {"+1", "expected a value"},
      {"-", "expected a value"},
      {".5", "expected a value"},
      {"tru", "invalid literal"},
      {"nul", "invalid literal"},
      {"True", "expected a value"},
      {"[1,]", "expected a value"},
      {"[1 2]", "expected ',' or ']'"},
      {R"({"a"})", "expected ':'"},
      {R"({"a":1,})", "expected a string"},
      {"{1:2}", "expected a string"},
      {"[}", "expected a value"},
      {R"("\x")", "invalid escape"},
      {"\"\xFF\"", "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.value)));
    // A member follows the skipped value, so success also proves that skipping stopped exactly at
    // its end and left the comma unread.
    const std::string text = R"({"c":)" + std::string(c.value) + R"(,"a":"x"})";
    const std::string read = read_sample(text, OtherMembers::Skipped, kAnyDepth);
    if (c.error.empty()) {
      EXPECT_EQ(read, "a=x");
    } else {
      // Just the message is compared, up to its byte number, since the position differs from case
      // to case.
      EXPECT_TRUE(read.starts_with(std::string(c.error) + " at byte ")) << read;
    }
  }
}

// Skipping keeps no call per level, so no text can exhaust the stack.
TEST(JsonReader, SkipsAValueOfAnyDepthWhereTheFormatSetsNoBound) {
  constexpr std::size_t kLevels = 200'000;
  // The brackets balance and "a" comes after them, so the expected result needs every level to be
  // closed again before the next member is read.
  const std::string text = R"({"c":)" + std::string(kLevels, '[') + std::string(kLevels, ']') + R"(,"a":"x"})";
  EXPECT_EQ(read_sample(text, OtherMembers::Skipped, kAnyDepth), "a=x");
}

TEST(JsonReader, DecodesAStringIntoEitherKindOfBufferAndRefusesWhatIsNotJsonOrNotUtf8) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> decoded;  // nothing: `error`
    std::string_view error;
  };
  const Case cases[] = {
      {R"("")", "", ""},
      {"\"plain / ~ \x7F\"", "plain / ~ \x7F", ""},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t", ""},
      {R"("\u00e4\ud83d\ude00\u0000")", "\xC3\xA4\xF0\x9F\x98\x80\0"sv, ""},
      {"\"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", ""},
      {"  \"a\"", "a", ""},
      {"x", {}, "expected a string at byte 0"},
      {R"("abc)", {}, "unterminated string at byte 4"},
      {"\"a\tb\"", {}, "control character in string at byte 2"},
      {"\"a\nb\"", {}, "control character in string at byte 2"},
      {R"("\x")", {}, "invalid escape at byte 3"},
      {R"("\u12G4")", {}, "invalid \\u escape at byte 6"},
      {R"("\ud800")", {}, "lone surrogate in escape at byte 8"},
      {R"("\udc00")", {}, "lone surrogate in escape at byte 7"},
      {"\"\xFF\"", {}, "invalid UTF-8 at byte 3"},
      {"\"\xC3\x28\"", {}, "invalid UTF-8 at byte 3"},
      {"\"\xC0\xAF\"", {}, "invalid UTF-8 at byte 3"},        // overlong
      {"\"\xED\xA0\x80\"", {}, "invalid UTF-8 at byte 3"},    // a surrogate
      {"\"\xF4\x90\x80\x80\"", {}, "invalid UTF-8 at byte 3"},  // above U+10FFFF
      // A sound start does not vouch for the rest of a sequence.
      {"\"\xE2\x82(x\"", {}, "invalid UTF-8 at byte 4"},
      {"\"\xF0\x9F\x99(\"", {}, "invalid UTF-8 at byte 5"},
      {"\"\xE2\x82", {}, "invalid UTF-8 at byte 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    // Both buffers start out filled, so a successful read must replace the old content and not
    // append to it.
    std::string plain = "left over";
    Reader plain_reader(c.text, 1);
    const Read<> plain_read = plain_reader.read_string(plain);
    SecretText secret = "left over";
    // Reading moves a reader forward, so the second buffer needs a reader of its own at the start
    // of the same text.
    Reader secret_reader(c.text, 1);
    const Read<> secret_read = secret_reader.read_string(secret);
    if (c.decoded) {
      ASSERT_TRUE(plain_read.has_value()) << plain_read.error().detail();
      ASSERT_TRUE(secret_read.has_value()) << secret_read.error().detail();
      EXPECT_EQ(plain, *c.decoded);
      EXPECT_EQ(secret.view(), *c.decoded);
    } else {
      // ASSERT leaves the test here, because calling error() on a result that holds a value is
      // undefined.
      ASSERT_FALSE(plain_read.has_value());
      ASSERT_FALSE(secret_read.has_value());
      EXPECT_EQ(plain_read.error().detail(), c.error);
      EXPECT_EQ(secret_read.error().detail(), c.error);
    }
  }
}

// Every token, escape and character of several bytes comes to stand across
// the end of a piece, and an error is found at the same byte either way.
TEST(JsonReader, ReadsTheSameWhereverThePiecesOfItsTextEnd) {
  // The first text is valid and the others fail in different places: inside a string, inside a
  // skipped array, and after the top-level object.
  const std::string texts[] = {
      " {\"c\" : [-1.5e+3, true, null, {\"x\": \"\\u00e4\"}], \"b\": [\"\\ud83d\\ude00\\\"\", "
      "\"\xC3\xA4\xF0\x9F\x98\x80\\\\\"], \"a\": \"x\\ty\"}\n",
      "{\"b\": [\"ok\", \"\xF0\x9F\x98(\"], \"a\": \"x\"}",
      "{\"a\": \"x\", \"c\": [1, 2} ",
      "{\"a\": \"x\"} {",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    // The result for the undivided text is the yardstick, with its byte number if it is an error,
    // so positions must count across pieces.
    const std::string whole = read_sample(text, OtherMembers::Skipped, kAnyDepth);
    for (std::size_t size = 1; size <= text.size(); ++size) {
      PieceSource source(text, size);
      Reader reader(source, kAnyDepth);
      EXPECT_EQ(read_sample(reader, OtherMembers::Skipped), whole) << "pieces of " << size;
    }
  }
}

// However far the text had come, a failed source is the error, even when the
// whole value was read and only its end was still to be seen.
TEST(JsonReader, ASourceThatFailsIsTheErrorWhereverItFails) {
  const std::string text = R"({"a": "x", "b": ["p", "q"]})";
  constexpr std::size_t kPiece = 4;
  const std::size_t pieces = (text.size() + kPiece - 1) / kPiece;
  // The text has 27 bytes, so pieces of 4 make (27 + 3) / 4 = 7, numbered 0 to 6. The loop goes on
  // to 7, the empty piece that marks the end, which is asked for after the closing brace was read.
  for (std::size_t failing = 0; failing <= pieces; ++failing) {
    SCOPED_TRACE(::testing::Message() << "failing at piece " << failing);
    PieceSource source(text, kPiece, failing);
    Reader reader(source, 2);
    EXPECT_EQ(read_sample(reader, OtherMembers::Refused),
              "source: " + std::make_error_code(std::errc::io_error).message());
  }
  // The same text and piece size without a failure give the values, so the errors above stem from
  // the source alone.
  PieceSource source(text, kPiece);
  Reader reader(source, 2);
  EXPECT_EQ(read_sample(reader, OtherMembers::Refused), "a=x b=p b=q");
}

}  // namespace
}  // namespace quorvane_downloader::platform::json
