// The download history: its record rules, and loading and saving state.json.

#include "state.h"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "logging.h"
#include "platform/invariant.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "state_json.h"

namespace quorvane_downloader {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFolderNotSyncedEvent = "download history folder could not be synced";

fs::path state_file_path(const AppPaths& paths) { return paths.data_dir / kStateFileName; }

}  // namespace

// Returns either both maps or an error, never a partly filled state. A caller can therefore tell a
// first start, which succeeds with empty maps, from a history that exists but could not be read.
std::expected<DownloadState, StateError> DownloadState::load(const AppPaths& paths) {
  fs::path path = state_file_path(paths);
  // Only a regular file is read: a named pipe in its place must not hold the start.
  auto file = platform::open_regular_file(path, platform::FinalLink::DoNotFollow);
  if (!file) {
    std::error_code open_error = file.error();
    if (open_error == std::errc::no_such_file_or_directory) return DownloadState{};
    // This tests whether the check itself failed, not whether the file is there. A path that
    // cannot even be examined gives Inspect with the check's error; in every other case the error
    // from opening is the one reported, as Read.
    if (auto there = platform::exists(path); !there) {
      return std::unexpected(StateError(StateError::Kind::Inspect, there.error()));
    }
    return std::unexpected(StateError(StateError::Kind::Read, open_error));
  }
  // The reader gets only the bare descriptor, so `file` has to stay alive until this call returns.
  auto records = state_json::read(file->get());
  if (!records) return std::unexpected(std::move(records.error()));
  DownloadState state;
  state.downloaded_invoices = std::move(records->downloaded_invoices);
  state.discovered_order_invoices = std::move(records->discovered_order_invoices);
  return state;
}

namespace {

// The maps are passed in rather than taken from a DownloadState, so that a caller can save
// contents its object does not hold yet: persist_order_cache_updates passes a changed copy, clear
// passes two empty maps.
std::expected<void, StateError> save_state(const AppPaths& paths,
                                           const DownloadState::DownloadedInvoices& downloaded_invoices,
                                           const DownloadState::DiscoveredOrderInvoices& discovered_order_invoices) {
  fs::path target = state_file_path(paths);
  fs::path directory = target.parent_path();
  // With an empty data_dir the target would be the bare "state.json", whose parent path is empty,
  // and there would be no folder to create or to put the temporary file in.
  invariant(!directory.empty(), "the state path always has an application data directory");

  if (auto created = platform::create_directory_with_parents(directory); !created) {
    return std::unexpected(StateError(StateError::Kind::CreateDirectory, created.error()));
  }

  // The temporary file is made in the target's own folder because a file can take another's place
  // in one step only within one file system.
  auto temporary = platform::TemporaryFile::create_unnamed_in(directory);
  if (!temporary) return std::unexpected(StateError(StateError::Kind::CreateTemporary, temporary.error()));

  // A failure up to this point leaves the target untouched, since only the commit below acts on
  // it.
  if (auto written = state_json::write(*temporary, downloaded_invoices, discovered_order_invoices); !written) {
    return std::unexpected(written.error());
  }
  auto committed = std::move(*temporary).commit(target, platform::Placement::Replace);
  if (!committed) {
    switch (committed.error().step) {
      case platform::CommitError::Step::WriteFile:
        return std::unexpected(StateError(StateError::Kind::Write, committed.error().cause));
      case platform::CommitError::Step::DestinationExists:
      case platform::CommitError::Step::Publish:
        return std::unexpected(StateError(StateError::Kind::Publish, committed.error().cause));
    }
    // Each case above returns, so this is reached only with a step outside the three listed.
    panic("unknown commit step");
  }
  // The new file stands in place of the old one, so memory follows it: telling
  // the caller otherwise would part the two. The log keeps the doubt.
  if (committed->folder_sync_error) {
    logging::event(logging::Level::Warn, logging::kTargetState, kFolderNotSyncedEvent,
                   logging::with_os_error({}, committed->folder_sync_error));
  }
  return {};
}

}  // namespace

