// The log line format: timestamp, level, target, message and quoted fields.

#include <fmt/format.h>

#include "logging_internal.h"
#include "platform/invariant.h"
#include "platform/utf8.h"

namespace quorvane_downloader::logging {

namespace chrono = std::chrono;

namespace {

// Turns one event into a single line of text ending in a newline. format_line writes the UTC time,
// level, target and message, then appends each field as name=value, sending text values through
// append_quoted. Only those values are escaped: target, message, field names and symbols go in as
// given, so text from outside belongs in a text field.
constexpr std::size_t kSafeContextCharacters = 120;
constexpr std::string_view kReplacementCharacter = "\uFFFD";

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Info:
      // The leading space pads the name to the five letters of ERROR, so the targets line up.
      return " INFO";
    case Level::Warn:
      return " WARN";
    case Level::Error:
      return "ERROR";
  }
  panic("unknown log level");
}

// Goes through the text one decoded character at a time, so multi-byte characters are copied
// whole. A tab or line break inside a value becomes a two-character escape, which keeps the event
// on one line.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    const platform::Utf8Scalar decoded = platform::decode_utf8_scalar(text.substr(pos));
    const char32_t c = decoded.value;
    if (!decoded.valid) {
      out += kReplacementCharacter;
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == 0) {
      out += "\\0";
    } else if (platform::is_control_character(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(text.substr(pos, decoded.length));
    }
    // Invalid input advances by its decoded length too; the loop ends only because that length is
    // not zero.
    pos += decoded.length;
  }
  out += '"';
}

}  // namespace

std::string format_line(TimePoint time, Level level, std::string_view target, std::string_view message,
                        std::span<const Field> fields) {
  // Rounding down rather than towards zero keeps the microseconds between 0 and 999999 even for
  // times before 1970. A remainder of 1.5 ms is written as .001500.
  const auto seconds = chrono::floor<chrono::seconds>(time);
  const auto micros = chrono::duration_cast<chrono::microseconds>(time - seconds).count();
  // Seconds since the start of the UTC day: 3661 gives 01:01:01.
  const chrono::hh_mm_ss clock_time{seconds - chrono::floor<chrono::days>(seconds)};
  std::string line = fmt::format("{}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}", date_text(utc_date(time)),
                                 clock_time.hours().count(), clock_time.minutes().count(),
                                 clock_time.seconds().count(), micros, level_text(level), target, message);
  for (const Field& field : fields) {
    line += ' ';
    line += field.name;
    line += '=';
    switch (field.kind) {
      case Field::Kind::Text:
        append_quoted(line, field.text_value);
        break;
      case Field::Kind::Number:
        line += fmt::format("{}", field.number_value);
        break;
      case Field::Kind::Symbol:
        line += field.text_value;
        break;
    }
  }
  line += '\n';
  return line;
}

std::string safe_context(std::string_view text) { return platform::neutralized_prefix(text, kSafeContextCharacters); }

}  // namespace quorvane_downloader::logging
