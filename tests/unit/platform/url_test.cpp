// What the portal client relies on from the URL layer: origins for the redirect
// and link rules, relative links as the portal writes them, user information,
// the form encoding of query values and the percent-encoding of set_query.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/url.h"
#include "urls.h"

namespace quorvane_downloader::platform {
namespace {

using testing::parse_url;

constexpr std::string_view kPortal = "https://www.quorvane.de/";

struct OriginCase {
  std::string_view other;
  bool same_origin;
};

TEST(UrlOrigin, ComparesSchemeHostAndEffectivePort) {
  const Origin portal = parse_url(kPortal).origin();
  const OriginCase cases[] = {
      {"https://www.quorvane.de:443/konto_tracking.htm", true},
      {"HTTPS://WWW.Quorvane.DE/x?y#z", true},
      {"https://user:secret@www.quorvane.de/", true},
      {"http://www.quorvane.de/", false},
      {"https://www.quorvane.de:8443/", false},
      {"https://quorvane.de/", false},
      {"https://www.quorvane.de.evil.example/", false},
      {"wss://www.quorvane.de/", false},
  };
  for (const OriginCase& c : cases) {
    EXPECT_EQ(parse_url(c.other).origin() == portal, c.same_origin) << c.other;
  }
  EXPECT_EQ(parse_url("https://www.quorvane.de:443/").origin().serialize(),
            "https://www.quorvane.de");
  EXPECT_EQ(parse_url("https://localhost:44380/").origin().serialize(),
            "https://localhost:44380");
}

TEST(UrlOrigin, OpaqueOriginsNeverEqual) {
  for (std::string_view input :
       {"data:text/html,portal", "file:///konto_tracking.htm", "javascript:showRechnung('1','')",
        "blob:null/abc"}) {
    const Origin origin = parse_url(input).origin();
    EXPECT_TRUE(origin.opaque) << input;
    EXPECT_FALSE(origin == origin) << input;
    EXPECT_FALSE(origin == parse_url(kPortal).origin()) << input;
    EXPECT_EQ(origin.serialize(), "null") << input;
  }
  // A blob URL made by the portal's pages belongs to the portal.
  EXPECT_EQ(parse_url("blob:https://www.quorvane.de/1-2-3").origin(),
            parse_url(kPortal).origin());
}

struct ResolutionCase {
  std::string_view base;
  std::string_view input;
  std::string_view href;
};

TEST(UrlResolution, ResolvesPortalLinksAgainstTheirPage) {
  const ResolutionCase cases[] = {
      {"https://www.quorvane.de/konto_tracking.htm?von=01.01.2024&bis=31.12.2024&limit=50",
       "?page=2&limit=10", "https://www.quorvane.de/konto_tracking.htm?page=2&limit=10"},
      {"https://www.quorvane.de/", "konto_tracking_detail.htm?nId=5",
       "https://www.quorvane.de/konto_tracking_detail.htm?nId=5"},
      {"https://www.quorvane.de/konto/tracking.htm?x=1#top", "/auftrag_rechnung.htm",
       "https://www.quorvane.de/auftrag_rechnung.htm"},
      {"https://www.quorvane.de/a/b/c", "../../konto_tracking.htm",
       "https://www.quorvane.de/konto_tracking.htm"},
      {"https://www.quorvane.de/konto_tracking.htm", "#orders",
       "https://www.quorvane.de/konto_tracking.htm#orders"},
      {"https://www.quorvane.de/", "  konto_tracking.htm?page=2\n ",
       "https://www.quorvane.de/konto_tracking.htm?page=2"},
      // A link may leave the portal; the callers' origin checks must see that.
      {"https://www.quorvane.de/", "//evil.example/konto_tracking.htm",
       "https://evil.example/konto_tracking.htm"},
      {"https://www.quorvane.de/", "\\\\evil.example\\x", "https://evil.example/x"},
  };
  for (const ResolutionCase& c : cases) {
    const Url base = parse_url(c.base);
    EXPECT_EQ(parse_url(c.input, &base).href(), c.href) << c.input << " against " << c.base;
  }
}

TEST(UrlResolution, RejectsWhatIsNoUrl) {
  const Url base = parse_url(kPortal);
  for (std::string_view input :
       {"https://", "https://exa mple.de/", "https://www.quorvane.de:65536/", "https://[::1/",
        "https://user@/x", "https://256.256.256.256/", "https://xn--ls8h%/"}) {
    EXPECT_FALSE(Url::parse(input, &base).has_value()) << input;
  }
  EXPECT_FALSE(Url::parse("konto_tracking.htm").has_value());
}

TEST(UrlComponents, SplitsUserInformationAndCanClearIt) {
  Url url = parse_url("https://kunde:geheim%21@www.quorvane.de:443/konto_tracking.htm");
  EXPECT_EQ(url.username(), "kunde");
  EXPECT_EQ(url.password(), "geheim%21");
  EXPECT_EQ(url.port(), std::nullopt);  // the default port is never stored
  EXPECT_EQ(url.host(), "www.quorvane.de");

  url.set_username("");
  url.set_password("");
  EXPECT_EQ(url.href(), "https://www.quorvane.de/konto_tracking.htm");

  url.set_username("a@b");
  EXPECT_EQ(url.href(), "https://a%40b@www.quorvane.de/konto_tracking.htm");
}

struct FormCase {
  std::string_view name;
  std::string_view value;
  std::string_view encoded;
};

TEST(FormUrlencoded, EncodesReservedAndNonAsciiBytesAndRoundTrips) {
  const FormCase cases[] = {
      {"j", "12345-1", "j=12345-1"},
      {"j", "12345 1", "j=12345+1"},
      {"j", "a&limit=10", "j=a%26limit%3D10"},
      {"j", "Grüße", "j=Gr%C3%BC%C3%9Fe"},
      {"j", "*-._~!'()+%/?#", "j=*-._%7E%21%27%28%29%2B%25%2F%3F%23"},
      {"n a=me", "", "n+a%3Dme="},
  };
  for (const FormCase& c : cases) {
    const FormPairs pairs{{std::string(c.name), std::string(c.value)}};
    const std::string encoded = serialize_form_urlencoded(pairs);
    EXPECT_EQ(encoded, c.encoded);
    EXPECT_EQ(parse_form_urlencoded(encoded), pairs) << encoded;
  }
  const FormPairs two{{"j", "1"}, {"nId", "5"}};
  EXPECT_EQ(serialize_form_urlencoded(two), "j=1&nId=5");
}

TEST(FormUrlencoded, ParsesWhatBrowsersParse) {
  const FormPairs expected{{"a", "1"}, {"b", "%zz"}, {"c", ""}, {"d", "x=y"}, {"e f", "+"},
                           {"g", "\xEF\xBF\xBD"}};
  EXPECT_EQ(parse_form_urlencoded("a=1&&b=%zz&c&d=x=y&e+f=%2B&g=%FF"), expected);
  EXPECT_TRUE(parse_form_urlencoded("").empty());
}

TEST(UrlSetters, SetQueryPercentEncodesLikeTheParser) {
  Url url = parse_url("https://www.quorvane.de/konto_tracking.htm?page=2#top");
  url.set_query("page=2&limit=50 x\"<>'");
  EXPECT_EQ(url.href(), "https://www.quorvane.de/konto_tracking.htm?page=2&limit=50%20x%22%3C%3E%27#top");
  EXPECT_EQ(url.query(), "page=2&limit=50%20x%22%3C%3E%27");

  // Form-encoded text is kept as it is, so a query built from pairs survives.
  url.set_query(serialize_form_urlencoded(FormPairs{{"j", "a b&c#d"}}));
  EXPECT_EQ(url.search(), "?j=a+b%26c%23d");
  EXPECT_EQ(parse_form_urlencoded(*url.query()), (FormPairs{{"j", "a b&c#d"}}));

  url.set_query("");
  EXPECT_EQ(url.href(), "https://www.quorvane.de/konto_tracking.htm?#top");
  url.set_query(std::nullopt);
  url.set_fragment(std::nullopt);
  EXPECT_EQ(url.href(), "https://www.quorvane.de/konto_tracking.htm");

  // Only special schemes encode the apostrophe in the query.
  Url other = parse_url("x-portal://host/p");
  other.set_query("it's");
  EXPECT_EQ(other.href(), "x-portal://host/p?it's");
}

}  // namespace
}  // namespace quorvane_downloader::platform
