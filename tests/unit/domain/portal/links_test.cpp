/*
 * Exercises the URL predicates for the portal: same origin, order detail page and invoice
 * download. Each test passes parsed URLs to one predicate and streams the URL text into the
 * failure message. The detail and invoice tests share kBase as the portal's origin, while the
 * origin test builds its own base. Many refused URLs differ from an accepted one in a single part,
 * so a failing line points at the part that is no longer compared.
 */
#include "portal/links.h"
#include "urls.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane_downloader {
namespace {

using platform::Url;

using testing::parse_url;

const Url kBase = parse_url("https://portal.example/");

TEST(SameOriginUrl, ComparesSchemeHostAndEffectivePortAndRefusesUserInfo) {
  const Url base = parse_url("https://portal.test/");
  // Port 443 is the https default and hosts compare without regard to case, so the second row
  // equals the base although it is written differently; path, query and fragment play no part. A
  // password with an empty user name still counts as user info.
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"https://portal.test/konto_tracking.htm", true},
      {"https://PORTAL.test:443/x?y#z", true},
      {"http://portal.test/", false},
      {"https://portal.test:8443/", false},
      {"https://www.portal.test/", false},
      {"https://user@portal.test/", false},
      {"https://:secret@portal.test/", false},
      {"data:text/html,x", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_same_origin_url(parse_url(std::string(text)), base), expected) << text;
}

TEST(DetailUrlTest, StaysOnTheDetailPathOfThePortalOrigin) {
  for (const char* safe : {"https://portal.example/konto_tracking_detail.htm?nId=4711",
                           "https://portal.example/konto_tracking_detail.htm?nId=4711&sid=abc",
                           "https://portal.example/konto_tracking_detail.htm"}) {
    EXPECT_TRUE(is_safe_detail_url(parse_url(safe), kBase)) << safe;
  }
  // The first row is an accepted URL plus #top, so a caller has to drop the fragment before it
  // asks. The /x/ row shows that the path must match as a whole, not just by its end.
  for (const char* unsafe : {"https://portal.example/konto_tracking_detail.htm?nId=4711#top",
                             "https://me@portal.example/konto_tracking_detail.htm?nId=4711",
                             "http://portal.example/konto_tracking_detail.htm?nId=4711",
                             "https://portal.example:444/konto_tracking_detail.htm?nId=4711",
                             "https://evil.example/konto_tracking_detail.htm?nId=4711",
                             "https://portal.example/konto_tracking.htm?nId=4711",
                             "https://portal.example/x/konto_tracking_detail.htm?nId=4711"}) {
    EXPECT_FALSE(is_safe_detail_url(parse_url(unsafe), kBase)) << unsafe;
  }
}

TEST(InvoiceUrlTest, UnsafeDownloadUrls) {
  const std::string id = "12345-1";
  EXPECT_TRUE(is_safe_invoice_download_url(parse_url("https://portal.example/auftrag_rechnung.htm?j=12345-1"), id, kBase));
  // The default port written out is the same origin.
  EXPECT_TRUE(
      is_safe_invoice_download_url(parse_url("https://portal.example:443/auftrag_rechnung.htm?j=12345-1"), id, kBase));
  // The query has to be exactly j= plus the id: a further parameter, the same pair twice, a
  // capital J or another id is refused. A bare # is an empty fragment, which differs from none and
  // is refused too. The path is compared with its case and allows no trailing slash.
  for (const char* unsafe : {
           "https://portal.example/auftrag_rechnung.htm?j=12345-1&x=2",
           "https://portal.example/auftrag_rechnung.htm?j=12345-1&j=12345-1",
           "https://portal.example/auftrag_rechnung.htm?j=12345-1#x",
           "https://portal.example/auftrag_rechnung.htm?j=12345-1#",
           "https://user@portal.example/auftrag_rechnung.htm?j=12345-1",
           "https://:secret@portal.example/auftrag_rechnung.htm?j=12345-1",
           "https://portal.example:8443/auftrag_rechnung.htm?j=12345-1",
           "http://portal.example/auftrag_rechnung.htm?j=12345-1",
           "https://other.example/auftrag_rechnung.htm?j=12345-1",
           "https://portal.example/auftrag_rechnung.htm/?j=12345-1",
           "https://portal.example/AUFTRAG_RECHNUNG.htm?j=12345-1",
           "https://portal.example/konto_tracking_detail.htm?j=12345-1",
           "https://portal.example/auftrag_rechnung.htm?J=12345-1",
           "https://portal.example/auftrag_rechnung.htm?j=12345-2",
           "https://portal.example/auftrag_rechnung.htm",
       }) {
    EXPECT_FALSE(is_safe_invoice_download_url(parse_url(unsafe), id, kBase)) << unsafe;
  }
}

}  // namespace
}  // namespace quorvane_downloader
