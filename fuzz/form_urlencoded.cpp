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

  // The serialiser for forms with a secret writes what the plain one writes, for any bytes.
  const std::string_view raw = quorvane_downloader::fuzz::as_text(data, size);
  const std::pair<std::string, std::string> pair{std::string(raw.substr(0, raw.size() / 2)),
                                                 std::string(raw.substr(raw.size() / 2))};
  const std::pair<std::string_view, std::string_view> viewed{pair.first, pair.second};
  check(platform::serialize_form_urlencoded_secret(std::span(&viewed, 1)) ==
            platform::serialize_form_urlencoded(std::span(&pair, 1)),
        "the secret form serialiser agrees with the plain one");
  return 0;
}
