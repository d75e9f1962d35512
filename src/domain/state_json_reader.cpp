// The reader of state.json: strict, byte by byte, for exactly its layout.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/core.h>

#include "platform/fd.h"
#include "platform/json_text.h"
#include "platform/utf8.h"
#include "state_json.h"

namespace quorvane_downloader::state_json {

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Reading

// Thrown inside the reader only; read() turns it into a StateError.
struct ReadFailure {
  StateError error;
};

// A reader for exactly the layout of state.json, not for JSON in general:
// every value's type is known from its key, so anything else is an error at
// the byte where it shows, and no value of unknown shape is ever skipped.
class StateParser {
 public:
  explicit StateParser(int descriptor) : descriptor_(descriptor) {}

  HistoryRecords parse_file() {
    HistoryRecords state;
    bool seen_downloaded = false;
    bool seen_discovered = false;
    skip_whitespace();
    parse_object([&](const std::string& name) {
      if (name == kDownloadedInvoicesKey) {
        mark_seen(seen_downloaded, name);
        parse_downloaded_invoices(state.downloaded_invoices);
      } else if (name == kDiscoveredOrderInvoicesKey) {
        mark_seen(seen_discovered, name);
        parse_discovered_order_invoices(state.discovered_order_invoices);
      } else {
        unknown_field(name);
      }
    });
    if (!seen_downloaded) malformed(fmt::format("missing field \"{}\"", kDownloadedInvoicesKey));
    skip_whitespace();
    if (peek() != kEnd) malformed("trailing data after the top-level object");
    return state;
  }

 private:
  static constexpr int kEnd = -1;

  [[noreturn]] void malformed(std::string_view what) {
    throw ReadFailure{StateError(StateError::Kind::Malformed, fmt::format("{} at byte {}", what, offset()))};
  }

  [[noreturn]] void unknown_field(const std::string& name) {
    malformed(fmt::format("unknown field \"{}\"", name));
  }

  // A field given twice is refused: either reading of such a record would be a guess.
  void refuse_duplicate(bool already_read, const std::string& name) {
    if (already_read) malformed(fmt::format("duplicate field \"{}\"", name));
  }

  void mark_seen(bool& seen, const std::string& name) {
    refuse_duplicate(seen, name);
    seen = true;
  }

  std::uint64_t offset() const { return consumed_ + position_; }

  // Refills the buffer once it is used up; false at the end of the file.
  bool fill() {
    if (position_ < length_) return true;
    consumed_ += length_;
    position_ = 0;
    length_ = 0;
    auto got = platform::read_some(descriptor_, buffer_);
    if (!got) throw ReadFailure{StateError(StateError::Kind::Read, got.error())};
    length_ = *got;
    return length_ > 0;
  }

  int peek() { return fill() ? static_cast<unsigned char>(buffer_[position_]) : kEnd; }

  int next() {
    int c = peek();
    if (c != kEnd) ++position_;
    return c;
  }

  void expect(char wanted) {
    if (next() != static_cast<unsigned char>(wanted)) malformed(fmt::format("expected '{}'", wanted));
  }

  void skip_whitespace() {
    for (;;) {
      int c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++position_;
    }
  }

  // Calls `member(name)` with the reader at each member's value.
  template <typename Member>
  void parse_object(Member&& member) {
    expect('{');
    skip_whitespace();
    if (peek() == '}') {
      ++position_;
      return;
    }
    std::string name;
    for (;;) {
      skip_whitespace();
      parse_string(name);
      skip_whitespace();
      expect(':');
      skip_whitespace();
      member(name);
      skip_whitespace();
      int c = next();
      if (c == '}') return;
      if (c != ',') malformed("expected ',' or '}'");
    }
  }

  void parse_downloaded_invoices(DownloadedInvoices& out) {
    parse_object([&](const std::string& id) {
      DownloadRecord record = parse_download_record();
      // Entries arrive in key order, so the end is the right place to insert.
      out.insert_or_assign(out.end(), id, std::move(record));
    });
  }

  void parse_discovered_order_invoices(DiscoveredOrderInvoices& out) {
    parse_object([&](const std::string& key) {
      OrderInvoiceRecord record = parse_order_record();
      out.insert_or_assign(out.end(), key, std::move(record));
    });
  }

  DownloadRecord parse_download_record() {
    std::optional<Date> order_date;
    std::optional<std::string> relative_path;
    parse_object([&](const std::string& name) {
      if (name == kOrderDateKey) {
        refuse_duplicate(order_date.has_value(), name);
        order_date = parse_date();
      } else if (name == kRelativePathKey) {
        refuse_duplicate(relative_path.has_value(), name);
        relative_path.emplace();
        parse_string(*relative_path);
      } else {
        unknown_field(name);
      }
    });
    if (!order_date) malformed(fmt::format("missing field \"{}\"", kOrderDateKey));
    if (!relative_path) malformed(fmt::format("missing field \"{}\"", kRelativePathKey));
    return DownloadRecord{*order_date, fs::path(std::move(*relative_path))};
  }

