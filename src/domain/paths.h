#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/date.h"
#include "platform/files.h"
#include "invoice.h"

namespace quorvane_downloader {

class PathError {
 public:
  enum class Kind {
    DataDirectoryUnavailable,
    DownloadsDirectoryUnavailable,
    EmptyInvoiceIdentifier,
    InvoiceIdentifierTooLong,
    InvalidInvoiceNumber,
    InvoiceNumberTooLong,
    CreateDownloadDirectory,
  };

  explicit PathError(Kind kind, std::error_code cause = {}) : kind_(kind), cause_(cause) {}

  Kind kind() const { return kind_; }
  // The operating-system error behind CreateDownloadDirectory, for the log only.
  std::error_code cause() const { return cause_; }
  // The sentence the user sees, in the user's language.
  std::string_view message() const;

  friend bool operator==(const PathError&, const PathError&) = default;

 private:
  Kind kind_;
  std::error_code cause_;
};

// The application identifier: the name of the per-user data folder.
inline constexpr std::string_view kApplicationIdentifier = "qvx-invoice-downloader";
// The folder inside the user's Downloads directory that holds the year folders.
inline constexpr std::string_view kDownloadFolderName = "Quorvane";
inline constexpr std::string_view kLogFolderName = "logs";
// The file in the data folder whose lock says that a run is using the folder.
inline constexpr std::string_view kInstanceLockFileName = "instance.lock";

// The longest invoice number a numbered file name holds for an order of a
// four-digit year: the name, YYYY-MM-DD_<number>.pdf, within the file-name limit.
inline constexpr std::size_t kMaxInvoiceNumberBytes =
    platform::kMaximumFileNameBytes - std::string_view("YYYY-MM-DD_.pdf").size();

// The per-user application data directory by the XDG base-directory rules:
// $XDG_DATA_HOME when it is absolute, else ~/.local/share, then the
// application identifier. Nothing when no home directory can be found.
// Logging uses it too, so that both agree on the folder.
std::optional<std::filesystem::path> application_data_directory();

// Where the program keeps its own data and where invoices go.
struct AppPaths {
  std::filesystem::path data_dir;
  std::filesystem::path download_dir;

  // Resolves the folders from the user's home, XDG_DATA_HOME and the XDG
  // user-dirs file. Creates nothing. Fails when there is no home directory or
  // no Downloads entry.
  static std::expected<AppPaths, PathError> discover();

  std::filesystem::path log_dir() const { return data_dir / kLogFolderName; }

  // Deletes the temporary files that killed runs left where the program
  // writes them: beside the history and in the year folders. Only safe while
  // this run holds the instance lock. Returns how many went, or the first
  // error (the other folders are still swept).
  std::expected<std::size_t, std::error_code> remove_stale_temporary_files() const;

  // Creates the invoice's year folder and its missing parents; returns it,
  // or CreateDownloadDirectory.
  std::expected<std::filesystem::path, PathError> prepare_invoice_year_directory(const Invoice& invoice) const;

  // YYYY/YYYY-MM-DD_NNN-NNN.pdf for an invoice number of digits, one hyphen
  // and digits; InvalidInvoiceNumber or InvoiceNumberTooLong otherwise.
  static std::expected<std::filesystem::path, PathError> numbered_invoice_relative_path(const Invoice& invoice,
                                                                                        std::string_view number);

  // YYYY/YYYY-MM-DD_invoice-ENCODED.pdf with the id's bytes other than
  // a-z, 0-9 and "-" written as "~" and two upper-case hex digits;
  // EmptyInvoiceIdentifier or InvoiceIdentifierTooLong otherwise.
  static std::expected<std::filesystem::path, PathError> fallback_invoice_relative_path(const Invoice& invoice);

  friend bool operator==(const AppPaths&, const AppPaths&) = default;
};

// The Downloads folder named by the XDG user-dirs file text `contents`
// (XDG_DOWNLOAD_DIR="$HOME/Downloads" or an absolute path); nothing when the
// file names none. Exposed for tests.
std::optional<std::filesystem::path> downloads_directory_from_user_dirs(std::string_view contents,
                                                                        const std::filesystem::path& home);

}  // namespace quorvane_downloader
