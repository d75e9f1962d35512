// Content-Disposition and the invoice number. Each input line is one header,
// "name: value". A number taken from the headers is a recognised invoice
// number that gives a file name.

#include <vector>

#include "fuzz_check.h"
#include "paths.h"
#include "portal/invoices.h"

namespace qvx = quorvane_downloader;
using quorvane_downloader::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono;
  std::vector<qvx::platform::HttpHeader> headers;
  for (std::string_view rest = qvx::fuzz::as_text(data, size); !rest.empty();) {
    const auto [line, after] = qvx::fuzz::split_first_line(rest);
    // When line has null data, the remaining text comes from after as the last header, and
    // emptying rest ends the loop.
    const std::string_view header = line.data() == nullptr ? after : line;
    rest = line.data() == nullptr ? std::string_view{} : after;
    const std::size_t colon = header.find(':');
    if (colon == std::string_view::npos) {
      // A line without a colon, even an empty one, still becomes a header: the whole line is its
      // name and its value is empty.
      headers.push_back({std::string(header), {}});
    } else {
      std::string_view value = header.substr(colon + 1);
      // Only one space is dropped, so "a:  b" keeps the value " b" and further whitespace reaches
      // the number reader.
      if (value.starts_with(' ')) value.remove_prefix(1);
      headers.push_back({std::string(header.substr(0, colon)), std::string(value)});
    }
  }
  const auto number = qvx::invoice_number_from_headers(headers);
  // Finding no number is an ordinary outcome; the message is still built so that its code runs on
  // these inputs too.
  if (!number) {
    (void)qvx::message(number.error());
    return 0;
  }
  check(qvx::is_recognized_invoice_number(*number), "a number from the headers is a recognised invoice number");
  // The invoice is the same for every input, so only the number can decide whether a path comes
  // back.
  const auto invoice_url = qvx::platform::Url::parse("https://www.quorvane.de/auftrag_rechnung.htm?j=1");
  const qvx::Invoice invoice{"1", *invoice_url, qvx::Date{year{2024}, month{3}, day{5}}};
  const auto path = qvx::AppPaths::numbered_invoice_relative_path(invoice, *number);
  check(path.has_value(), "a number from the headers gives a file name");
  check(path->filename().string().find(*number) != std::string::npos, "the file name holds the number");
  return 0;
}
