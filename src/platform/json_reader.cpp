/*
 * Walks JSON text forward one byte at a time, with no way back, over a string in memory or pieces
 * handed out by a source. Bytes reach the parsing steps through fill, which swaps in the next
 * piece when the current one is used up, so a token may straddle pieces. A successful open that
 * finds content raises the depth, and the another call that takes the closing bracket lowers it
 * again, so the two must be paired. Errors travel up as values carrying the current position.
 * After the outermost value the caller runs finish, which also brings out a source that failed
 * late.
 */
#include "platform/json_reader.h"

#include "platform/invariant.h"
#include "platform/json_text.h"
#include "platform/utf8.h"

namespace quorvane_downloader::platform::json {

namespace {

// Bytes are handed out as 0 to 255, so -1 cannot be mistaken for one, and a zero byte in the text
// stays ordinary input.
constexpr int kEnd = -1;

// Where a skipped string goes.
struct Discard {
  // These are the operations the string readers use on their output, so a skipped string goes
  // through the same checks as one that is kept.
  void clear() {}
  void append(std::string_view) {}
  void push_back(char) {}
};

}  // namespace

std::string ReadError::detail() const { return what + " at byte " + std::to_string(offset); }

// Starting with ended_ set keeps fill from touching source_, which is null for a text in memory.
Reader::Reader(std::string_view text, std::size_t max_depth) : piece_(text), ended_(true), max_depth_(max_depth) {}

Reader::Reader(Source& source, std::size_t max_depth) : source_(&source), max_depth_(max_depth) {}

ReadError Reader::malformed(std::string what) const {
  // A source that failed ends the text early, and whatever that looks like is
  // no fault of the text.
  if (source_error_) return ReadError{ReadError::Kind::Source, source_error_, {}, 0};
  // With 4096 bytes in earlier pieces and 10 taken from this one, the offset is 4106.
  return ReadError{ReadError::Kind::Malformed, {}, std::move(what), consumed_ + position_};
}

std::unexpected<ReadError> Reader::fail(std::string what) const { return std::unexpected(malformed(std::move(what))); }

// For an unknown or duplicate member the reader already stands at the value: an unknown x in
// {"x":1} is reported at byte 5.
std::unexpected<ReadError> Reader::member_error(std::string_view problem, std::string_view name) const {
  std::string what(problem);
  what += " field \"";
  what += name;
  what += '"';
  return fail(std::move(what));
}

// ---------------------------------------------------------------------------
// Bytes

// Asks the source for more once the piece is used up; false at the end.
bool Reader::fill() {
  if (position_ < piece_.size()) return true;
  if (ended_) return false;
  // The old piece must be counted before it is dropped, or later error offsets would fall short by
  // its length. Its view is cleared before the source is asked again, since that call ends its
  // validity.
  consumed_ += piece_.size();
  position_ = 0;
  piece_ = {};
  auto piece = source_->next_piece();
  if (piece) {
    piece_ = *piece;
  } else {
    // piece_ stays empty here, so a failure ends the text just as an empty piece does, and only
    // source_error_ tells the two apart.
    source_error_ = piece.error();
  }
  ended_ = piece_.empty();
  return !ended_;
}

int Reader::peek() { return fill() ? static_cast<unsigned char>(piece_[position_]) : kEnd; }

int Reader::next() {
  const int c = peek();
  if (c != kEnd) ++position_;
  return c;
}

void Reader::skip_white_space() {
  for (;;) {
    const int c = peek();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++position_;
  }
}

bool Reader::take(char wanted) {
  if (peek() != static_cast<unsigned char>(wanted)) return false;
  ++position_;
  return true;
}

// Takes the next byte, which must be `wanted`: the error stands after a wrong one.
Read<> Reader::expect(char wanted) {
  if (next() != static_cast<unsigned char>(wanted)) return fail(std::string("expected '") + wanted + "'");
  return {};
}

// ---------------------------------------------------------------------------
// Objects and arrays

Read<bool> Reader::open(char opening, char closing) {
  skip_white_space();
  if (auto opened = expect(opening); !opened) return std::unexpected(std::move(opened.error()));
  // An empty container counts too: with a limit of 1, [[]] fails at the second bracket.
  if (depth_ >= max_depth_) return fail("nested deeper than the format allows");
  ++depth_;
  skip_white_space();
  if (!take(closing)) return true;
  // An empty container is finished here, and another is not called for it, so its level is given
  // back now.
  --depth_;
  return false;
}

Read<> Reader::member_name(std::string& name) {
  if (auto read = read_string(name); !read) return read;
  skip_white_space();
  if (auto colon = expect(':'); !colon) return colon;
  skip_white_space();
  return {};
}

Read<bool> Reader::another(char closing) {
  skip_white_space();
  const int c = next();
  // The byte after the comma is not examined. In [1,] the closing bracket is left for the
  // element's reader, which refuses it as a value.
  if (c == ',') return true;
  if (c != static_cast<unsigned char>(closing)) return fail(std::string("expected ',' or '") + closing + "'");
  --depth_;
  return false;
}

// ---------------------------------------------------------------------------
// Strings

Read<> Reader::read_string(std::string& out) { return read_string_into(out); }

Read<> Reader::read_string(SecretText& out) { return read_string_into(out); }

template <class Out>
Read<> Reader::read_string_into(Out& out) {
  out.clear();
  skip_white_space();
  if (peek() != '"') return fail("expected a string");
  ++position_;
  for (;;) {
    if (!fill()) return fail("unterminated string");
    const std::size_t start = position_;
    while (position_ < piece_.size() && is_plain_ascii(static_cast<unsigned char>(piece_[position_]))) ++position_;
    // The run is copied before the next fill, which may invalidate the piece. A string split as
    // "ab and c" is appended as ab, then c.
    out.append(piece_.substr(start, position_ - start));
    if (position_ == piece_.size()) continue;
    const auto byte = static_cast<unsigned char>(piece_[position_]);
    if (byte == '"') {
      ++position_;
      return {};
    }
    Read<> read;
    if (byte == '\\') {
      ++position_;
      read = read_escape(out);
    } else if (byte >= 0x80) {
      read = read_utf8_sequence(out);
    } else {
      return fail("control character in string");
    }
    if (!read) return read;
  }
}

// A sound start does not vouch for the rest of a sequence: each byte is checked
// as it comes, across the pieces of the text.
template <class Out>
Read<> Reader::read_utf8_sequence(Out& out) {
  const auto lead = static_cast<unsigned char>(next());
  const int second = next();
  // The first two bytes are judged together because UTF-8 limits the second byte by the lead: E0
  // 80 would be an overlong form.
  const std::size_t length = second == kEnd ? 0 : utf8_sequence_length(lead, static_cast<unsigned char>(second));
  if (length == 0) return fail("invalid UTF-8");
  out.push_back(static_cast<char>(lead));
  out.push_back(static_cast<char>(second));
  for (std::size_t k = 2; k < length; ++k) {
    const int c = next();
    if (c == kEnd || !is_utf8_continuation(static_cast<unsigned char>(c))) return fail("invalid UTF-8");
    out.push_back(static_cast<char>(c));
  }
  return {};
}

template <class Out>
Read<> Reader::read_escape(Out& out) {
  const auto error = decode_escape([this] { return next(); }, out);
  if (!error) return {};
  switch (*error) {
    case EscapeError::UnknownEscape:
      return fail("invalid escape");
    case EscapeError::InvalidHex:
      return fail("invalid \\u escape");
    case EscapeError::LoneSurrogate:
      return fail("lone surrogate in escape");
  }
  panic("unknown escape error");
}

// ---------------------------------------------------------------------------
// Skipping

// Without recursion, so that no text can exhaust the stack: the brackets still
// open inside the skipped value are kept here, innermost last.
Read<> Reader::skip_value() {
  // For [{"a":1},2] this grows to "]}" while 1 is read, shrinks to "]" at the brace, and is empty
  // after the last bracket.
  std::string closing;
  std::string name;
  for (;;) {
    skip_white_space();
    const int c = peek();
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      auto filled = open(static_cast<char>(c), close);
      if (!filled) return std::unexpected(std::move(filled.error()));
      if (*filled) {
        closing.push_back(close);
        if (close == '}') {
          if (auto named = member_name(name); !named) return named;
        }
        continue;
      }
    } else if (auto scalar = skip_scalar(); !scalar) {
      return scalar;
    }
    // A value has ended: close what ends with it, then find the next value.
    for (;;) {
      // Returning before another is called leaves the following comma or bracket to whoever reads
      // the enclosing container.
      if (closing.empty()) return {};
      auto more = another(closing.back());
      if (!more) return std::unexpected(std::move(more.error()));
      if (*more) {
        if (closing.back() == '}') {
          if (auto named = member_name(name); !named) return named;
        }
        break;
      }
      closing.pop_back();
    }
  }
}

