// Form-urlencoded parsing: whatever parses serialises to text that parses to
// the same pairs, and that text is a fixed point of parse and serialise.

#include "fuzz_check.h"
#include "platform/url.h"

using quorvane_downloader::fuzz::check;
namespace platform = quorvane_downloader::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::FormPairs pairs = platform::parse_form_urlencoded(quorvane_downloader::fuzz::as_text(data, size));
  for (const auto& [name, value] : pairs) {
    check(quorvane_downloader::fuzz::is_valid_utf8(name) && quorvane_downloader::fuzz::is_valid_utf8(value),
          "parsed names and values are UTF-8");
  }
  const std::string serialized = platform::serialize_form_urlencoded(pairs);
  const platform::FormPairs again = platform::parse_form_urlencoded(serialized);
  check(again == pairs, "serialised pairs parse to the same pairs");
  check(platform::serialize_form_urlencoded(again) == serialized, "serialising twice gives the same text");
  return 0;
}
