#pragma once

// The one strict reader of JSON text (RFC 8259) for the formats we read by
// hand. A format walks its own shape through it: objects of known members,
// objects of any names (maps), arrays and strings. Anything else is an error at
// the byte where it shows, returned as a value; nothing is thrown. A string is
// decoded straight into the caller's buffer, so that a password read into
// wiped memory passes through no buffer of the reader's own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/secret_text.h"

namespace quorvane_downloader::platform::json {

// Why a text was not read.
struct ReadError {
  enum class Kind {
    Source,     // the text could not be had: `source_error`
    Malformed,  // the text is not what the format allows: `what`, at byte `offset`
  };
  Kind kind;
  std::error_code source_error;
  std::string what;
  std::uint64_t offset = 0;

  // A Malformed error for the log: "<what> at byte <offset>".
  std::string detail() const;
};

template <class T = void>
using Read = std::expected<T, ReadError>;

// Where a reader's text comes from when it is not all in memory.
class Source {
 public:
  virtual ~Source() = default;
  // The next piece of the text, valid until the next call; empty at the end.
  // After the end or an error the reader asks no more.
  virtual std::expected<std::string_view, std::error_code> next_piece() = 0;
};

enum class Presence { Required, Optional };

// A member of an object whose members a format knows.
struct Member {
  std::string_view name;
  Presence presence;
};

// What becomes of a member a format does not know.
enum class OtherMembers { Refused, Skipped };

// For a format that bounds no value's nesting: a skipped value keeps one byte
// per open level, never a call, so any depth the text holds can be read.
inline constexpr std::size_t kAnyDepth = std::numeric_limits<std::size_t>::max();

class Reader {
 public:
  // `max_depth`: how many objects and arrays may be open at once, the outermost
  // one counted; a value nested deeper is an error.
  // Reads `text`, which must outlive the reader.
  Reader(std::string_view text, std::size_t max_depth);
  // Reads what `source` hands out, which must outlive the reader.
  Reader(Source& source, std::size_t max_depth);

  // An object of any member names, such as a map's keys: `on_member(name)`
  // (returning Read<>) is called with the reader at each member's value, which
  // it must read. `name` is the decoded name; it may be moved from.
  template <class OnMember>
  Read<> read_object(OnMember&& on_member);

  // An object of the members in `members`: `on_member(index)` is called with
  // the reader at the value of members[index], which it must read. A member
  // given twice and a required one missing are errors; either reading of a
  // member given twice would be a guess.
  template <std::size_t N, class OnMember>
  Read<> read_record(const std::array<Member, N>& members, OtherMembers others, OnMember&& on_member);

  // An array: `on_element()` is called with the reader at each element, which it must read.
  template <class OnElement>
  Read<> read_array(OnElement&& on_element);

  // A string, decoded into `out` (cleared first): escapes decoded, surrogate
  // pairs joined; raw control characters, ill-formed UTF-8 and lone surrogates
  // are errors.
  Read<> read_string(std::string& out);
  Read<> read_string(SecretText& out);

  // Any value, checked as strictly as the rest and dropped.
  Read<> skip_value();

  // The end of the text: nothing but white space may follow the value read.
  Read<> finish();

  // An error at the reader's place, for a value the format refuses (a string
  // that is no date). A failed source is reported instead when there was one.
  ReadError malformed(std::string what) const;

 private:
  int peek();
  int next();
  bool fill();
  void skip_white_space();
  bool take(char wanted);
  Read<> expect(char wanted);
  std::unexpected<ReadError> fail(std::string what) const;
  std::unexpected<ReadError> member_error(std::string_view problem, std::string_view name) const;

  // Takes the opening bracket of an object or array and counts its level;
  // false when the closing bracket follows at once (and is taken).
  Read<bool> open(char opening, char closing);
  // Reads a member's name and its colon, leaving the reader at the value.
  Read<> member_name(std::string& name);
  // After an element or member: true when a comma says another follows, false
  // when the closing bracket ends the object or array (and is taken).
  Read<bool> another(char closing);

  template <class Out>
  Read<> read_string_into(Out& out);
  template <class Out>
  Read<> read_utf8_sequence(Out& out);
  template <class Out>
  Read<> read_escape(Out& out);
  Read<> skip_scalar();
  Read<> skip_literal(std::string_view word);
  Read<> skip_number();
  bool skip_digits();

  Source* source_ = nullptr;
  std::string_view piece_;
  std::size_t position_ = 0;      // in piece_
  std::uint64_t consumed_ = 0;    // bytes before piece_
  bool ended_ = false;            // the source has nothing more
  std::error_code source_error_;  // why it has nothing more, when it failed
  std::size_t depth_ = 0;
  std::size_t max_depth_;
};

template <class OnMember>
Read<> Reader::read_object(OnMember&& on_member) {
  auto more = open('{', '}');
  if (!more) return std::unexpected(std::move(more.error()));
  std::string name;
  while (*more) {
    if (auto named = member_name(name); !named) return named;
    if (Read<> value = on_member(name); !value) return value;
    more = another('}');
    if (!more) return std::unexpected(std::move(more.error()));
  }
  return {};
}

template <std::size_t N, class OnMember>
Read<> Reader::read_record(const std::array<Member, N>& members, OtherMembers others, OnMember&& on_member) {
  std::array<bool, N> seen{};
  auto read = read_object([&](const std::string& name) -> Read<> {
    std::size_t index = 0;
    while (index < N && members[index].name != name) ++index;
    if (index == N) {
      if (others == OtherMembers::Refused) return member_error("unknown", name);
      return skip_value();
    }
    if (seen[index]) return member_error("duplicate", name);
    seen[index] = true;
    return on_member(index);
  });
  if (!read) return read;
  for (std::size_t index = 0; index < N; ++index) {
    if (members[index].presence == Presence::Required && !seen[index]) {
      return member_error("missing", members[index].name);
    }
  }
  return {};
}

template <class OnElement>
Read<> Reader::read_array(OnElement&& on_element) {
  auto more = open('[', ']');
  if (!more) return std::unexpected(std::move(more.error()));
  while (*more) {
    if (Read<> element = on_element(); !element) return element;
    more = another(']');
    if (!more) return std::unexpected(std::move(more.error()));
  }
  return {};
}

}  // namespace quorvane_downloader::platform::json
