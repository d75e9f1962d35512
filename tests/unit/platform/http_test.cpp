#include "platform/http.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane_downloader::platform {
namespace {

// curl takes no text option longer than 8,000,000 bytes: a session it cannot
// set up says which option it refused, in curl's own words.
TEST(HttpSessionCreate, SaysWhichOptionCurlRefusedAndWhy) {
  auto refused = HttpSession::create({.user_agent = std::string(8'000'001, 'a'), .ca_bundle = {}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().step, HttpSessionError::Step::Option);
  EXPECT_EQ(refused.error().reason, "curl refused the option USERAGENT: A libcurl function was given a bad argument");
  EXPECT_TRUE(HttpSession::create({.user_agent = "qvx-test", .ca_bundle = {}}).has_value());
}

}  // namespace
}  // namespace quorvane_downloader::platform