std::expected<void, StateError> DownloadState::save(const AppPaths& paths) const {
  return save_state(paths, downloaded_invoices, discovered_order_invoices);
}

bool DownloadState::is_downloaded(std::string_view invoice_id) const {
  return downloaded_invoices.find(invoice_id) != downloaded_invoices.end();
}

std::expected<void, StateError> DownloadState::record_downloaded(const AppPaths& paths, std::string invoice_id,
                                                                 DownloadRecord record) {
  // The change is made in place and undone unless the file was published:
  // the same outcome as changing a copy, without copying the whole history
  // once per downloaded invoice. Undoing allocates nothing, so it cannot fail.
  auto [entry, inserted] = downloaded_invoices.try_emplace(std::move(invoice_id), record);
  if (!inserted) std::swap(entry->second, record);  // `record` now keeps the previous one
  bool published = false;
  // Runs on every way out, including an exception from save_state. It refers to the locals above,
  // so it must be declared after them to be destroyed first.
  struct Undo {
    DownloadedInvoices& map;
    DownloadedInvoices::iterator entry;
    bool inserted;
    DownloadRecord& previous;
    const bool& published;
    ~Undo() {
      if (published) return;
      if (inserted) {
        map.erase(entry);
      } else {
        std::swap(entry->second, previous);
      }
    }
  } undo{downloaded_invoices, entry, inserted, record, published};

  auto saved = save_state(paths, downloaded_invoices, discovered_order_invoices);
  // Undo reads this flag through its reference when the function ends; without the assignment even
  // a published record would be taken out of memory again.
  published = saved.has_value();
  return saved;
}

std::optional<std::vector<std::string>> DownloadState::cached_order_invoices(std::string_view key, Date order_date,
                                                                             std::string_view status) const {
  auto entry = discovered_order_invoices.find(key);
  if (entry == discovered_order_invoices.end()) return std::nullopt;
  const OrderInvoiceRecord& record = entry->second;
  // The empty list needs its own test: the loop below would find nothing missing in it and return
  // it as a hit.
  if (record.order_date != order_date || record.status != status || record.invoice_ids.empty()) return std::nullopt;
  // One missing invoice rejects the whole entry: with ids A and B cached and only A downloaded,
  // the result is nothing, not A alone.
  for (const std::string& id : record.invoice_ids) {
    if (!is_downloaded(id)) return std::nullopt;
  }
  return record.invoice_ids;
}

std::expected<void, StateError> DownloadState::persist_order_cache_updates(const AppPaths& paths,
                                                                           OrderCacheUpdates updates) {
  // Updates that would leave the cache as it is write nothing; finding that
  // out needs no copy.
  bool changes_something = false;
  for (const auto& [key, update] : updates) {
    auto existing = discovered_order_invoices.find(key);
    bool present = existing != discovered_order_invoices.end();
    // A record counts as a change when its key is absent or holds a different record; a removal
    // counts only when the key is present. Removing an unknown key therefore writes no file.
    if (update ? !present || existing->second != *update : present) {
      changes_something = true;
      break;
    }
  }
  if (!changes_something) return {};

  // The updates go into a copy, so a failed save just drops it and no per-key undo is needed.
  DiscoveredOrderInvoices changed = discovered_order_invoices;
  for (auto& [key, update] : updates) {
    if (update) {
      changed.insert_or_assign(key, std::move(*update));
    } else {
      changed.erase(key);
    }
  }
  auto saved = save_state(paths, downloaded_invoices, changed);
  if (!saved) return saved;
  discovered_order_invoices = std::move(changed);
  return {};
}

// Memory is emptied only after the empty file is in place, so a failed save leaves both maps as
// they were.
std::expected<void, StateError> DownloadState::clear(const AppPaths& paths) {
  auto saved = save_state(paths, {}, {});
  if (!saved) return saved;
  downloaded_invoices.clear();
  discovered_order_invoices.clear();
  return {};
}

}  // namespace quorvane_downloader
