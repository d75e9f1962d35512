#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "platform/url.h"

namespace quorvane_downloader::testing {

// The URL a test writes out (resolved against `base` when given). One that
// does not parse fails the test and stands in as an address nothing answers,
// so that the test goes on to report what else is wrong.
inline platform::Url parse_url(std::string_view text, const platform::Url* base = nullptr) {
  auto url = platform::Url::parse(text, base);
  if (!url) {
    ADD_FAILURE() << "cannot parse " << text;
    return *platform::Url::parse("https://invalid.example/");
  }
  return *url;
}

}  // namespace quorvane_downloader::testing
