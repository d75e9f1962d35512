// The log's files: the clock that dates them, their names, and which are kept.

#include "logging_files.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/ascii.h"
#include "platform/date.h"
#include "platform/files.h"

namespace quorvane_downloader::logging {

namespace fs = std::filesystem;
namespace chrono = std::chrono;

namespace {

// Dates the log by UTC day, gives each day's file its name, and deletes old files. The log writer
// compares utc_date(now()) with the day of its open file; on a change it calls
// retain_application_logs first and opens the new file only if that succeeds. log_file_name and
// dated_log_file_date are two halves of one format, so they must change together or existing logs
// are no longer recognised and pile up.
constexpr std::size_t kKeptEarlierLogFiles = 6;

std::atomic<test_hooks::Clock> g_clock{nullptr};

// The exact length is checked first, so the fixed offsets of year, month and day below stay inside
// the name.
std::optional<chrono::year_month_day> dated_log_file_date(std::string_view name) {
  constexpr std::size_t kDateLength = 10;
  if (name.size() != kLogFilePrefix.size() + kDateLength + kLogFileSuffix.size() || !name.starts_with(kLogFilePrefix) ||
      !name.ends_with(kLogFileSuffix)) {
    return std::nullopt;
  }
  const std::string_view date = name.substr(kLogFilePrefix.size(), kDateLength);
  if (date[4] != '-' || date[7] != '-') return std::nullopt;
  const auto year = platform::ascii::parse_digits(date.substr(0, 4), 4, 4);
  const auto month = platform::ascii::parse_digits(date.substr(5, 2), 2, 2);
  const auto day = platform::ascii::parse_digits(date.substr(8, 2), 2, 2);
  if (!year || !month || !day) return std::nullopt;
  const chrono::year_month_day parsed{chrono::year{static_cast<int>(*year)}, chrono::month{*month}, chrono::day{*day}};
  // Digits alone are not enough: 2025-02-30 parses but is no calendar day, so such a file is never
  // a candidate for deletion.
  if (!parsed.ok()) return std::nullopt;
  return parsed;
}

}  // namespace

TimePoint now() {
  // Loaded once, so the null test and the call use the same pointer even if set_clock runs in
  // between.
  const test_hooks::Clock clock = g_clock.load();
  return clock ? clock() : chrono::system_clock::now();
}

void test_hooks::set_clock(Clock clock) { g_clock.store(clock); }

chrono::year_month_day utc_date(TimePoint time) { return chrono::year_month_day{chrono::floor<chrono::days>(time)}; }

std::string date_text(chrono::year_month_day date) { return platform::format_iso_date(date); }

std::string log_file_name(chrono::year_month_day date) {
  return fmt::format("{}{}{}", kLogFilePrefix, date_text(date), kLogFileSuffix);
}


std::expected<void, std::error_code> retain_application_logs(const fs::path& folder, chrono::year_month_day today) {
  struct Dated {
    chrono::year_month_day date;
    fs::path path;
  };
  std::vector<Dated> dated;
  auto names = platform::list_directory(folder);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    const auto date = dated_log_file_date(name);
    if (!date) continue;
    // Only a regular file: whatever a link of that name points at is not a log file.
    auto type = platform::entry_type_no_follow(folder / name);
    if (!type) return std::unexpected(type.error());
    if (*type == platform::EntryType::RegularFile) dated.push_back({*date, folder / name});
  }
  // Newest first, so the loop below can keep files by counting. With daily files from 03-01 to
  // 03-10 and today 03-10, it keeps 03-09 back to 03-04 and deletes 03-03, 03-02 and 03-01.
  std::sort(dated.begin(), dated.end(), [](const Dated& a, const Dated& b) { return a.date > b.date; });
  std::size_t kept = 0;
  for (const Dated& file : dated) {
    // Today's file takes none of the six places. A file dated after today, as when the clock was
    // set back, does take one.
    if (file.date == today) continue;
    if (kept < kKeptEarlierLogFiles) {
      ++kept;
      continue;
    }
    // The first failed removal ends the pass and leaves the remaining older files;
    // HealthWriter::write then reports a logging failure.
    if (auto removed = platform::remove_file(file.path); !removed) return std::unexpected(removed.error());
  }
  return {};
}

}  // namespace quorvane_downloader::logging