  OrderInvoiceRecord parse_order_record() {
    std::optional<Date> order_date;
    std::optional<std::string> status;
    std::optional<std::vector<std::string>> invoice_ids;
    parse_object([&](const std::string& name) {
      if (name == kOrderDateKey) {
        refuse_duplicate(order_date.has_value(), name);
        order_date = parse_date();
      } else if (name == kStatusKey) {
        refuse_duplicate(status.has_value(), name);
        status.emplace();
        parse_string(*status);
      } else if (name == kInvoiceIdsKey) {
        refuse_duplicate(invoice_ids.has_value(), name);
        invoice_ids = parse_string_array();
      } else {
        unknown_field(name);
      }
    });
    if (!order_date) malformed(fmt::format("missing field \"{}\"", kOrderDateKey));
    if (!status) malformed(fmt::format("missing field \"{}\"", kStatusKey));
    if (!invoice_ids) malformed(fmt::format("missing field \"{}\"", kInvoiceIdsKey));
    return OrderInvoiceRecord{*order_date, std::move(*status), std::move(*invoice_ids)};
  }

  std::vector<std::string> parse_string_array() {
    std::vector<std::string> out;
    expect('[');
    skip_whitespace();
    if (peek() == ']') {
      ++position_;
      return out;
    }
    for (;;) {
      skip_whitespace();
      parse_string(out.emplace_back());
      skip_whitespace();
      int c = next();
      if (c == ']') return out;
      if (c != ',') malformed("expected ',' or ']'");
    }
  }

  Date parse_date() {
    parse_string(scratch_);
    std::optional<Date> date = platform::parse_iso_date(scratch_);
    if (!date) malformed("invalid date");
    return *date;
  }

  // A JSON string (RFC 8259): raw control characters and ill-formed UTF-8 are
  // errors, escapes are decoded, surrogate pairs joined and lone surrogates refused.
  void parse_string(std::string& out) {
    out.clear();
    if (peek() != '"') malformed("expected a string");
    ++position_;
    for (;;) {
      if (!fill()) malformed("unterminated string");
      std::size_t start = position_;
      while (position_ < length_ && platform::json::is_plain_ascii(static_cast<unsigned char>(buffer_[position_]))) {
        ++position_;
      }
      out.append(buffer_.data() + start, position_ - start);
      if (position_ == length_) continue;
      auto byte = static_cast<unsigned char>(buffer_[position_]);
      if (byte == '"') {
        ++position_;
        return;
      }
      if (byte == '\\') {
        ++position_;
        parse_escape(out);
      } else if (byte >= 0x80) {
        parse_utf8_sequence(out);
      } else {
        malformed("control character in string");
      }
    }
  }

  void parse_utf8_sequence(std::string& out) {
    auto lead = static_cast<unsigned char>(next());
    int second = next();
    std::size_t length = second == kEnd ? 0 : platform::utf8_sequence_length(lead, static_cast<unsigned char>(second));
    if (length == 0) malformed("invalid UTF-8");
    out.push_back(static_cast<char>(lead));
    out.push_back(static_cast<char>(second));
    for (std::size_t k = 2; k < length; ++k) {
      int c = next();
      if (c == kEnd || !platform::is_utf8_continuation(static_cast<unsigned char>(c))) malformed("invalid UTF-8");
      out.push_back(static_cast<char>(c));
    }
  }

  void parse_escape(std::string& out) {
    const auto error = platform::json::decode_escape([this] { return next(); }, out);
    if (!error) return;
    switch (*error) {
      case platform::json::EscapeError::UnknownEscape: malformed("invalid escape");
      case platform::json::EscapeError::InvalidHex: malformed("invalid \\u escape");
      case platform::json::EscapeError::LoneSurrogate: malformed("lone surrogate in escape");
    }
  }

  int descriptor_;
  std::array<char, kBufferSize> buffer_;
  std::size_t position_ = 0;
  std::size_t length_ = 0;
  std::uint64_t consumed_ = 0;
  std::string scratch_;
};

}  // namespace

std::expected<HistoryRecords, StateError> read(int descriptor) {
  try {
    return StateParser(descriptor).parse_file();
  } catch (ReadFailure& failure) {
    return std::unexpected(std::move(failure.error));
  }
}

}  // namespace quorvane_downloader::state_json
