#include "ui/downloads.h"

#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <vector>

#include "date_range.h"
#include "discovery.h"
#include "platform/ascii.h"
#include "platform/date.h"
#include "platform/progress.h"
#include "platform/utf8.h"
#include "ui/output.h"

namespace quorvane_downloader::ui {

namespace {

// An optional sign and ASCII digits. The standard parser takes a minus sign but
// no plus sign, which is dropped first when a digit follows it.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  if (text.size() > 1 && text.front() == '+' && platform::ascii::is_digit(static_cast<unsigned char>(text[1]))) {
    text.remove_prefix(1);
  }
  std::int32_t value = 0;
  const char* const end = text.data() + text.size();
  if (auto [stop, error] = std::from_chars(text.data(), end, value); error != std::errc{} || stop != end) {
    return std::nullopt;
  }
  return value;
}

void print_discovery_warnings(const std::vector<discovery::DiscoveryWarning>& warnings) {
  if (warnings.empty()) return;
  print_error_line(fmt::format(fmt::runtime(kDiscoveryWarningsLine), warnings.size()));
  for (const auto& warning : warnings) print_error_line(fmt::format(fmt::runtime(kOrderWarningLine), warning.message()));
}

// The spinner turns while the overview loads; the first progress report, which
// carries the number of orders, replaces it with the bar.
class DiscoveryDisplay {
 public:
  DiscoveryDisplay() : spinner_(std::make_unique<platform::Spinner>(std::string(kDiscoverySpinnerTemplate))) {}

  void on_event(const discovery::DiscoveryEvent& event) {
    const auto* progress = std::get_if<discovery::Progress>(&event);
    if (progress == nullptr) return;
    if (!bar_) {
      spinner_->finish_and_clear();
      bar_ = std::make_unique<platform::Bar>(std::string(kDiscoveryBarTemplate), progress->total);
    }
    bar_->set_position(progress->completed);
  }

  void finish() {
    spinner_->finish_and_clear();
    if (bar_) bar_->finish_and_clear();
  }

 private:
  std::unique_ptr<platform::Spinner> spinner_;
  std::unique_ptr<platform::Bar> bar_;
};

std::expected<discovery::DiscoveryReport, discovery::DiscoveryError> run_discovery(std::optional<std::int32_t> year,
                                                                                   VendorClient& client,
                                                                                   const AppPaths& paths,
                                                                                   DownloadState& history,
                                                                                   DownloadMode mode) {
  DiscoveryDisplay display;
  auto range = year ? calendar_year_range(*year) : recent_date_range(platform::local_today());
  if (!range) {
    display.finish();
    return std::unexpected(
        discovery::DiscoveryError{{}, discovery::DiscoveryFailure::vendor(std::move(range.error()))});
  }
  auto report = discovery::discover(
      client, paths, history, [&display](const discovery::DiscoveryEvent& event) { display.on_event(event); },
      range->first, range->second, mode);
  display.finish();
  return report;
}

}  // namespace

void download_invoices(std::optional<std::int32_t> year, VendorClient& client, const AppPaths& paths,
                       DownloadState& history, DownloadMode mode) {
  auto report = run_discovery(year, client, paths, history, mode);
  if (!report) {
    print_discovery_warnings(report.error().warnings);
    print_error_line(fmt::format(fmt::runtime(kDiscoveryFailedLine), report.error().message()));
    print_log_hint();
    return;
  }
  print_discovery_warnings(report->warnings);

  auto plan = batch::DownloadPlan::create(std::move(report->invoices), history, mode);
  const std::size_t pending = plan.invoices.size();
  print_line(fmt::format(fmt::runtime(kFoundLine), plan.discovered, report->cached_orders, plan.skipped, pending));

  platform::Bar bar(std::string(kDownloadBarTemplate), pending);
  const batch::BatchSummary summary = batch::run_download_plan(
      client, paths, history, std::move(plan), [&bar](std::size_t handled) { bar.set_position(handled); });
  bar.finish_and_clear();

  print_summary(summary, report->warnings.size());
  if (!summary.failures.empty() || summary.stop || !summary.naming_warnings.empty() || !report->warnings.empty()) {
    print_log_hint();
  }
}

void print_summary(const batch::BatchSummary& summary, std::size_t discovery_warnings) {
  print_line(fmt::format(fmt::runtime(kSummaryLine), summary.downloaded, summary.skipped, summary.failures.size(),
                         summary.naming_warnings.size(), discovery_warnings));
  for (const auto& naming : summary.naming_warnings) {
    print_error_line(
        fmt::format(fmt::runtime(kNamingWarningLine), safe_invoice_id(naming.invoice_id), naming.warning.message()));
  }
  for (const auto& failure : summary.failures) {
    print_error_line(fmt::format(fmt::runtime(kFailureLine), safe_invoice_id(failure.invoice_id), failure.error.message()));
  }
  if (summary.stop) {
    print_error_line(fmt::format(fmt::runtime(kStoppedLine), safe_invoice_id(summary.stop->invoice_id),
                                 summary.stop->error.message()));
    print_error_line(fmt::format(fmt::runtime(kUnattemptedLine), summary.unattempted));
  }
}

std::expected<std::int32_t, std::string> parse_year(std::string_view text, std::int32_t max_year) {
  auto value = parse_i32(platform::trim_white_space(text));
  if (!value) return std::unexpected(std::string(kYearNotANumber));
  if (*value < 1 || *value > max_year) return std::unexpected(fmt::format(fmt::runtime(kYearOutOfRange), max_year));
  return *value;
}

std::string safe_invoice_id(std::string_view id) {
  return platform::neutralized_prefix(id, kMaxShownInvoiceIdCharacters);
}

}  // namespace quorvane_downloader::ui
