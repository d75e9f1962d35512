#pragma once

// The WHATWG URL Standard, written as its numbered algorithms.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/secret_text.h"

namespace quorvane_downloader::platform {

// WHATWG URL Standard, "concept-url-origin"
struct Origin {
  bool opaque = true;
  std::string scheme;
  std::string host;                   // serialized host
  std::optional<std::uint16_t> port;  // null for the scheme's default port

  // WHATWG HTML Standard, "ascii-serialisation-of-an-origin"
  std::string serialize() const;
  // Tuple origins compare by scheme, host and port; an opaque origin equals no other.
  friend bool operator==(const Origin& a, const Origin& b);
};

class Url {
 public:
  // WHATWG URL Standard, "concept-basic-url-parser" with UTF-8 input (invalid
  // bytes read as U+FFFD); nothing on failure, including an invalid host.
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

  // WHATWG URL Standard, "concept-url-serializer" (with fragment).
  const std::string& href() const { return href_; }

  std::string_view scheme() const;    // without ":"
  std::string_view username() const;
  std::string_view password() const;
  std::optional<std::string> host() const;      // serialized host; nothing for a null host
  std::optional<std::uint16_t> port() const;    // nothing when null (default ports are never stored)
  std::string path() const;                     // WHATWG URL Standard, "url-path-serializer"
  std::optional<std::string> query() const;     // without "?"; nothing when null
  std::optional<std::string> fragment() const;  // without "#"; nothing when null
  bool has_opaque_path() const;
  Origin origin() const;

  // The URL API's getters (WHATWG URL Standard, "api"), as the conformance data names them.
  std::string protocol() const;
  std::string host_with_port() const;  // the API's `host`
  std::string hostname() const;
  std::string port_text() const;       // the API's `port`
  std::string pathname() const;
  std::string search() const;
  std::string hash() const;

  // Sets the query to `query` (nothing makes it null), percent-encoding as the
  // basic URL parser's query state does for this URL's scheme; text that is
  // already percent-encoded or form-encoded is kept as it is.
  void set_query(std::optional<std::string_view> query);
  // Sets the fragment (nothing makes it null), percent-encoded as the parser's fragment state does.
  void set_fragment(std::optional<std::string_view> fragment);
  // WHATWG URL Standard, "set-the-username" and #set-the-password; like the URL
  // API's setters they change nothing on a URL that cannot have credentials
  // (no host, an empty host, or file:).
  void set_username(std::string_view username);
  void set_password(std::string_view password);

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  Url() = default;
  void reserialize();

  std::string href_;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_segments_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  friend class UrlParser;
};

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// WHATWG URL Standard, "concept-urlencoded-parser"; never fails: "+" is a space,
// a malformed percent escape stays as written, invalid UTF-8 becomes U+FFFD.
FormPairs parse_form_urlencoded(std::string_view input);
// WHATWG URL Standard, "concept-urlencoded-serializer": ASCII alphanumerics and
// *-._ are kept, a space becomes "+", every other byte of the UTF-8 text is percent-encoded.
std::string serialize_form_urlencoded(std::span<const std::pair<std::string, std::string>> pairs);
// The same serialisation, built straight into a buffer that is wiped when
// dropped, for a form that carries a secret.
SecretText serialize_form_urlencoded_secret(std::span<const std::pair<std::string_view, std::string_view>> pairs);

}  // namespace quorvane_downloader::platform
