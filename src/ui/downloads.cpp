/*
 * Shows a running download command on the terminal and handles two small texts around it, the
 * typed year and the printed invoice id. download_invoices builds one report object and hands it
 * to run_download_command, whose callbacks then drive the display. The spinner exists from
 * construction, the discovery bar from the first progress report, and the download bar from
 * planned, so planned has to come before invoices_handled and batch_ended. Texts are translated
 * when they are printed and then filled in by argument name.
 */
#include "ui/downloads.h"

#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <vector>

#include "download_command.h"
#include "platform/ascii.h"
#include "platform/progress.h"
#include "platform/utf8.h"
#include "ui/output.h"

namespace quorvane_downloader::ui {

namespace {

using platform::tr;

// An optional sign and ASCII digits. The standard parser takes a minus sign but
// no plus sign, which is dropped first when a digit follows it.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  // One plus is dropped, and only in front of a digit: "+2024" becomes "2024", while "+-5" and a
  // lone "+" keep theirs and are refused by from_chars below.
  if (text.size() > 1 && text.front() == '+' && platform::ascii::is_digit(static_cast<unsigned char>(text[1]))) {
    text.remove_prefix(1);
  }
  std::int32_t value = 0;
  const char* const end = text.data() + text.size();
  // from_chars stops without an error at the first character it cannot use, so the end has to be
  // checked as well: "2024x" yields 2024 but stops at the x and is refused. Empty text and numbers
  // beyond 32 bits come back as errors.
  if (auto [stop, error] = std::from_chars(text.data(), end, value); error != std::errc{} || stop != end) {
    return std::nullopt;
  }
  return value;
}

void print_discovery_warnings(const std::vector<discovery::DiscoveryWarning>& warnings) {
  if (warnings.empty()) return;
  // The translated text is known only at run time, so fmt::runtime gives up the compile-time check
  // of the format string. A translation may reorder the placeholders, but one with a name not
  // passed here makes fmt throw.
  print_error_line(fmt::format(fmt::runtime(tr(kDiscoveryWarningsLine)), fmt::arg("count", warnings.size())));
  for (const auto& warning : warnings) {
    print_error_line(fmt::format(fmt::runtime(tr(kOrderWarningLine)), fmt::arg("warning", warning.message())));
  }
}

// Prints the batch result: the counts on standard output, then every naming
// warning, failure and the stop on standard error, ids made safe to show.
void print_summary(const batch::BatchSummary& summary, std::size_t discovery_warnings) {
  print_line(fmt::format(fmt::runtime(tr(kSummaryLine)), fmt::arg("downloaded", summary.downloaded),
                         fmt::arg("skipped", summary.skipped), fmt::arg("failed", summary.failures.size()),
                         fmt::arg("naming_warnings", summary.naming_warnings.size()),
                         fmt::arg("discovery_warnings", discovery_warnings)));
  for (const auto& naming : summary.naming_warnings) {
    print_error_line(fmt::format(fmt::runtime(tr(kNamingWarningLine)),
                                 fmt::arg("invoice", safe_invoice_id(naming.invoice_id)),
                                 fmt::arg("warning", naming.warning.message())));
  }
  for (const auto& failure : summary.failures) {
    print_error_line(fmt::format(fmt::runtime(tr(kFailureLine)),
                                 fmt::arg("invoice", safe_invoice_id(failure.invoice_id)),
                                 fmt::arg("reason", failure.error.message())));
  }
  if (summary.stop) {
    print_error_line(fmt::format(fmt::runtime(tr(kStoppedLine)),
                                 fmt::arg("invoice", safe_invoice_id(summary.stop->invoice_id)),
                                 fmt::arg("reason", summary.stop->error.message())));
    // The unattempted count is shown along with a stop and not otherwise.
    print_error_line(fmt::format(fmt::runtime(tr(kUnattemptedLine)), fmt::arg("count", summary.unattempted)));
  }
}

// A command on the terminal: the spinner turns from the start until the first
// progress report, which carries the number of orders and replaces it with the
// discovery bar; the download bar follows the batch.
class TerminalDownloadReport final : public DownloadCommandReport {
 public:
  TerminalDownloadReport()
      : spinner_(std::make_unique<platform::Spinner>(std::string(tr(kDiscoverySpinnerTemplate)))) {}

