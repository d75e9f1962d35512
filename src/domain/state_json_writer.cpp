// The writer of state.json: its exact layout, written through one buffer.

#include <array>
#include <cstddef>
#include <cstring>

#include <fmt/core.h>

#include "platform/json_text.h"
#include "state_json.h"

namespace quorvane_downloader::state_json {

namespace {

// ---------------------------------------------------------------------------
// Writing

// Collects output in one buffer and writes it out whenever it is full. After
// the first failed write everything else is dropped and the error kept.
class BufferedWriter {
 public:
  explicit BufferedWriter(platform::TemporaryFile& file) : file_(file) {}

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

  void put(char c) {
    if (used_ == kBufferSize) flush();
    buffer_[used_++] = c;
  }

  void flush() {
    write_out(std::string_view(buffer_.data(), used_));
    used_ = 0;
  }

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
  bool write(const DownloadedInvoices& downloaded,
             const DiscoveredOrderInvoices& discovered) {
    out_.append(kFileOpen);
    bool written = map(downloaded, "an invoice identifier", [&](const DownloadRecord& record) {
      out_.append(kRelativePathMember);
      return string(record.relative_path.native()) || fail_text("a relative path");
    });
    if (!written) return false;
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
      if (!first) out_.append(kEntrySeparator);
      first = false;
      out_.append(kEntryIndent);
      if (!string(key)) return fail_text(key_kind);
      out_.append(kRecordOpen);
      date(record.order_date);
      if (!rest(record)) return false;
      out_.append(kRecordClose);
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

  void date(Date value) {
    out_.put('"');
    out_.append(platform::format_iso_date(value));
    out_.put('"');
  }

  bool string(std::string_view text) { return platform::json::append_string(out_, text); }

  bool fail_text(std::string_view what) {
    if (invalid_text_.empty()) invalid_text_ = fmt::format("{} is not valid UTF-8", what);
    return false;
  }

  BufferedWriter& out_;
  std::string invalid_text_;
};

}  // namespace

std::expected<void, StateError> write(platform::TemporaryFile& file,
                                      const DownloadedInvoices& downloaded_invoices,
                                      const DiscoveredOrderInvoices& discovered_order_invoices) {
  BufferedWriter out(file);
  StateSerializer serializer(out);
  if (!serializer.write(downloaded_invoices, discovered_order_invoices)) {
    if (out.error()) return std::unexpected(StateError(StateError::Kind::Serialize, *out.error()));
    return std::unexpected(StateError(StateError::Kind::Serialize, serializer.invalid_text()));
  }
  out.put('\n');
  out.flush();
  if (out.error()) return std::unexpected(StateError(StateError::Kind::Write, *out.error()));
  return {};
}

}  // namespace quorvane_downloader::state_json
