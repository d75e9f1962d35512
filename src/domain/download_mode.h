#pragma once

#include <string_view>

#include "platform/invariant.h"

namespace quorvane_downloader {

// What a download run does with invoices already in the history.
enum class DownloadMode {
  NewOnly,     // skip invoices already downloaded; trust the invoice-link cache
  Redownload,  // fetch everything again and replace; read every detail page
};

// "NewOnly" or "Redownload", as the log writes it.
constexpr std::string_view download_mode_name(DownloadMode mode) {
  switch (mode) {
    case DownloadMode::NewOnly:
      return "NewOnly";
    case DownloadMode::Redownload:
      return "Redownload";
  }
  panic("unknown download mode");
}

}  // namespace quorvane_downloader
