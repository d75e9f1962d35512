// MIME type parsing: a parsed type has a lower-case type and subtype that are
// not empty, lower-case parameter names, and finds each of its parameters.

#include "fuzz_check.h"
#include "platform/mime.h"

using quorvane_downloader::fuzz::check;

namespace {

bool is_lower_case(std::string_view text) {
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto mime = quorvane_downloader::platform::parse_mime_type(quorvane_downloader::fuzz::as_text(data, size));
  if (!mime) return 0;
  check(!mime->type.empty() && !mime->subtype.empty(), "type and subtype are not empty");
  check(is_lower_case(mime->type) && is_lower_case(mime->subtype), "type and subtype are lower case");
  for (const auto& [name, value] : mime->parameters) {
    check(!name.empty() && is_lower_case(name), "parameter names are lower case and not empty");
    check(mime->parameter(name).has_value(), "every parameter is found by its name");
  }
  return 0;
}
