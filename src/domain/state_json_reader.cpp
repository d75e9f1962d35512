// The reader of state.json: strict, for exactly its layout. Every value's type
// is known from its key, so anything else is an error at the byte where it
// shows, and no value of unknown shape is ever skipped.

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "platform/fd.h"
#include "platform/json_reader.h"
#include "state_json.h"

namespace quorvane_downloader::state_json {

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using json::Read;

// The deepest value of the file: the list of an order's invoice ids, in its
// record, in the map of orders, in the top-level object.
constexpr std::size_t kMaxDepth = 4;

// The members of each object, by their index in these lists.
enum : std::size_t { kDownloadedInvoices, kDiscoveredOrderInvoices };
constexpr std::array<json::Member, 2> kFileMembers = {{
    {kDownloadedInvoicesKey, json::Presence::Required},
    // A history without cached orders leaves the member out.
    {kDiscoveredOrderInvoicesKey, json::Presence::Optional},
}};
enum : std::size_t { kDownloadOrderDate, kDownloadRelativePath };
constexpr std::array<json::Member, 2> kDownloadRecordMembers = {{
    {kOrderDateKey, json::Presence::Required},
    {kRelativePathKey, json::Presence::Required},
}};
enum : std::size_t { kOrderOrderDate, kOrderStatus, kOrderInvoiceIds };
constexpr std::array<json::Member, 3> kOrderRecordMembers = {{
    {kOrderDateKey, json::Presence::Required},
    {kStatusKey, json::Presence::Required},
    {kInvoiceIdsKey, json::Presence::Required},
}};

// The file, read through a buffer of kBufferSize bytes.
class FileSource final : public json::Source {
 public:
  explicit FileSource(int descriptor) : descriptor_(descriptor) {}

  std::expected<std::string_view, std::error_code> next_piece() override {
    auto got = platform::read_some(descriptor_, buffer_);
    if (!got) return std::unexpected(got.error());
    return std::string_view(buffer_.data(), *got);
  }

 private:
  int descriptor_;
  std::array<char, kBufferSize> buffer_;
};

Read<> read_date(json::Reader& reader, Date& date) {
  std::string text;
  if (auto read = reader.read_string(text); !read) return read;
  std::optional<Date> parsed = platform::parse_iso_date(text);
  if (!parsed) return std::unexpected(reader.malformed("invalid date"));
  date = *parsed;
  return {};
}

Read<DownloadRecord> read_download_record(json::Reader& reader) {
  Date order_date{};
  std::string relative_path;
  auto read = reader.read_record(kDownloadRecordMembers, json::OtherMembers::Refused, [&](std::size_t member) {
    return member == kDownloadOrderDate ? read_date(reader, order_date) : reader.read_string(relative_path);
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return DownloadRecord{order_date, fs::path(std::move(relative_path))};
}

Read<OrderInvoiceRecord> read_order_record(json::Reader& reader) {
  OrderInvoiceRecord record{};
  auto read = reader.read_record(kOrderRecordMembers, json::OtherMembers::Refused, [&](std::size_t member) -> Read<> {
    if (member == kOrderOrderDate) return read_date(reader, record.order_date);
    if (member == kOrderStatus) return reader.read_string(record.status);
    return reader.read_array([&] { return reader.read_string(record.invoice_ids.emplace_back()); });
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return record;
}

// One of the file's maps, each entry's record read by `read_record`. Entries
// arrive in key order, so the end is the right place to insert; a key given
// twice keeps its last record.
template <class Map, class ReadRecord>
Read<> read_map(json::Reader& reader, Map& out, ReadRecord read_record) {
  return reader.read_object([&](std::string& key) -> Read<> {
    auto record = read_record(reader);
    if (!record) return std::unexpected(std::move(record.error()));
    out.insert_or_assign(out.end(), std::move(key), std::move(*record));
    return {};
  });
}

StateError state_error(const json::ReadError& error) {
  if (error.kind == json::ReadError::Kind::Source) return StateError(StateError::Kind::Read, error.source_error);
  return StateError(StateError::Kind::Malformed, error.detail());
}

}  // namespace

std::expected<HistoryRecords, StateError> read(int descriptor) {
  FileSource source(descriptor);
  json::Reader reader(source, kMaxDepth);
  HistoryRecords records;
  auto read = reader.read_record(kFileMembers, json::OtherMembers::Refused, [&](std::size_t member) {
    return member == kDownloadedInvoices ? read_map(reader, records.downloaded_invoices, read_download_record)
                                         : read_map(reader, records.discovered_order_invoices, read_order_record);
  });
  if (read) read = reader.finish();
  if (!read) return std::unexpected(state_error(read.error()));
  return records;
}

}  // namespace quorvane_downloader::state_json
