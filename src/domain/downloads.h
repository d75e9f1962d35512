#pragma once

// One invoice from the portal to its final file: fetched into a temporary file
// beside its destination, checked as a PDF, published without overwriting
// anything (or replacing only a regular file when redownloading), and recorded
// in the history.

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "download_mode.h"
#include "paths.h"
#include "platform/files.h"
#include "state.h"
#include "portal/client.h"
#include "portal/invoices.h"

namespace quorvane_downloader {

// %PDF-: the first five bytes of every PDF file.
inline constexpr std::string_view kPdfSignature = "%PDF-";
// %%EOF: what ends a PDF file. Readers accept up to 1,024 bytes after it (line ends,
// padding); a body without it there is cut short or something else.
inline constexpr std::string_view kPdfEndMarker = "%%EOF";
inline constexpr std::size_t kMaxBytesAfterPdfEndMarker = 1024;
inline constexpr std::string_view kPdfMediaType = "application/pdf";

class DownloadError {
 public:
  enum class Kind {
    Vendor,
    DestinationExists,
    DestinationNotRegular,
    InspectDestination,
    CreateTemporaryFile,
    WriteTemporaryFile,
    InvalidPdf,
    Publish,
  };

  static DownloadError vendor(VendorError error);
  // A kind without payload, or one with the operating-system error behind it (log only).
  explicit DownloadError(Kind kind, std::error_code os_error = {});

  Kind kind() const { return kind_; }
  const std::optional<VendorError>& vendor_error() const { return vendor_error_; }
  std::error_code os_error() const { return os_error_; }
  // The sentence the user sees, in the user's language; never the operating-system error.
  std::string message() const;
  // The stable log code: "destination_exists", ..., the vendor code for Vendor.
  std::string_view log_code() const;

 private:
  Kind kind_;
  std::optional<VendorError> vendor_error_;
  std::error_code os_error_;
};

// The invoice number was unusable and the fallback name was taken instead.
struct InvoiceNamingWarning {
  std::string fallback_filename;  // the final component of the fallback path
  InvoiceFilenameIssue reason;
  // "Used fallback filename {filename} because {reason}.", in the user's language.
  std::string message() const;
  // The same in English, for the log.
  std::string log_message() const;
  friend bool operator==(const InvoiceNamingWarning&, const InvoiceNamingWarning&) = default;
};

// What download_recorded_invoice can fail with: the file name or year folder,
// the download, or the history after publication (the file then stays).
class RecordedDownloadError {
 public:
  explicit RecordedDownloadError(PathError error) : error_(std::move(error)) {}
  explicit RecordedDownloadError(DownloadError error) : error_(std::move(error)) {}
  // The file was published, under the fallback name when `naming_warning` says so,
  // but the history could not record it.
  explicit RecordedDownloadError(StateError error, std::optional<InvoiceNamingWarning> naming_warning = std::nullopt)
      : error_(std::move(error)), naming_warning_(std::move(naming_warning)) {}

  const std::variant<PathError, DownloadError, StateError>& error() const { return error_; }
  const PathError* path() const { return std::get_if<PathError>(&error_); }
  const DownloadError* download() const { return std::get_if<DownloadError>(&error_); }
  const StateError* state() const { return std::get_if<StateError>(&error_); }
  // Only with a StateError: the published file's naming warning, if any.
  const std::optional<InvoiceNamingWarning>& naming_warning() const { return naming_warning_; }
  // The wrapped error's message, unchanged.
  std::string message() const;
  // The operating-system error behind the wrapped error, if any (for the log).
  std::error_code os_error() const;

 private:
  std::variant<PathError, DownloadError, StateError> error_;
  std::optional<InvoiceNamingWarning> naming_warning_;
};

// A complete, checked download waiting in its temporary file.
struct TemporaryInvoiceFile {
  platform::TemporaryFile file;
  std::expected<std::string, InvoiceFilenameIssue> invoice_number;
};

struct InvoiceDownloadOutcome {
  enum class Kind { AlreadyDownloaded, Downloaded };
  Kind kind;
  std::optional<InvoiceNamingWarning> naming_warning;  // only with Downloaded
};

// The first five bytes of a body, gathered across chunks for the PDF check.
struct PdfHeaderBuffer {
  std::array<char, 5> bytes{};
  std::size_t length = 0;
};

// The last bytes of a body, as many as the end marker and what may follow it take,
// kept chunk by chunk so that the file is never read back for the check.
struct PdfTailBuffer {
  std::array<char, kPdfEndMarker.size() + kMaxBytesAfterPdfEndMarker> bytes{};
  std::size_t length = 0;
};

// Fetches, checks, publishes and records one invoice. NewOnly: an invoice already
// in the history is AlreadyDownloaded without a request; nothing at the
// destination is ever replaced. Redownload: fetched again; a regular file at the
// destination is replaced only after a complete, valid download.
std::expected<InvoiceDownloadOutcome, RecordedDownloadError> download_recorded_invoice(VendorClient& client,
                                                                                      const AppPaths& paths,
                                                                                      DownloadState& history,
                                                                                      const Invoice& invoice,
                                                                                      DownloadMode mode);

// Downloads the invoice into a new temporary file in `directory`, streaming the
// body, after checking the URL, the status (exactly 200) and the content type;
// the body must start with the PDF signature, end with the end marker and at most
// 1,024 bytes after it, and its end must be proven (a body that merely stops is a
// network failure). No temporary file survives a failure.
std::expected<TemporaryInvoiceFile, DownloadError> download_to_temporary(VendorClient& client, const Invoice& invoice,
                                                                         const std::filesystem::path& directory);

// Whether a download's Content-Type value says PDF.
bool is_pdf_content_type(std::string_view value);

// Feeds one body chunk to the PDF check, which runs once, when the fifth byte arrives.
std::expected<void, DownloadError> validate_pdf_header(PdfHeaderBuffer& header, std::string_view chunk);
// Feeds one body chunk to the tail, which keeps only the newest bytes.
void remember_pdf_tail(PdfTailBuffer& tail, std::string_view chunk);
// Whether the body fed so far ends with the end marker and at most 1,024 bytes after it.
bool has_pdf_end_marker(const PdfTailBuffer& tail);

// The numbered relative path, or the fallback path with the warning that says why.
std::expected<std::pair<std::filesystem::path, std::optional<InvoiceNamingWarning>>, PathError>
recorded_relative_path(const Invoice& invoice, const std::expected<std::string, InvoiceFilenameIssue>& invoice_number);

// Nothing at all may stand at `destination` (a dangling link counts).
std::expected<void, DownloadError> ensure_destination_is_available(const std::filesystem::path& destination);
// Whether a regular file stands at `destination`; DestinationNotRegular for anything else there.
std::expected<bool, DownloadError> inspect_redownload_destination(const std::filesystem::path& destination);

// Moves the file to `destination` unless something stands there. The data is
// synced before the rename and the folder after it, so that a file the history
// then names survives a power cut whole: WriteTemporaryFile when the data
// cannot be synced. A folder that cannot be synced after the rename is only
// logged: the file is published. On failure the temporary file is deleted.
std::expected<void, DownloadError> publish(TemporaryInvoiceFile temporary_file,
                                           const std::filesystem::path& destination);
// Moves the file over the regular file at `destination`, synced as publish does.
// On failure the temporary file is deleted and the existing file stays as it was.
std::expected<void, DownloadError> publish_replacement(TemporaryInvoiceFile temporary_file,
                                                       const std::filesystem::path& destination);

}  // namespace quorvane_downloader
