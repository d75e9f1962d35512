/*
 * Keeps the download history in one JSON file, using a streaming writer and a strict reader made
 * for the same layout. A save sends both maps through a serializer and a fixed buffer into a
 * temporary file, which replaces the history file as its last step. A load pulls the file through
 * a buffer of the same size; parse problems travel as an exception that the load function turns
 * into an error value. Methods that change the history keep the change in memory only when the
 * save reported success.
 */
#include "state.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include <fmt/core.h>

#include "platform/invariant.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/utf8.h"

namespace quorvane_downloader {

namespace fs = std::filesystem;

namespace {

// Reads and writes both go through buffers of this size: few system calls
// without holding the whole file in memory.
constexpr std::size_t kBufferSize = 8 * 1024;

// The reader compares field names with these constants, while the writer has the same names
// spelled out inside its layout text further down. A renamed field has to change in both places,
// or saved files can no longer be loaded.
constexpr std::string_view kDownloadedInvoicesKey = "downloaded_invoices";
constexpr std::string_view kDiscoveredOrderInvoicesKey = "discovered_order_invoices";
constexpr std::string_view kOrderDateKey = "order_date";
constexpr std::string_view kRelativePathKey = "relative_path";
constexpr std::string_view kStatusKey = "status";
constexpr std::string_view kInvoiceIdsKey = "invoice_ids";

constexpr std::string_view kLowerHexDigits = "0123456789abcdef";

using platform::last_error;

// Bytes that go into a JSON string as they are, within the ASCII range.
bool is_plain_ascii(unsigned char byte) { return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\'; }

// ---------------------------------------------------------------------------
// Writing

// Collects output in one buffer and writes it out whenever it is full. After
// the first failed write everything else is dropped and the error kept.
class BufferedWriter {
 public:
  // Holds only a reference, so the file must outlive the writer. Destruction does not flush;
  // whoever uses the writer calls flush() at the end.
  explicit BufferedWriter(platform::TemporaryFile& file) : file_(file) {}

  // Text that does not fit first empties the buffer: with 8000 bytes used, 192 are free, so 300
  // more bytes cause a flush and then land at the start. Text of 8192 bytes or more skips the
  // buffer; the flush before it keeps the output in order.
  void append(std::string_view text) {
    if (text.size() > kBufferSize - used_) {
      flush();
      if (text.size() >= kBufferSize) {
        write_out(text);
        return;
      }
    }
    std::memcpy(buffer_.data() + used_, text.data(), text.size());
    used_ += text.size();
  }

  // A full buffer is flushed by the next call, not by the one that filled it, so `used_` may rest
  // at kBufferSize. The check therefore has to come before the store.
  void put(char c) {
    if (used_ == kBufferSize) flush();
    buffer_[used_++] = c;
  }

  void flush() {
    write_out(std::string_view(buffer_.data(), used_));
    // Reset after a failed write as well, so that later calls still have room and cannot run past
    // the buffer; their bytes are dropped in write_out.
    used_ = 0;
  }

  // No error only means that no write has failed so far. Bytes still in the buffer have not been
  // tried, so a final answer needs flush() first.
  const std::optional<std::error_code>& error() const { return error_; }

 private:
  void write_out(std::string_view bytes) {
    if (error_ || bytes.empty()) return;
    if (auto written = file_.write(bytes); !written) error_ = written.error();
  }

  platform::TemporaryFile& file_;
  std::array<char, kBufferSize> buffer_;
  std::size_t used_ = 0;
  std::optional<std::error_code> error_;
};

// The fixed text between the variable parts of the layout, with its
// indentation, so that a record costs a few block copies.
constexpr std::string_view kFileOpen = "{\n  \"downloaded_invoices\": ";
constexpr std::string_view kCacheOpen = ",\n  \"discovered_order_invoices\": ";
constexpr std::string_view kFileClose = "\n}";
constexpr std::string_view kEmptyObject = "{}";
constexpr std::string_view kMapOpen = "{\n";
constexpr std::string_view kMapClose = "\n  }";
constexpr std::string_view kEntryIndent = "    ";
constexpr std::string_view kEntrySeparator = ",\n";
// Each piece that introduces a value ends exactly where that value begins, so the functions that
// write values add no spacing or indentation of their own.
constexpr std::string_view kRecordOpen = ": {\n      \"order_date\": ";
constexpr std::string_view kRelativePathMember = ",\n      \"relative_path\": ";
constexpr std::string_view kStatusMember = ",\n      \"status\": ";
constexpr std::string_view kInvoiceIdsMember = ",\n      \"invoice_ids\": ";
constexpr std::string_view kEmptyArray = "[]";
constexpr std::string_view kArrayOpen = "[\n";
constexpr std::string_view kArrayIndent = "        ";
constexpr std::string_view kArrayClose = "\n      ]";
constexpr std::string_view kRecordClose = "\n    }";

// Writes the exact layout of state.json: two-space indentation, keys in map
// order, only the quotation mark, the backslash and control characters escaped.
class StateSerializer {
 public:
  explicit StateSerializer(BufferedWriter& out) : out_(out) {}

  // False when a text is not valid UTF-8 (then `invalid_text` says which) or a write failed.
  bool write(const DownloadState::DownloadedInvoices& downloaded,
             const DownloadState::DiscoveredOrderInvoices& discovered) {
    out_.append(kFileOpen);
    bool written = map(downloaded, "an invoice identifier", [&](const DownloadRecord& record) {
      out_.append(kRelativePathMember);
      // A path is raw bytes on POSIX and need not be UTF-8, so this can fail for a file name that
      // the system itself accepts. fail_text returns false, which makes the whole expression
      // false.
      return string(record.relative_path.native()) || fail_text("a relative path");
    });
    if (!written) return false;
    // An empty cache is left out entirely, whereas the downloaded map is written even when empty.
    // The reader matches this: it requires the first field and accepts a file without the second.
    if (!discovered.empty()) {
      out_.append(kCacheOpen);
      written = map(discovered, "an order cache key", [&](const OrderInvoiceRecord& record) {
        out_.append(kStatusMember);
        if (!string(record.status)) return fail_text("an order status");
        out_.append(kInvoiceIdsMember);
        return string_array(record.invoice_ids);
      });
      if (!written) return false;
    }
    out_.append(kFileClose);
    // Covers only what has left the buffer. The tail of the document is usually still in it, so
    // the caller has to flush and look at the error again.
    return !out_.error();
  }

  const std::string& invalid_text() const { return invalid_text_; }

 private:
  // One member per entry in key order, each an object that starts with the
  // order date and goes on with what `rest` writes; {} when there are none.
  template <typename Map, typename Rest>
  bool map(const Map& entries, std::string_view key_kind, Rest&& rest) {
    if (entries.empty()) {
      out_.append(kEmptyObject);
      return true;
    }
    out_.append(kMapOpen);
    bool first = true;
    for (const auto& [key, record] : entries) {
      // Written before each entry but the first, so no comma follows the last one. The reader
      // would refuse a trailing comma, because it expects another name after it.
      if (!first) out_.append(kEntrySeparator);
      first = false;
      out_.append(kEntryIndent);
      if (!string(key)) return fail_text(key_kind);
      out_.append(kRecordOpen);
      date(record.order_date);
      if (!rest(record)) return false;
      out_.append(kRecordClose);
      // Checked once per entry, so a long history stops soon after a failed write instead of being
      // formatted to the end for nothing.
      if (out_.error()) return false;
    }
    out_.append(kMapClose);
    return true;
  }

  bool string_array(const std::vector<std::string>& texts) {
    if (texts.empty()) {
      out_.append(kEmptyArray);
      return true;
    }
    out_.append(kArrayOpen);
    bool first = true;
    for (const std::string& text : texts) {
      if (!first) out_.append(kEntrySeparator);
      first = false;
      out_.append(kArrayIndent);
      if (!string(text)) return fail_text("an invoice identifier");
    }
    out_.append(kArrayClose);
    return true;
  }

  // The date skips the escaping in string(), so format_iso_date must return nothing that JSON
  // would need escaped.
  void date(Date value) {
    out_.put('"');
    out_.append(platform::format_iso_date(value));
    out_.put('"');
  }

  // Copies the longest run of plain ASCII as one block, then handles the one character that ended
  // the run, and repeats. When it returns false, the opening quote and part of the text are
  // already written, so the output is unusable and the caller must give it up.
  bool string(std::string_view text) {
    out_.put('"');
    std::size_t i = 0;
    while (i < text.size()) {
      std::size_t run = i;
      while (run < text.size() && is_plain_ascii(static_cast<unsigned char>(text[run]))) ++run;
      out_.append(text.substr(i, run - i));
      i = run;
      if (i == text.size()) break;
      auto byte = static_cast<unsigned char>(text[i]);
      if (byte >= 0x80) {
        const platform::Utf8Scalar next = platform::decode_utf8_scalar(text.substr(i));
        // Refused rather than replaced: a substituted character would change an identifier or
        // path, and the entry would no longer match after loading.
        if (!next.valid) return false;
        out_.append(text.substr(i, next.length));
        i += next.length;
        continue;
      }
      out_.put('\\');
      switch (byte) {
        case '"': out_.put('"'); break;
        case '\\': out_.put('\\'); break;
        case '\b': out_.put('b'); break;
        case '\t': out_.put('t'); break;
        case '\n': out_.put('n'); break;
        case '\f': out_.put('f'); break;
        case '\r': out_.put('r'); break;
        default:
          out_.append("u00");
          out_.put(kLowerHexDigits[byte >> 4]);
          out_.put(kLowerHexDigits[byte & 0x0F]);
          break;
      }
      ++i;
    }
    out_.put('"');
    return true;
  }

  // Returns false so that callers can report and fail in one expression. The first message stays,
  // so an outer caller cannot replace the more exact one from inside.
  bool fail_text(std::string_view what) {
    if (invalid_text_.empty()) invalid_text_ = fmt::format("{} is not valid UTF-8", what);
    return false;
  }

  BufferedWriter& out_;
  std::string invalid_text_;
};

// ---------------------------------------------------------------------------
// Reading

// Thrown inside the reader only; load turns it into a StateError.
struct ReadFailure {
  StateError error;
};

// A reader for exactly the layout of state.json, not for JSON in general:
// every value's type is known from its key, so anything else is an error at
// the byte where it shows, and no value of unknown shape is ever skipped.
class StateParser {
 public:
  // Borrows the descriptor and reads from its current position; closing it stays with the caller.
  explicit StateParser(int descriptor) : descriptor_(descriptor) {}

  // The top-level fields may come in either order, but each at most once. After the closing brace
  // only white space may follow, such as the newline that a save puts at the end.
  DownloadState parse_file() {
    DownloadState state;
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
  // peek() yields bytes as 0 to 255, so -1 cannot be mistaken for one. Without its cast to
  // unsigned char, a 0xFF byte could look like the end of the file where char is signed.
  static constexpr int kEnd = -1;

  // Never returns, which lets callers use a value right after checking it. The position is taken
  // at the moment of the call: a check made after next() reports the place behind the byte, one
  // made after peek() the byte itself. A file starting with "[" gives "expected '{' at byte 1".
  [[noreturn]] void malformed(std::string_view what) {
    throw ReadFailure{StateError(StateError::Kind::Malformed, fmt::format("{} at byte {}", what, offset()))};
  }

  [[noreturn]] void unknown_field(const std::string& name) {
    malformed(fmt::format("unknown field \"{}\"", name));
  }

  void mark_seen(bool& seen, const std::string& name) {
    if (seen) malformed(fmt::format("duplicate field \"{}\"", name));
    seen = true;
  }

  // Bytes of the buffers already used up plus the place in the current one: index 2 in the second
  // full buffer is 8192 + 2 = 8194, counted from zero.
  std::uint64_t offset() const { return consumed_ + position_; }

  // Refills the buffer once it is used up; false at the end of the file.
  bool fill() {
    if (position_ < length_) return true;
    // Has to happen before `length_` is cleared, or the offsets in error messages would lose a
    // whole buffer. Calling again at the end of the file is harmless, since it adds 0.
    consumed_ += length_;
    position_ = 0;
    length_ = 0;
    for (;;) {
      ssize_t got = ::read(descriptor_, buffer_.data(), buffer_.size());
      if (got >= 0) {
        length_ = static_cast<std::size_t>(got);
        return length_ > 0;
      }
      // A read interrupted by a signal is simply repeated. Other errors leave as a Read failure,
      // so an I/O error is not reported as a malformed file.
      if (errno != EINTR) throw ReadFailure{StateError(StateError::Kind::Read, last_error())};
    }
  }

  int peek() { return fill() ? static_cast<unsigned char>(buffer_[position_]) : kEnd; }

  int next() {
    int c = peek();
    if (c != kEnd) ++position_;
    return c;
  }

  void expect(char wanted) {
    // The end of the file needs no case of its own: -1 differs from any byte value and gives the
    // same message.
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
    // The reader must already stand on the brace, since no white space is skipped first. The
    // callback has to consume exactly its value, because the next thing looked for is a comma or
    // the closing brace.
    expect('{');
    skip_whitespace();
    if (peek() == '}') {
      ++position_;
      return;
    }
    // Local to each call on purpose. Callbacks still use their name after parsing a nested object,
    // which a buffer shared by all levels would have overwritten by then.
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

  // A repeated invoice identifier is no error: the later entry replaces the earlier one, unlike
  // repeated field names, which are refused. The end is only a hint, so entries out of order still
  // land correctly, just more slowly.
  void parse_downloaded_invoices(DownloadState::DownloadedInvoices& out) {
    parse_object([&](const std::string& id) {
      DownloadRecord record = parse_download_record();
      // Entries arrive in key order, so the end is the right place to insert.
      out.insert_or_assign(out.end(), id, std::move(record));
    });
  }

  void parse_discovered_order_invoices(DownloadState::DiscoveredOrderInvoices& out) {
    parse_object([&](const std::string& key) {
      OrderInvoiceRecord record = parse_order_record();
      out.insert_or_assign(out.end(), key, std::move(record));
    });
  }

  // Each optional serves both as the value and as the mark that its field was seen, so the fields
  // may come in any order, and duplicates and gaps are both noticed.
  DownloadRecord parse_download_record() {
    std::optional<Date> order_date;
    std::optional<std::string> relative_path;
    parse_object([&](const std::string& name) {
      if (name == kOrderDateKey) {
        if (order_date) malformed(fmt::format("duplicate field \"{}\"", name));
        order_date = parse_date();
      } else if (name == kRelativePathKey) {
        if (relative_path) malformed(fmt::format("duplicate field \"{}\"", name));
        // Engaged before parsing, so an empty string counts as present and a second occurrence is
        // still refused.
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

  // Works like parse_download_record, with three required fields. An empty `invoice_ids` array is
  // accepted here, but cached_order_invoices treats such a record as a miss.
  OrderInvoiceRecord parse_order_record() {
    std::optional<Date> order_date;
    std::optional<std::string> status;
    std::optional<std::vector<std::string>> invoice_ids;
    parse_object([&](const std::string& name) {
      if (name == kOrderDateKey) {
        if (order_date) malformed(fmt::format("duplicate field \"{}\"", name));
        order_date = parse_date();
      } else if (name == kStatusKey) {
        if (status) malformed(fmt::format("duplicate field \"{}\"", name));
        status.emplace();
        parse_string(*status);
      } else if (name == kInvoiceIdsKey) {
        if (invoice_ids) malformed(fmt::format("duplicate field \"{}\"", name));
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
      // Parsed straight into the new element, which saves a copy. A trailing comma fails here,
      // because a string must follow each comma.
      parse_string(out.emplace_back());
      skip_whitespace();
      int c = next();
      if (c == ']') return out;
      if (c != ',') malformed("expected ',' or ']'");
    }
  }

  // `scratch_` is reused for each date, which avoids a new string per record. Its content lasts
  // only until the next date is parsed.
  Date parse_date() {
    parse_string(scratch_);
    std::optional<Date> date = platform::parse_iso_date(scratch_);
    if (!date) malformed("invalid date");
    return *date;
  }

  // A JSON string (RFC 8259): raw control characters and ill-formed UTF-8 are
  // errors, escapes are decoded, surrogate pairs joined and lone surrogates refused.
  void parse_string(std::string& out) {
    // Callers pass the same string again for the next name or date, so old content must go first.
    out.clear();
    if (peek() != '"') malformed("expected a string");
    ++position_;
    for (;;) {
      if (!fill()) malformed("unterminated string");
      std::size_t start = position_;
      while (position_ < length_ && is_plain_ascii(static_cast<unsigned char>(buffer_[position_]))) ++position_;
      out.append(buffer_.data() + start, position_ - start);
      // The buffer ended inside the string. The part so far is saved in `out`, and the next round
      // refills, so a string may span any number of buffers.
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

  // Reads byte by byte because a sequence may straddle two buffers. Only the second byte has a
  // range that depends on the lead: ED A0 would start a surrogate and is refused, while E2 82
  // announces three bytes, of which the last need only be a continuation byte.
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

  // Starts behind the backslash. Only 'u' leaves the switch to go on below; the end of the file
  // falls into the default case.
  void parse_escape(std::string& out) {
    int c = next();
    switch (c) {
      case '"': out.push_back('"'); return;
      case '\\': out.push_back('\\'); return;
      case '/': out.push_back('/'); return;
      case 'b': out.push_back('\b'); return;
      case 'f': out.push_back('\f'); return;
      case 'n': out.push_back('\n'); return;
      case 'r': out.push_back('\r'); return;
      case 't': out.push_back('\t'); return;
      case 'u': break;
      default: malformed("invalid escape");
    }
    std::uint32_t code_point = parse_hex4();
    if (code_point >= 0xDC00 && code_point <= 0xDFFF) malformed("lone surrogate in escape");
    if (code_point >= 0xD800 && code_point <= 0xDBFF) {
      // The operands run from left to right and each consumes one byte, so the backslash is tested
      // before the 'u'.
      if (next() != '\\' || next() != 'u') malformed("lone surrogate in escape");
      std::uint32_t low = parse_hex4();
      if (low < 0xDC00 || low > 0xDFFF) malformed("lone surrogate in escape");
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
    }
    // encode_utf8 does not check for surrogates, so the tests above are what keep ill-formed UTF-8
    // out of the result.
    platform::append_utf8(out, code_point);
  }

  // Takes exactly four digits in either case, so the value is at most 0xFFFF. "00e9" gives 14 * 16
  // + 9 = 233.
  std::uint32_t parse_hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      int c = next();
      std::uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        malformed("invalid \\u escape");
      }
      value = value * 16 + digit;
    }
    return value;
  }

  int descriptor_;
  std::array<char, kBufferSize> buffer_;
  std::size_t position_ = 0;
  std::size_t length_ = 0;
  std::uint64_t consumed_ = 0;
  std::string scratch_;
};

fs::path state_file_path(const AppPaths& paths) { return paths.data_dir / kStateFileName; }

}  // namespace

std::string_view StateError::message() const {
  switch (kind_) {
    case Kind::Inspect:
      return "Could not inspect the download history file.";
    case Kind::Read:
      return "Could not read the download history file.";
    case Kind::Malformed:
      return "The download history file is malformed or has an unsupported schema.";
    case Kind::CreateDirectory:
      return "Could not create the application data directory.";
    case Kind::CreateTemporary:
      return "Could not create a temporary download history file.";
    case Kind::Serialize:
      return "Could not serialize the download history.";
    case Kind::Write:
      return "Could not write the download history.";
    case Kind::Publish:
      return "Could not publish the download history file.";
  }
  return {};
}

// An error carries either a system error code or a text of its own. The code wins when it is set
// and is shown with its number, as in "Permission denied (os error 13)" on Linux.
std::string StateError::cause() const {
  if (os_error_) return fmt::format("{} (os error {})", os_error_.message(), os_error_.value());
  return detail_;
}

std::expected<DownloadState, StateError> DownloadState::load(const AppPaths& paths) {
  fs::path path = state_file_path(paths);
  int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    // Saved at once, because the stat call below may overwrite errno. A missing file is no error
    // but an empty history, as on a first run.
    std::error_code open_error = last_error();
    if (open_error == std::errc::no_such_file_or_directory) return DownloadState{};
    struct stat metadata {};
    // Tells two cases apart: if stat fails too, for instance because a parent directory may not be
    // searched, the path could not even be inspected; if it succeeds, the file is there but cannot
    // be opened. A file that vanished in between is reported with the original open error.
    if (::stat(path.c_str(), &metadata) != 0 && errno != ENOENT) {
      return std::unexpected(StateError(StateError::Kind::Inspect, last_error()));
    }
    return std::unexpected(StateError(StateError::Kind::Read, open_error));
  }
  // Owns the descriptor before parsing starts, so it is closed on success, on a ReadFailure and on
  // any other exception.
  const platform::UniqueFd file(descriptor);
  try {
    return StateParser(file.get()).parse_file();
  } catch (ReadFailure& failure) {
    return std::unexpected(std::move(failure.error));
  }
}

// The steps run in a fixed order: directory, temporary file, content, flush, optional sync, close,
// publish. Publishing is the only one that touches the history file, so a failure before it leaves
// the previous history as it was.
std::expected<void, StateError> detail::save_state(const AppPaths& paths,
                                                   const DownloadState::DownloadedInvoices& downloaded_invoices,
                                                   const DownloadState::DiscoveredOrderInvoices& discovered_order_invoices,
                                                   Durability durability) {
  fs::path target = state_file_path(paths);
  fs::path directory = target.parent_path();
  invariant(!directory.empty(), "the state path always has an application data directory");

  std::error_code directory_error;
  fs::create_directories(directory, directory_error);
  if (directory_error) return std::unexpected(StateError(StateError::Kind::CreateDirectory, directory_error));

  auto temporary = platform::TemporaryFile::create_in(directory);
  if (!temporary) return std::unexpected(StateError(StateError::Kind::CreateTemporary, temporary.error()));

  BufferedWriter out(*temporary);
  StateSerializer serializer(out);
  if (!serializer.write(downloaded_invoices, discovered_order_invoices)) {
    // The write error is asked first, because serialization also stops for one and then has no
    // invalid text to name. A full disk thus shows up as Serialize when a buffer fills midway, and
    // as Write when only the last flush hits it.
    if (out.error()) return std::unexpected(StateError(StateError::Kind::Serialize, *out.error()));
    return std::unexpected(StateError(StateError::Kind::Serialize, serializer.invalid_text()));
  }
  out.put('\n');
  out.flush();
  if (out.error()) return std::unexpected(StateError(StateError::Kind::Write, *out.error()));
  // Must come before publishing: otherwise a crash could leave the new name in place with content
  // that never reached the disk.
  if (durability == Durability::Synced) {
    if (auto synced = temporary->sync(); !synced) {
      return std::unexpected(StateError(StateError::Kind::Write, synced.error()));
    }
  }
  // Checked because some file systems report a failed write only on close, and such a file must
  // not replace a good one.
  if (auto closed = temporary->close(); !closed) {
    return std::unexpected(StateError(StateError::Kind::Write, closed.error()));
  }
  if (auto published = std::move(*temporary).publish_replacing(target); !published) {
    return std::unexpected(StateError(StateError::Kind::Publish, published.error()));
  }
  return {};
}

std::expected<void, StateError> DownloadState::save(const AppPaths& paths) const {
  return detail::save_state(paths, downloaded_invoices, discovered_order_invoices, detail::Durability::Synced);
}

// Asks only the map in memory, not whether the invoice file still exists. The lookup by
// string_view needs the map's transparent comparator, which avoids building a string for each
// query.
bool DownloadState::is_downloaded(std::string_view invoice_id) const {
  return downloaded_invoices.find(invoice_id) != downloaded_invoices.end();
}

std::expected<void, StateError> DownloadState::record_downloaded(const AppPaths& paths, std::string invoice_id,
                                                                 DownloadRecord record) {
  // The change is made in place and undone unless the file was published:
  // the same outcome as changing a copy, without copying the whole history
  // once per downloaded invoice. Undoing allocates nothing, so it cannot fail.
  auto [entry, inserted] = downloaded_invoices.try_emplace(std::move(invoice_id), record);
  if (!inserted) std::swap(entry->second, record);  // `record` now keeps the previous one
  bool published = false;
  // Runs on each way out, including an exception from the save. It refers to `published` rather
  // than copying it, so it sees the value set after the save. If the entry existed, `previous` is
  // the `record` parameter, which holds the old value after the swap, and swapping again restores
  // it.
  struct Undo {
    DownloadedInvoices& map;
    DownloadedInvoices::iterator entry;
    bool inserted;
    DownloadRecord& previous;
    const bool& published;
    ~Undo() {
      if (published) return;
      if (inserted) {
        map.erase(entry);
      } else {
        std::swap(entry->second, previous);
      }
    }
  } undo{downloaded_invoices, entry, inserted, record, published};

  auto saved = detail::save_state(paths, downloaded_invoices, discovered_order_invoices, detail::Durability::Synced);
  published = saved.has_value();
  return saved;
}

// Answers only if date and status are unchanged and each listed invoice is downloaded; one missing
// identifier makes the whole order a miss. An empty list is a miss too, so an order without
// invoices is not settled by the cache.
std::optional<std::vector<std::string>> DownloadState::cached_order_invoices(std::string_view key, Date order_date,
                                                                             std::string_view status) const {
  auto entry = discovered_order_invoices.find(key);
  if (entry == discovered_order_invoices.end()) return std::nullopt;
  const OrderInvoiceRecord& record = entry->second;
  if (record.order_date != order_date || record.status != status || record.invoice_ids.empty()) return std::nullopt;
  for (const std::string& id : record.invoice_ids) {
    if (!is_downloaded(id)) return std::nullopt;
  }
  return record.invoice_ids;
}

// An update with a value sets that key, one without a value removes it. All of them go into a
// single save, so they take effect together or not at all.
std::expected<void, StateError> DownloadState::persist_order_cache_updates(const AppPaths& paths,
                                                                           OrderCacheUpdates updates) {
  // Updates that would leave the cache as it is write nothing; finding that
  // out needs no copy.
  bool changes_something = false;
  for (const auto& [key, update] : updates) {
    auto existing = discovered_order_invoices.find(key);
    bool present = existing != discovered_order_invoices.end();
    // Reads as: a set changes something if the key is absent or its record differs, a removal only
    // if the key is present.
    if (update ? !present || existing->second != *update : present) {
      changes_something = true;
      break;
    }
  }
  if (!changes_something) return {};

  // Works on a copy, so a failed save or an exception leaves the member untouched without any
  // undo. It is made only after the check above found a real change.
  DiscoveredOrderInvoices changed = discovered_order_invoices;
  for (auto& [key, update] : updates) {
    if (update) {
      changed.insert_or_assign(key, std::move(*update));
    } else {
      changed.erase(key);
    }
  }
  auto saved = detail::save_state(paths, downloaded_invoices, changed, detail::Durability::Synced);
  if (!saved) return saved;
  discovered_order_invoices = std::move(changed);
  return {};
}

// Saves an empty history instead of deleting the file, so a later load still finds a valid
// document. The maps in memory are emptied only after the save succeeded.
std::expected<void, StateError> DownloadState::clear(const AppPaths& paths) {
  auto saved = detail::save_state(paths, {}, {}, detail::Durability::Synced);
  if (!saved) return saved;
  downloaded_invoices.clear();
  discovered_order_invoices.clear();
  return {};
}

}  // namespace quorvane_downloader
