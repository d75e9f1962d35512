#pragma once

namespace quorvane_downloader {

// What a download run does with invoices already in the history.
enum class DownloadMode {
  NewOnly,     // skip invoices already downloaded; trust the invoice-link cache
  Redownload,  // fetch everything again and replace; read every detail page
};

}  // namespace quorvane_downloader
