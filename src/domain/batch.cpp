/*
 * Decides which discovered invoices to fetch and then fetches them in order, one at a time. The
 * plan drops repeated ids and, depending on the mode, invoices the history already knows. The run
 * hands each remaining invoice to the recorded download, reports progress, and sorts the outcome
 * into one of the summary's counts or lists. An ordinary failure is collected and the loop goes
 * on, while a failure to record in the history ends it.
 */
#include "batch.h"

#include <utility>
#include <variant>

#include "invoice.h"
#include "logging.h"
#include "platform/date.h"

namespace quorvane_downloader::batch {

namespace {

using logging::Field;
using logging::kTargetBatch;

constexpr std::string_view kBatchStartedEvent = "download batch started";
constexpr std::string_view kInvoiceStartedEvent = "invoice download started";
constexpr std::string_view kInvoiceSkippedEvent = "invoice download skipped";
constexpr std::string_view kInvoiceCompletedEvent = "invoice download completed";
constexpr std::string_view kInvoiceFailedEvent = "invoice download failed";
constexpr std::string_view kBatchStoppedEvent = "download batch stopped because history could not be saved";
constexpr std::string_view kBatchFinishedEvent = "download batch finished";
constexpr std::string_view kFallbackUsedEvent = "invoice filename fallback used";

// Shared by the log line of a stopped batch and recorded_download_error_kind, so both use the same
// word.
constexpr std::string_view kStateErrorKind = "state";
constexpr std::string_view kPathErrorKind = "path";

std::int64_t count(std::size_t value) { return static_cast<std::int64_t>(value); }

// Empty for path and state errors, and for download errors without a vendor error behind them.
std::optional<std::uint16_t> http_status(const RecordedDownloadError& error) {
  const DownloadError* download = error.download();
  if (!download || !download->vendor_error()) return std::nullopt;
  return download->vendor_error()->logged_http_status();
}

// Adds `warning`, when there is one, to the summary and logs it.
void record_naming_warning(BatchSummary& summary, std::string_view log_invoice_id, std::string_view invoice_id,
                           const std::optional<InvoiceNamingWarning>& warning) {
  if (!warning) return;
  logging::warn(kTargetBatch, kFallbackUsedEvent,
                {Field::text("invoice_id", log_invoice_id),
                 Field::text("fallback_filename", logging::safe_context(warning->fallback_filename)),
                 Field::text("reason", warning->log_message())});
  // The summary keeps the id as discovered; only the log gets the form prepared for logging.
  summary.naming_warnings.push_back(DownloadNamingWarning{std::string(invoice_id), *warning});
}

}  // namespace

// With ids A, A, B, C and B in the history, NewOnly plans A and C and skips 2 of 4; Redownload
// plans A, B and C and skips 1.
DownloadPlan DownloadPlan::create(std::vector<Invoice> invoices, const DownloadState& history, DownloadMode mode) {
  DownloadPlan plan;
  plan.discovered = invoices.size();
  plan.mode = mode;
  FirstOfEachId ids;
  for (auto& invoice : invoices) {
    if (!ids.keep(invoice.id)) continue;
    switch (mode) {
      case DownloadMode::NewOnly:
        if (history.is_downloaded(invoice.id)) continue;
        break;
      case DownloadMode::Redownload:
        break;
    }
    plan.invoices.push_back(std::move(invoice));
  }
  // Taken as a difference, this covers duplicates and known invoices alike without separate
  // counters.
  plan.skipped = plan.discovered - plan.invoices.size();
  return plan;
}

BatchSummary run_download_plan(VendorClient& client, const AppPaths& paths, DownloadState& history,
                               DownloadPlan plan, const ProgressCallback& on_progress) {
  logging::info(kTargetBatch, kBatchStartedEvent,
                {Field::number("discovered", count(plan.discovered)), Field::number("skipped", count(plan.skipped)),
                 Field::number("pending", count(plan.invoices.size())),
                 Field::symbol("mode", download_mode_name(plan.mode))});

  BatchSummary summary;
  // Starts from the plan's count; invoices that turn out to be already downloaded during the run
  // are added to it.
  summary.skipped = plan.skipped;
  // Counts from 1, so that the index is also the number of invoices handled once the current one
  // is done. Progress, logs and the unattempted count rely on this.
  for (std::size_t index = 1; index <= plan.invoices.size(); ++index) {
    const Invoice& invoice = plan.invoices[index - 1];
    const std::string log_id = logging::safe_context(invoice.id);
    const std::string order_date = platform::format_iso_date(invoice.order_date);
    logging::info(kTargetBatch, kInvoiceStartedEvent,
                  {Field::text("invoice_id", log_id), Field::number("invoice_index", count(index)),
                   Field::symbol("order_date", order_date)});

    auto outcome = download_recorded_invoice(client, paths, history, invoice, plan.mode);
    // Comes before the outcome is examined, so failed invoices and the one that stops the batch
    // advance the progress too. An empty callback is allowed.
    if (on_progress) on_progress(index);

    if (outcome) {
      switch (outcome->kind) {
        case InvoiceDownloadOutcome::Kind::AlreadyDownloaded:
          ++summary.skipped;
          logging::info(kTargetBatch, kInvoiceSkippedEvent, {Field::text("invoice_id", log_id)});
          break;
        case InvoiceDownloadOutcome::Kind::Downloaded:
          ++summary.downloaded;
          record_naming_warning(summary, log_id, invoice.id, outcome->naming_warning);
          logging::info(kTargetBatch, kInvoiceCompletedEvent, {Field::text("invoice_id", log_id)});
          break;
      }
      continue;
    }

    RecordedDownloadError& error = outcome.error();
    if (const StateError* state = error.state()) {
      // The file is in place; only the history does not know it. Nothing more is
      // downloaded that the history could not remember either.
      ++summary.downloaded;
      record_naming_warning(summary, log_id, invoice.id, error.naming_warning());
      // The current invoice counts as attempted: with 10 planned and a stop at index 4, 6 remain.
      summary.unattempted = plan.invoices.size() - index;
      logging::event(logging::Level::Error, kTargetBatch, kBatchStoppedEvent,
                     logging::with_os_error({Field::number("invoice_index", count(index)),
                                             Field::text("invoice_id", log_id), Field::symbol("order_date", order_date),
                                             Field::text("error_kind", kStateErrorKind)},
                                            state->os_error()));
      // The error is copied because `state` points into `outcome`, which ends with this iteration.
      summary.stop = BatchStop{invoice.id, *state};
      break;
    }
    // An http_status of 0 in the log means the error carried none.
    logging::event(logging::Level::Warn, kTargetBatch, kInvoiceFailedEvent,
                   logging::with_os_error({Field::number("invoice_index", count(index)),
                                           Field::text("invoice_id", log_id), Field::symbol("order_date", order_date),
                                           Field::text("error_kind", recorded_download_error_kind(error)),
                                           Field::number("http_status", http_status(error).value_or(0))},
                                          error.os_error()));
    // Moving the error comes last, since the log call above still reads it.
    summary.failures.push_back(DownloadFailure{invoice.id, std::move(error)});
  }

  // The four counts add up to the plan's discovered number. With 12 discovered, 2 skipped by the
  // plan, and a stop at index 4 after two downloads and one failure: 3 downloaded, 2 skipped, 1
  // failed and 6 unattempted make 12.
  logging::info(kTargetBatch, kBatchFinishedEvent,
                {Field::number("downloaded", count(summary.downloaded)),
                 Field::number("skipped", count(summary.skipped)),
                 Field::number("failed", count(summary.failures.size())),
                 Field::number("unattempted", count(summary.unattempted))});
  return summary;
}

// The visitor needs an overload for each alternative the error can hold, so a new alternative
// without one does not compile.
std::string_view recorded_download_error_kind(const RecordedDownloadError& error) {
  struct Kind {
    std::string_view operator()(const PathError&) const { return kPathErrorKind; }
    std::string_view operator()(const DownloadError& download) const { return download.log_code(); }
    std::string_view operator()(const StateError&) const { return kStateErrorKind; }
  };
  return std::visit(Kind{}, error.error());
}

}  // namespace quorvane_downloader::batch
