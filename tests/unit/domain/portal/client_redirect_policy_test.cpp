#include <gtest/gtest.h>

#include <cstddef>

#include "platform/url.h"
#include "portal/client.h"
#include "urls.h"

namespace quorvane_downloader {
namespace {

using testing::parse_url;

struct RedirectCase {
  const char* target;
  std::size_t visited;
  bool followed;
};

// The real portal listens on the default port, which the stand-in portal cannot,
// so the origin comparison with an explicit :443 is checked here.
TEST(RedirectPolicyTest, FollowsOnlyShortChainsOnThePortalOrigin) {
  const auto base = parse_url("https://www.quorvane.de/");
  const RedirectCase cases[] = {
      {"https://www.quorvane.de/konto_tracking.htm", 1, true},
      {"https://www.quorvane.de:443/konto_tracking.htm", 1, true},
      {"https://WWW.Quorvane.DE/x", 1, true},
      {"https://user:pw@www.quorvane.de/x", 1, true},  // the origin ignores user info
      {"https://www.quorvane.de/x", 9, true},
      {"https://www.quorvane.de/x", 10, false},
      {"http://www.quorvane.de/x", 1, false},
      {"https://quorvane.de/x", 1, false},
      {"https://www.quorvane.de:8443/x", 1, false},
      {"https://www.quorvane.de.example/x", 1, false},
      {"data:text/html,hello", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.target << " after " << c.visited);
    EXPECT_EQ(redirect_allowed(parse_url(c.target), base, c.visited), c.followed);
  }
}

}  // namespace
}  // namespace quorvane_downloader
