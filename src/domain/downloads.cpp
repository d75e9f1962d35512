#include "downloads.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/invariant.h"
#include "logging.h"
#include "platform/ascii.h"
#include "platform/mime.h"
#include "platform/translation.h"

namespace quorvane_downloader {

namespace {

using platform::translatable;

// TRANSLATORS: {reason} is one of the "the response ..." clauses.
constexpr std::string_view kNamingWarningTemplate = translatable("Used fallback filename {filename} because {reason}.");

constexpr std::uint16_t kStatusOk = 200;

std::unexpected<DownloadError> vendor_failure(VendorError::Kind kind) {
  return std::unexpected(DownloadError::vendor(VendorError(kind)));
}

std::unexpected<DownloadError> failure(DownloadError::Kind kind, std::error_code os_error = {}) {
  return std::unexpected(DownloadError(kind, os_error));
}

constexpr std::string_view kFolderNotSyncedEvent = "published invoice folder could not be synced";

// The whole publication. A folder that cannot be synced after the rename does
// not undo it: the file stands there whole (and has replaced the old one), so
// it counts as published and is recorded; only the log says that a power cut
// could still take its name away.
std::expected<void, DownloadError> commit(TemporaryInvoiceFile temporary_file, const std::filesystem::path& destination,
                                          platform::Placement placement) {
  auto committed = std::move(temporary_file.file).commit(destination, placement);
  if (!committed) {
    switch (committed.error().step) {
      case platform::CommitError::Step::WriteFile:
        return failure(DownloadError::Kind::WriteTemporaryFile, committed.error().cause);
      case platform::CommitError::Step::DestinationExists:
        return failure(DownloadError::Kind::DestinationExists);
      case platform::CommitError::Step::Publish:
        return failure(DownloadError::Kind::Publish, committed.error().cause);
    }
    panic("unknown commit step");
  }
  if (committed->folder_sync_error) {
    logging::event(logging::Level::Warn, logging::kTargetDownloads, kFolderNotSyncedEvent,
                   logging::with_os_error({}, committed->folder_sync_error));
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors and warnings

DownloadError DownloadError::vendor(VendorError error) {
  DownloadError result(Kind::Vendor);
  result.vendor_error_ = std::move(error);
  return result;
}

DownloadError::DownloadError(Kind kind, std::error_code os_error) : kind_(kind), os_error_(os_error) {}

namespace {

// What the user reads (in English, looked up when shown) and what the log
// records, for each kind but Vendor, whose error says both itself.
struct KindText {
  std::string_view message;
  std::string_view log_code;
};

KindText kind_text(DownloadError::Kind kind) {
  using Kind = DownloadError::Kind;
  switch (kind) {
    case Kind::Vendor:
      break;
    case Kind::DestinationExists:
      return {translatable("The invoice destination already exists."), "destination_exists"};
    case Kind::DestinationNotRegular:
      return {translatable("An existing invoice destination is not a regular file."), "destination_not_regular"};
    case Kind::InspectDestination:
      return {translatable("Could not inspect the invoice destination."), "inspect_destination"};
    case Kind::CreateTemporaryFile:
      return {translatable("Could not create a temporary invoice file."), "create_temporary_file"};
    case Kind::WriteTemporaryFile:
      return {translatable("Could not write the temporary invoice file."), "write_temporary_file"};
    case Kind::InvalidPdf:
      return {translatable("Quorvane did not return a PDF file."), "invalid_pdf"};
    case Kind::Publish:
      return {translatable("Could not publish the completed invoice file."), "publish"};
  }
  panic("unknown download error");
}

}  // namespace

std::string DownloadError::message() const {
  if (kind_ != Kind::Vendor) return std::string(platform::tr(kind_text(kind_).message));
  invariant(vendor_error_.has_value(), "a vendor download error carries its vendor error");
  return vendor_error_->message();
}

std::string_view DownloadError::log_code() const {
  if (kind_ != Kind::Vendor) return kind_text(kind_).log_code;
  invariant(vendor_error_.has_value(), "a vendor download error carries its vendor error");
  return vendor_error_->log_code();
}

std::string RecordedDownloadError::message() const {
  return std::visit([](const auto& error) { return std::string(error.message()); }, error_);
}

std::error_code RecordedDownloadError::os_error() const {
  struct Cause {
    std::error_code operator()(const PathError& error) const { return error.cause(); }
    std::error_code operator()(const DownloadError& error) const { return error.os_error(); }
    std::error_code operator()(const StateError& error) const { return error.os_error(); }
  };
  return std::visit(Cause{}, error_);
}

std::string InvoiceNamingWarning::message() const {
  return fmt::format(fmt::runtime(platform::tr(kNamingWarningTemplate)), fmt::arg("filename", fallback_filename),
                     fmt::arg("reason", platform::tr(quorvane_downloader::message(reason))));
}

std::string InvoiceNamingWarning::log_message() const {
  return fmt::format(fmt::runtime(kNamingWarningTemplate), fmt::arg("filename", fallback_filename),
                     fmt::arg("reason", quorvane_downloader::message(reason)));
}

// ---------------------------------------------------------------------------
// One invoice

std::expected<InvoiceDownloadOutcome, RecordedDownloadError> download_recorded_invoice(VendorClient& client,
                                                                                      const AppPaths& paths,
                                                                                      DownloadState& history,
                                                                                      const Invoice& invoice,
                                                                                      DownloadMode mode) {
  using Outcome = InvoiceDownloadOutcome;
  if (mode == DownloadMode::NewOnly && history.is_downloaded(invoice.id)) {
    return Outcome{Outcome::Kind::AlreadyDownloaded, std::nullopt};
  }

  auto year_directory = paths.prepare_invoice_year_directory(invoice);
  if (!year_directory) return std::unexpected(RecordedDownloadError(year_directory.error()));

  auto temporary = download_to_temporary(client, invoice, *year_directory);
  if (!temporary) return std::unexpected(RecordedDownloadError(std::move(temporary.error())));

  auto relative = recorded_relative_path(invoice, temporary->invoice_number);
  if (!relative) return std::unexpected(RecordedDownloadError(relative.error()));
  auto& [relative_path, naming_warning] = *relative;
  const std::filesystem::path destination = paths.download_dir / relative_path;

  std::expected<void, DownloadError> published;
  switch (mode) {
    case DownloadMode::NewOnly:
      published = ensure_destination_is_available(destination);
      if (published) {
        published = publish(std::move(*temporary), destination);
      } else if (published.error().kind() == DownloadError::Kind::DestinationExists &&
                 temporary->file.same_contents_as(destination).value_or(false)) {
        // A run stopped between publishing this very file and recording it. The
        // file is what the portal serves, byte for byte: it only needs its record,
        // and the fresh copy goes.
        published = {};
      }
      break;
    case DownloadMode::Redownload: {
      auto regular_file_there = inspect_redownload_destination(destination);
      if (!regular_file_there) {
        published = std::unexpected(std::move(regular_file_there.error()));
      } else if (*regular_file_there) {
        published = publish_replacement(std::move(*temporary), destination);
      } else {
        published = publish(std::move(*temporary), destination);
      }
      break;
    }
  }
  if (!published) return std::unexpected(RecordedDownloadError(std::move(published.error())));

  if (auto recorded = history.record_downloaded(paths, invoice.id, DownloadRecord{invoice.order_date, relative_path});
      !recorded) {
    return std::unexpected(RecordedDownloadError(std::move(recorded.error()), std::move(naming_warning)));
  }
  return Outcome{Outcome::Kind::Downloaded, std::move(naming_warning)};
}

// Only the media type counts: its parameters may say anything. A value with
// bytes outside visible ASCII and tab is not trusted to say even that.
bool is_pdf_content_type(std::string_view value) {
  const auto mime = platform::parse_content_type(value);
  return mime && mime->essence() == kPdfMediaType;
}

std::expected<TemporaryInvoiceFile, DownloadError> download_to_temporary(VendorClient& client, const Invoice& invoice,
                                                                         const std::filesystem::path& directory) {
  if (!is_safe_invoice_url(invoice, client.base_url())) return vendor_failure(VendorError::Kind::UnsafeInvoiceLink);

  auto response = client.send_request(HttpRequest::get(invoice.download_url));
  if (!response) return std::unexpected(DownloadError::vendor(std::move(response.error())));

  // Redirects stayed on the origin, but they could still have led somewhere else than this invoice.
  if (!is_safe_invoice_download_url(response->url(), invoice.id, client.base_url())) {
    return vendor_failure(VendorError::Kind::UnsafeInvoiceLink);
  }
  if (response->status() != kStatusOk) {
    return std::unexpected(DownloadError::vendor(VendorError::http_status(response->status())));
  }
  auto content_type = response->header(platform::kContentTypeHeader);
  if (!content_type || !is_pdf_content_type(*content_type)) return vendor_failure(VendorError::Kind::UnexpectedInvoiceContentType);

  auto invoice_number = invoice_number_from_headers(response->headers());

  // Without a name until it is complete, where the file system allows: a
  // process killed during the download then leaves nothing behind.
  auto file = platform::TemporaryFile::create_unnamed_in(directory);
  if (!file) return failure(DownloadError::Kind::CreateTemporaryFile, file.error());

  // From here on every early return drops `file`, which deletes it.
  PdfHeaderBuffer header;
  PdfTailBuffer tail;
  for (;;) {
    auto chunk = read_body_chunk(*response);
    if (!chunk) return std::unexpected(DownloadError::vendor(std::move(chunk.error())));
    if (!*chunk) break;
    std::string_view data = **chunk;
    if (data.empty()) continue;
    if (auto valid = validate_pdf_header(header, data); !valid) return std::unexpected(std::move(valid.error()));
    if (auto written = file->write(data); !written) {
      return failure(DownloadError::Kind::WriteTemporaryFile, written.error());
    }
    remember_pdf_tail(tail, data);
  }
  if (std::string_view(header.bytes.data(), header.length) != kPdfSignature || !has_pdf_end_marker(tail)) {
    return failure(DownloadError::Kind::InvalidPdf);
  }
  return TemporaryInvoiceFile{std::move(*file), std::move(invoice_number)};
}

std::expected<void, DownloadError> validate_pdf_header(PdfHeaderBuffer& header, std::string_view chunk) {
  if (header.length == header.bytes.size()) return {};
  std::size_t take = std::min(header.bytes.size() - header.length, chunk.size());
  std::copy_n(chunk.begin(), take, header.bytes.begin() + static_cast<std::ptrdiff_t>(header.length));
  header.length += take;
  if (header.length == header.bytes.size() && std::string_view(header.bytes.data(), header.length) != kPdfSignature) {
    return failure(DownloadError::Kind::InvalidPdf);
  }
  return {};
}

void remember_pdf_tail(PdfTailBuffer& tail, std::string_view chunk) {
  const std::size_t capacity = tail.bytes.size();
  if (chunk.size() >= capacity) {
    std::memcpy(tail.bytes.data(), chunk.data() + chunk.size() - capacity, capacity);
    tail.length = capacity;
    return;
  }
  // The older bytes that still fit move to the front, the chunk goes after them.
  std::size_t keep = std::min(tail.length, capacity - chunk.size());
  std::memmove(tail.bytes.data(), tail.bytes.data() + tail.length - keep, keep);
  if (!chunk.empty()) std::memcpy(tail.bytes.data() + keep, chunk.data(), chunk.size());
  tail.length = keep + chunk.size();
}

bool has_pdf_end_marker(const PdfTailBuffer& tail) {
  // The buffer holds no more than the marker and the bytes allowed after it: a
  // marker anywhere in it is close enough to the end.
  return std::string_view(tail.bytes.data(), tail.length).find(kPdfEndMarker) != std::string_view::npos;
}

std::expected<std::pair<std::filesystem::path, std::optional<InvoiceNamingWarning>>, PathError>
recorded_relative_path(const Invoice& invoice, const std::expected<std::string, InvoiceFilenameIssue>& invoice_number) {
  using Result = std::pair<std::filesystem::path, std::optional<InvoiceNamingWarning>>;
  if (invoice_number) {
    auto numbered = AppPaths::numbered_invoice_relative_path(invoice, *invoice_number);
    if (!numbered) return std::unexpected(numbered.error());
    return Result{std::move(*numbered), std::nullopt};
  }
  auto fallback = AppPaths::fallback_invoice_relative_path(invoice);
  if (!fallback) return std::unexpected(fallback.error());
  InvoiceNamingWarning warning{fallback->filename().string(), invoice_number.error()};
  return Result{std::move(*fallback), std::move(warning)};
}

// ---------------------------------------------------------------------------
// Destinations and publication

std::expected<void, DownloadError> ensure_destination_is_available(const std::filesystem::path& destination) {
  auto entry = platform::entry_type_no_follow(destination);
  if (!entry) return failure(DownloadError::Kind::InspectDestination, entry.error());
  if (*entry) return failure(DownloadError::Kind::DestinationExists);
  return {};
}

std::expected<bool, DownloadError> inspect_redownload_destination(const std::filesystem::path& destination) {
  auto entry = platform::entry_type_no_follow(destination);
  if (!entry) return failure(DownloadError::Kind::InspectDestination, entry.error());
  if (!*entry) return false;
  switch (**entry) {
    case platform::EntryType::RegularFile:
      return true;
    case platform::EntryType::Other:
      return failure(DownloadError::Kind::DestinationNotRegular);
  }
  panic("unknown entry type");
}

std::expected<void, DownloadError> publish(TemporaryInvoiceFile temporary_file,
                                           const std::filesystem::path& destination) {
  return commit(std::move(temporary_file), destination, platform::Placement::NoReplace);
}

std::expected<void, DownloadError> publish_replacement(TemporaryInvoiceFile temporary_file,
                                                       const std::filesystem::path& destination) {
  // Synced before the destination is looked at, so that the look and the
  // rename stay as close together as they can; the commit does not sync again.
  if (auto synced = temporary_file.file.sync(); !synced) {
    return failure(DownloadError::Kind::WriteTemporaryFile, synced.error());
  }
  auto entry = platform::entry_type_no_follow(destination);
  if (!entry) return failure(DownloadError::Kind::InspectDestination, entry.error());
  // The file to replace went away meanwhile: nothing is published on a guess.
  if (!*entry) return failure(DownloadError::Kind::InspectDestination, std::error_code(ENOENT, std::system_category()));
  switch (**entry) {
    case platform::EntryType::RegularFile:
      break;
    case platform::EntryType::Other:
      return failure(DownloadError::Kind::DestinationNotRegular);
  }
  return commit(std::move(temporary_file), destination, platform::Placement::Replace);
}

}  // namespace quorvane_downloader
