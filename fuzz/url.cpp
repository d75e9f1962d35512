// URL parsing with and without a base. The first line is the base when the
// input has a newline; the whole input is also parsed on its own. A parsed URL's
// serialisation must parse again to the same URL.

#include "fuzz_check.h"
#include "platform/url.h"

namespace {

using quorvane_downloader::fuzz::check;
using quorvane_downloader::platform::Url;

void check_round_trip(const Url& url) {
  const auto again = Url::parse(url.href());
  check(again.has_value(), "a serialised URL parses");
  check(*again == url, "a serialised URL parses to the same URL");
  check(again->href() == url.href(), "serialising twice gives the same text");
  // The getters read every component the serialiser wrote.
  (void)url.origin().serialize();
  (void)url.host_with_port();
  (void)url.pathname();
  (void)url.search();
  (void)url.hash();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quorvane_downloader::fuzz::as_text(data, size);
  if (const auto url = Url::parse(input)) check_round_trip(*url);
  const auto [base_text, relative] = quorvane_downloader::fuzz::split_first_line(input);
  if (const auto base = Url::parse(base_text)) {
    if (const auto url = Url::parse(relative, &*base)) check_round_trip(*url);
  }
  return 0;
}