Read<> Reader::skip_scalar() {
  switch (peek()) {
    case '"': {
      Discard discard;
      return read_string_into(discard);
    }
    case 't':
      return skip_literal("true");
    case 'f':
      return skip_literal("false");
    case 'n':
      return skip_literal("null");
    default:
      return skip_number();
  }
}

// What follows the word is not checked here: in truex the x is left over and refused by another or
// finish.
Read<> Reader::skip_literal(std::string_view word) {
  for (char c : word) {
    if (!take(c)) return fail("invalid literal");
  }
  return {};
}

bool Reader::skip_digits() {
  bool any = false;
  while (peek() >= '0' && peek() <= '9') {
    ++position_;
    any = true;
  }
  return any;
}

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
Read<> Reader::skip_number() {
  take('-');
  // Zero is tried first so that it stands alone as the integer part: 01 ends after the 0, and the
  // 1 is refused by the next step.
  if (!take('0') && !skip_digits()) return fail("expected a value");
  if (take('.') && !skip_digits()) return fail("invalid number");
  if (take('e') || take('E')) {
    if (!take('+')) take('-');
    if (!skip_digits()) return fail("invalid number");
  }
  return {};
}

// ---------------------------------------------------------------------------
// The end

Read<> Reader::finish() {
  skip_white_space();
  // peek runs first because it may ask the source once more. If that fails, the text looks ended,
  // and only source_error_ keeps a truncated text from being accepted.
  if (peek() != kEnd || source_error_) return fail("trailing data after the top-level object");
  return {};
}

}  // namespace quorvane_downloader::platform::json
