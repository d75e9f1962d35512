#include "paths.h"
#include "platform/ascii.h"
#include "platform/files.h"
#include "platform/invariant.h"
#include "platform/process.h"
#include "platform/translation.h"

#include <algorithm>
#include <charconv>
#include <cstddef>

namespace quorvane_downloader {

namespace fs = std::filesystem;

namespace {

// XDG base directories: the freedesktop.org base directory rules
constexpr const char* kHomeVariable = "HOME";
constexpr const char* kDataHomeVariable = "XDG_DATA_HOME";
constexpr const char* kConfigHomeVariable = "XDG_CONFIG_HOME";
constexpr std::string_view kDefaultDataHome = ".local/share";
constexpr std::string_view kDefaultConfigHome = ".config";

// XDG user directories: https://www.freedesktop.org/wiki/Software/xdg-user-dirs/
constexpr std::string_view kUserDirsFileName = "user-dirs.dirs";
constexpr std::string_view kDownloadDirKey = "XDG_DOWNLOAD_DIR";
constexpr std::string_view kHomeReference = "$HOME";

constexpr std::string_view kFallbackPrefix = "invoice-";
constexpr std::string_view kPdfExtension = ".pdf";
constexpr std::string_view kHexDigits = "0123456789ABCDEF";

// The value of an environment variable when it is set and absolute: relative
// values are to be ignored by the base-directory rules.
std::optional<fs::path> absolute_variable(const char* name) {
  std::optional<std::string> value = platform::environment_variable(name);
  if (!value || value->empty()) return std::nullopt;
  fs::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// $HOME when set, else the home directory of the passwd entry.
std::optional<fs::path> home_directory() {
  if (auto home = platform::environment_variable(kHomeVariable); home && !home->empty()) return fs::path(*home);
  // A user database that cannot be read gives no home, like one without this user.
  return platform::home_directory_of_user().value_or(std::nullopt);
}

fs::path data_directory_below(const fs::path& home) {
  fs::path data_home = absolute_variable(kDataHomeVariable).value_or(home / kDefaultDataHome);
  return data_home / kApplicationIdentifier;
}

// Blanks around a line of the user-dirs file, a carriage return of a DOS line end included.
constexpr std::string_view kBlanks = " \t\r";

// A double-quoted shell word as xdg-user-dirs-update writes it: a backslash
// escapes the characters special inside double quotes. Nothing when the text
// is not one whole quoted word.
std::optional<std::string> unquote(std::string_view text) {
  if (text.size() < 2 || text.front() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      if (i + 1 != text.size()) return std::nullopt;
      return out;
    }
    if (c == '\\' && i + 1 < text.size()) {
      char next = text[i + 1];
      if (next == '"' || next == '\\' || next == '$' || next == '`') {
        out.push_back(next);
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

void append_date_prefix(std::string& name, Date order_date) {
  name += platform::format_iso_date(order_date);
  name += '_';
}

// The folder below the download folder that holds the invoices of an order.
fs::path year_folder(Date order_date) { return fs::path(platform::format_year(order_date.year())); }

// Whether `name` is one that year_folder gives.
bool is_year_folder(std::string_view name) {
  int year = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), year);
  if (error != std::errc() || end != name.data() + name.size()) return false;
  if (year < static_cast<int>(std::chrono::year::min()) || year > static_cast<int>(std::chrono::year::max())) return false;
  return year_folder(std::chrono::year{year} / 1 / 1).native() == name;
}

}  // namespace

std::string_view PathError::message() const {
  using platform::translatable;
  using platform::tr;
  switch (kind_) {
    case Kind::DataDirectoryUnavailable:
      return tr(translatable("The operating system application data directory is unavailable."));
    case Kind::DownloadsDirectoryUnavailable:
      return tr(translatable("The operating system Downloads directory is unavailable."));
    case Kind::EmptyInvoiceIdentifier:
      return tr(translatable("The invoice identifier is empty."));
    case Kind::InvoiceIdentifierTooLong:
      return tr(translatable("The invoice identifier is too long for a portable filename."));
    case Kind::InvalidInvoiceNumber:
      return tr(translatable("The invoice number is invalid for a portable filename."));
    case Kind::InvoiceNumberTooLong:
      return tr(translatable("The invoice number is too long for a portable filename."));
    case Kind::CreateDownloadDirectory:
      return tr(translatable("Could not create the invoice download directory."));
  }
  panic("unknown path error");
}

std::optional<fs::path> application_data_directory() {
  std::optional<fs::path> home = home_directory();
  if (!home) return std::nullopt;
  return data_directory_below(*home);
}

std::optional<fs::path> downloads_directory_from_user_dirs(std::string_view contents, const fs::path& home) {
  std::optional<fs::path> found;
  // The file is sourced by shells, so a later assignment wins.
  while (!contents.empty()) {
    std::size_t end = contents.find('\n');
    std::string_view line = platform::ascii::trim(contents.substr(0, end), kBlanks);
    contents.remove_prefix(end == std::string_view::npos ? contents.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || platform::ascii::trim(line.substr(0, equals), kBlanks) != kDownloadDirKey) continue;
    std::optional<std::string> value = unquote(platform::ascii::trim(line.substr(equals + 1), kBlanks));
    if (!value) continue;
    std::string_view text = *value;
    if (text.starts_with(kHomeReference)) {
      std::string_view rest = text.substr(kHomeReference.size());
      if (rest.empty()) {
        found = home;
      } else if (rest.front() == '/') {
        // All the slashes go: "$HOME//x" is a folder below the home to a shell,
        // while an absolute path on the right of "/" would replace the home.
        rest.remove_prefix(std::min(rest.find_first_not_of('/'), rest.size()));
        found = rest.empty() ? home : home / rest;
      }
      // "$HOMEWORK" and the like are neither form: ignored.
    } else if (text.starts_with('/')) {
      found = fs::path(text);
    }
    // Relative paths are not allowed by the convention: ignored.
  }
  return found;
}

std::expected<AppPaths, PathError> AppPaths::discover() {
  std::optional<fs::path> home = home_directory();
  if (!home) return std::unexpected(PathError(PathError::Kind::DataDirectoryUnavailable));
  fs::path data_dir = data_directory_below(*home);

  fs::path config_home = absolute_variable(kConfigHomeVariable).value_or(*home / kDefaultConfigHome);
  // Often a link into a collection of settings, so a link is followed; but a
  // named pipe in its place must not hold the start.
  auto contents = platform::read_regular_file(config_home / kUserDirsFileName, platform::FinalLink::Follow);
  if (!contents) return std::unexpected(PathError(PathError::Kind::DownloadsDirectoryUnavailable));
  std::optional<fs::path> downloads = downloads_directory_from_user_dirs(*contents, *home);
  if (!downloads) return std::unexpected(PathError(PathError::Kind::DownloadsDirectoryUnavailable));

  return AppPaths{std::move(data_dir), *downloads / kDownloadFolderName};
}

std::expected<std::size_t, std::error_code> AppPaths::remove_stale_temporary_files() const {
  std::vector<fs::path> folders{data_dir};
  std::error_code error;
  auto names = platform::list_directory(download_dir);
  if (!names && names.error() != std::errc::no_such_file_or_directory) error = names.error();
  // Only the folders named like a year: nothing else below Quorvane is the program's.
  for (const std::string& name : names.value_or(std::vector<std::string>{})) {
    // An entry that cannot be looked at is not swept.
    if (is_year_folder(name) && platform::directory_exists(download_dir / name).value_or(false)) {
      folders.push_back(download_dir / name);
    }
  }
  std::size_t removed = 0;
  for (const fs::path& folder : folders) {
    auto swept = platform::remove_stale_temporary_files(folder);
    if (swept) {
      removed += *swept;
    } else if (!error) {
      error = swept.error();
    }
  }
  if (error) return std::unexpected(error);
  return removed;
}

std::expected<fs::path, PathError> AppPaths::prepare_invoice_year_directory(const Invoice& invoice) const {
  fs::path year_dir = download_dir / year_folder(invoice.order_date);
  auto created = platform::create_directory_with_parents(year_dir);
  if (!created) return std::unexpected(PathError(PathError::Kind::CreateDownloadDirectory, created.error()));
  return year_dir;
}

std::expected<fs::path, PathError> AppPaths::numbered_invoice_relative_path(const Invoice& invoice,
                                                                           std::string_view number) {
  if (!is_recognized_invoice_number(number)) return std::unexpected(PathError(PathError::Kind::InvalidInvoiceNumber));
  std::string name;
  append_date_prefix(name, invoice.order_date);
  name += number;
  name += kPdfExtension;
  if (name.size() > platform::kMaximumFileNameBytes) return std::unexpected(PathError(PathError::Kind::InvoiceNumberTooLong));
  return year_folder(invoice.order_date) / name;
}

std::expected<fs::path, PathError> AppPaths::fallback_invoice_relative_path(const Invoice& invoice) {
  if (invoice.id.empty()) return std::unexpected(PathError(PathError::Kind::EmptyInvoiceIdentifier));
  std::string name;
  append_date_prefix(name, invoice.order_date);
  name += kFallbackPrefix;
  for (char c : invoice.id) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || platform::ascii::is_digit(c) || byte == '-') {
      name.push_back(c);
    } else {
      name.push_back('~');
      name.push_back(kHexDigits[byte >> 4]);
      name.push_back(kHexDigits[byte & 0x0F]);
    }
  }
  name += kPdfExtension;
  if (name.size() > platform::kMaximumFileNameBytes) return std::unexpected(PathError(PathError::Kind::InvoiceIdentifierTooLong));
  return year_folder(invoice.order_date) / name;
}

}  // namespace quorvane_downloader
