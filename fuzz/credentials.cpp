// The saved credential record: a record that reads can be written again and
// reads back as the same login details.

#include "credentials.h"
#include "fuzz_check.h"

namespace qvx = quorvane_downloader;
using quorvane_downloader::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto credentials = qvx::parse_credentials(qvx::fuzz::as_text(data, size));
  if (!credentials) return 0;
  const auto record = qvx::serialize_credentials(*credentials);
  check(record.has_value(), "login details that were read can be written");
  const auto again = qvx::parse_credentials(record->view());
  check(again.has_value() && *again == *credentials, "a written record reads as the same login details");
  check(qvx::serialize_credentials(*again) == record, "writing twice gives the same record");
  return 0;
}
