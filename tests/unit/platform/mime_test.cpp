#include "platform/mime.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvane_downloader::platform {
namespace {

struct CharsetCase {
  const char* content_type;
  std::optional<std::string> charset;  // nothing: no charset parameter, or not a MIME type
};

// The charset parameter is what decides how a portal page is decoded, so the
// cases are those where a sloppy parser would pick the wrong label.
TEST(MimeTypeTest, FindsTheCharsetParameterTheWayBrowsersDo) {
  const CharsetCase cases[] = {
      {"text/html; charset=ISO-8859-1", "ISO-8859-1"},
      {"text/html;charset=utf-8", "utf-8"},
      {"  TEXT/HTML ; CHARSET = latin1", std::nullopt},  // "charset " is not the name "charset"
      {"text/html; CHARSET=latin1", "latin1"},
      {"text/html; charset=\"windows-1252\"", "windows-1252"},
      {"text/html; charset=\"win\\\"dows\"; x=1", "win\"dows"},
      {"text/html; charset=\"unterminated", "unterminated"},
      {"text/html; charset=\"a\"junk; next=1", "a"},
      {"text/html; charset=first; charset=second", "first"},
      {"text/html; charset=; charset=later", "later"},
      {"text/html; charset", std::nullopt},
      {"text/html; charset=a b", "a b"},
      {"text/html; foo=bar", std::nullopt},
      {"text/html", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    auto mime = parse_mime_type(c.content_type);
    ASSERT_TRUE(mime.has_value());
    auto charset = mime->parameter("charset");
    EXPECT_EQ(charset ? std::optional<std::string>(*charset) : std::nullopt, c.charset);
  }
}

TEST(MimeTypeTest, RejectsTextThatIsNotAMimeType) {
  for (const char* text : {"", "text", "/html", "text/", "te xt/html", "text/ht ml; charset=utf-8",
                           "charset=utf-8", "text/html\x01; charset=utf-8"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_mime_type(text).has_value());
  }
}

TEST(MimeTypeTest, LowercasesTypeAndSubtype) {
  auto mime = parse_mime_type(" Text/HTML \t");
  ASSERT_TRUE(mime.has_value());
  EXPECT_EQ(mime->type, "text");
  EXPECT_EQ(mime->subtype, "html");
}

// A header value is read only while every byte is visible ASCII or tab: a
// parameter in other bytes discredits the whole value, even its media type.
TEST(ContentTypeTest, TrustsOnlyVisibleAsciiValues) {
  struct Case {
    const char* value;
    std::optional<std::string> essence;
  };
  const Case cases[] = {
      {"text/html; charset=utf-8", "text/html"},
      {"Application/PDF;\tname=x", "application/pdf"},
      {"text/html; charset=\xC3\xA9", std::nullopt},
      {"text/html\r\n", std::nullopt},
      {"text/html\x7F", std::nullopt},
      {"text", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto mime = parse_content_type(c.value);
    EXPECT_EQ(mime ? std::optional<std::string>(mime->essence()) : std::nullopt, c.essence);
  }
}

}  // namespace
}  // namespace quorvane_downloader::platform