  void discovery_event(const discovery::DiscoveryEvent& event) override {
    // The event is a variant; alternatives other than Progress leave the display as it is.
    const auto* progress = std::get_if<discovery::Progress>(&event);
    if (progress == nullptr) return;
    // The bar's length and plural form are fixed by the first report; the total of later reports
    // is not read.
    if (!discovery_bar_) {
      spinner_->finish_and_clear();
      discovery_bar_ = std::make_unique<platform::Bar>(
          std::string(platform::ntr(kDiscoveryBarTemplates, progress->total)), progress->total);
    }
    // This also runs for the report that created the bar: a first report of 1 out of 12 builds a
    // bar of 12 and moves it to 1 at once.
    discovery_bar_->set_position(progress->completed);
  }

  void discovery_ended() override {
    spinner_->finish_and_clear();
    // A discovery that reported no progress never built this bar.
    if (discovery_bar_) discovery_bar_->finish_and_clear();
  }

  void discovery_failed(const discovery::DiscoveryError& error) override {
    print_discovery_warnings(error.warnings);
    print_error_line(fmt::format(fmt::runtime(tr(kDiscoveryFailedLine)), fmt::arg("reason", error.message())));
    print_log_hint();
  }

  void planned(const std::vector<discovery::DiscoveryWarning>& warnings, const PlannedDownloads& plan) override {
    print_discovery_warnings(warnings);
    print_line(fmt::format(fmt::runtime(tr(kFoundLine)), fmt::arg("found", plan.discovered),
                           fmt::arg("cached_orders", plan.cached_orders), fmt::arg("skipped", plan.skipped),
                           fmt::arg("pending", plan.pending)));
    // Built after the line above is printed, so the line does not land in a drawn bar. It is built
    // even when nothing is pending, because batch_ended uses it without a null check.
    download_bar_ = std::make_unique<platform::Bar>(std::string(tr(kDownloadBarTemplate)), plan.pending);
  }

  // The count is the total handled so far, not a step to add.
  void invoices_handled(std::size_t handled) override { download_bar_->set_position(handled); }

  void batch_ended(const batch::BatchSummary& summary, std::size_t discovery_warnings) override {
    download_bar_->finish_and_clear();
    print_summary(summary, discovery_warnings);
    // Skipped invoices alone give no hint. The discovery warnings count here although planned
    // printed their text before the batch.
    if (!summary.failures.empty() || summary.stop || !summary.naming_warnings.empty() || discovery_warnings > 0) {
      print_log_hint();
    }
  }

 private:
  std::unique_ptr<platform::Spinner> spinner_;
  std::unique_ptr<platform::Bar> discovery_bar_;
  std::unique_ptr<platform::Bar> download_bar_;
};

}  // namespace

void download_invoices(std::optional<std::int32_t> year, VendorClient& client, const AppPaths& paths,
                       DownloadState& history, DownloadMode mode) {
  TerminalDownloadReport report;
  run_download_command(year, client, paths, history, mode, report);
}

std::expected<std::int32_t, std::string> parse_year(std::string_view text, std::int32_t max_year) {
  auto value = parse_i32(platform::trim_white_space(text));
  if (!value) return std::unexpected(std::string(tr(kYearNotANumber)));
  // Both ends are allowed. With a max_year of 2025, "2025" passes and "0", "-3" and "2026" get the
  // range sentence, while "abc" or a number too large for 32 bits has already been turned away as
  // not a number.
  if (*value < 1 || *value > max_year) {
    return std::unexpected(fmt::format(fmt::runtime(tr(kYearOutOfRange)), fmt::arg("max_year", max_year)));
  }
  return *value;
}

std::string safe_invoice_id(std::string_view id) {
  return platform::neutralized_prefix(id, kMaxShownInvoiceIdCharacters);
}

}  // namespace quorvane_downloader::ui
