// Runs the web-platform-tests URL parsing data (tests/data/url/urltestdata.json, see
// SOURCE.md there) through our WHATWG URL parser.
//
// Everything the program itself parses (the portal's links) is http or https, so
// every case that involves only the http family must pass; the rest of the file
// (file:, opaque paths, exotic schemes) is held to a high overall pass rate.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url.h"

namespace quorvane_downloader::platform {
namespace {

using nlohmann::json;

constexpr std::string_view kDataFile = QVX_TEST_DATA_DIR "/url/urltestdata.json";
constexpr std::array<std::string_view, 5> kHttpFamilySchemes{"http", "https", "ws", "wss", "ftp"};
constexpr int kRequiredPassPercent = 97;

// The scheme an input names before any base is consulted, found the way the
// parser finds it (surrounding C0 controls and spaces and inner tabs and
// newlines ignored, case folded); nothing for a relative input.
std::optional<std::string> written_scheme(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string scheme;
  for (char ch : input) {
    if (ch == '\t' || ch == '\n' || ch == '\r') continue;
    const auto c = static_cast<unsigned char>(ch);
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (c == ':') return scheme.empty() ? std::nullopt : std::optional(scheme);
    if (!(alpha || (!scheme.empty() && (digit || c == '+' || c == '-' || c == '.')))) {
      return std::nullopt;
    }
    scheme.push_back(static_cast<char>(alpha ? (c | 0x20) : c));
  }
  return std::nullopt;
}

bool is_http_family(std::string_view scheme) {
  return std::find(kHttpFamilySchemes.begin(), kHttpFamilySchemes.end(), scheme) !=
         kHttpFamilySchemes.end();
}

// A relative input against an http base counts; any other scheme written in the
// input or the base does not.
bool involves_only_http_family(const json& test) {
  const std::optional<std::string> input_scheme = written_scheme(test["input"].get<std::string>());
  if (input_scheme && !is_http_family(*input_scheme)) return false;
  if (!test["base"].is_null()) {
    const std::optional<std::string> base_scheme = written_scheme(test["base"].get<std::string>());
    if (!base_scheme || !is_http_family(*base_scheme)) return false;
  }
  return true;
}

// Empty when the case passes, else what differed.
std::string check_case(const json& test) {
  const std::string input = test["input"].get<std::string>();
  std::optional<Url> base;
  bool base_failed = false;
  if (!test["base"].is_null()) {
    base = Url::parse(test["base"].get<std::string>());
    base_failed = !base;
  }
  const std::optional<Url> url =
      base_failed ? std::nullopt : Url::parse(input, base ? &*base : nullptr);

  if (test.value("failure", false)) {
    return url ? "expected failure, got " + url->href() : std::string();
  }
  if (!url) return "unexpected failure";

  std::ostringstream differences;
  auto compare = [&](const char* name, const std::string& actual) {
    if (!test.contains(name)) return;
    const std::string expected = test[name].get<std::string>();
    if (actual != expected) {
      differences << name << ": expected \"" << expected << "\", got \"" << actual << "\"; ";
    }
  };
  compare("href", url->href());
  compare("origin", url->origin().serialize());
  compare("protocol", url->protocol());
  compare("username", std::string(url->username()));
  compare("password", std::string(url->password()));
  compare("host", url->host_with_port());
  compare("hostname", url->hostname());
  compare("port", url->port_text());
  compare("pathname", url->pathname());
  compare("search", url->search());
  compare("hash", url->hash());
  // URLSearchParams serialises the query through the form-urlencoded parser and serializer.
  compare("searchParams",
          serialize_form_urlencoded(parse_form_urlencoded(url->query().value_or(""))));
  return differences.str();
}

std::string describe(const json& test) {
  std::string text = "input " + test["input"].dump();
  if (!test["base"].is_null()) text += " base " + test["base"].dump();
  return text;
}

TEST(UrlConformance, WebPlatformTestsUrlParsingData) {
  std::ifstream file{std::string(kDataFile)};
  ASSERT_TRUE(file) << "cannot open " << kDataFile;
  const json data = json::parse(file);

  int total = 0;
  int passed = 0;
  int http_family_total = 0;
  int http_family_passed = 0;
  std::vector<std::string> other_failures;
  for (const json& test : data) {
    if (!test.is_object()) continue;  // comment strings
    const bool http_family = involves_only_http_family(test);
    const std::string difference = check_case(test);
    ++total;
    http_family_total += http_family ? 1 : 0;
    if (difference.empty()) {
      ++passed;
      http_family_passed += http_family ? 1 : 0;
    } else if (http_family) {
      ADD_FAILURE() << describe(test) << ": " << difference;
    } else {
      other_failures.push_back(describe(test) + ": " + difference);
    }
  }

  std::cout << "url conformance: " << passed << " of " << total << " cases passed ("
            << http_family_passed << " of " << http_family_total
            << " involving only http, https, ws, wss or ftp)\n";
  for (const std::string& failure : other_failures) std::cout << "  failed: " << failure << '\n';
  EXPECT_GE(passed * 100, total * kRequiredPassPercent);
}

}  // namespace
}  // namespace quorvane_downloader::platform
