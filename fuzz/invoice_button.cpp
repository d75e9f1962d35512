// The invoice button script: an id it accepts gives a safe download URL, and
// the script written back from the id reads as the same id.

#include "fuzz_check.h"
#include "portal/invoices.h"

namespace qvx = quorvane_downloader;
using quorvane_downloader::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto base = qvx::platform::Url::parse("https://www.quorvane.de/");
  const std::string_view script = qvx::fuzz::as_text(data, size);
  if (!script.empty() && script.front() == '\'') {
    if (const auto literal = qvx::parse_single_quoted_literal(script)) {
      check(literal->first.find('\'') == std::string_view::npos, "a literal holds no apostrophe");
      check(literal->first.size() + literal->second.size() + 2 == script.size(), "a literal and its rest are the script");
    }
  }
  const auto id = qvx::parse_invoice_onclick(script);
  if (!id) {
    (void)id.error().message();
    return 0;
  }
  check(!id->empty(), "an accepted id is not empty");
  const auto again = qvx::parse_invoice_onclick("showRechnung('" + *id + "', '')");
  check(again.has_value() && *again == *id, "the script written from an id reads as that id");
  const auto url = qvx::invoice_url(*base, *id);
  check(url.has_value(), "an accepted id gives a download URL");
  // An id that is not UTF-8 cannot come back out of its form-encoded query
  // unchanged, so its URL is refused as unsafe later; scripts read from a page
  // are always UTF-8, since pages are decoded before they are parsed.
  if (qvx::fuzz::is_valid_utf8(*id)) {
    check(qvx::is_safe_invoice_download_url(*url, *id, *base), "the download URL of an accepted id is safe");
  }
  return 0;
}
