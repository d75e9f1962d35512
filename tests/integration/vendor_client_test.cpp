// The portal session against the stand-in portal over real TLS: pacing, redirects,
// cookies, certificates, timeouts, page decoding and the login conversation.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "build_config.h"
#include "portal.h"
#include "portal_session.h"
#include "portal/client.h"
#include "urls.h"

namespace quorvane_downloader {

// Reaches what the program itself never changes.
class VendorClientTestAccess {
 public:
  // Assigns the client's private limit directly, so call it before sending the request that is
  // meant to run under the new limit. The tests choose values that are shorter than the portal's
  // stalls and delays.
  static void set_total_timeout(VendorClient& client, std::chrono::milliseconds timeout) {
    client.total_timeout_ = timeout;
  }
  // The new pacer starts without any memory of earlier requests, so the first request after this
  // call gets a start of its own at once. The pacer works on the caller's clock by reference, so
  // the clock has to stay alive for as long as the client sends requests.
  static void pace_with(VendorClient& client, PacingClock& clock) {
    client.pacing_ = std::make_unique<RequestPacer>(clock);
  }
};

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace portal = qvx::portal;
using testing::scenario_with_customer;

// The pacer's clock in the pacing tests. Its time stands still but for the pacer's
// own waits and the test's steps, so the starts it writes down are the program's
// own start times: no load on the machine moves them, and a client that sends
// without waiting for its slot leaves a start missing or early.
class RecordingClock final : public PacingClock {
 public:
  Clock::time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Waits for nothing in real time: the wait is carried out by moving now_ forward, so the pacing
  // tests run at full speed. One start is recorded per call, including calls for a moment already
  // past, so the number of entries equals the number of slots handed out.
  void sleep_until(Clock::time_point at) override {
    std::lock_guard lock(mutex_);
    // The maximum keeps time from running backwards when the slot asked for has already passed.
    // With now_ at 450ms and a slot at 300ms, time stays at 450ms and 450ms is recorded, the
    // moment the request really gets.
    now_ = std::max(now_, at);
    starts_.push_back(now_ - Clock::time_point{});
  }
  // Records no start. Idle time added here becomes visible only through the start of the next
  // request.
  void advance(Clock::duration by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }
  // Each request's start, counted from the clock's origin.
  std::vector<Clock::duration> starts() {
    // Returns a copy made under the lock, so the caller can compare it while the clock goes on
    // being used.
    std::lock_guard lock(mutex_);
    return starts_;
  }

 private:
  std::mutex mutex_;
  // Begins at the clock's origin, which is why the first recorded start is 0ms and expected lists
  // can be written as plain offsets.
  Clock::time_point now_{};
  std::vector<Clock::duration> starts_;
};

// Widens milliseconds to the clock's own tick so that the list has the same type as starts(). The
// braces select vector's iterator-range constructor, because pointers do not convert to durations
// and so cannot be taken as a list of elements.
std::vector<Clock::duration> at(std::initializer_list<std::chrono::milliseconds> starts) {
  return {starts.begin(), starts.end()};
}

using testing::parse_url;

// Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function that
// returns one. The base URL given here sets the origin that the redirect tests measure each hop
// against.
VendorClient client_for(const portal::Portal& server) {
  auto client = VendorClient::with_base_url(parse_url(server.base_url()));
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

HttpRequest get(const portal::Portal& server, std::string_view path) { return HttpRequest::get(parse_url(server.url(path))); }

// Joins sending and reading into one result, so a failure in the head and a failure in the body
// reach the caller in the same way. Tests that must tell the two apart call send_request and
// read_html themselves.
std::expected<std::string, VendorError> fetch(VendorClient& client, HttpRequest request) {
  auto response = client.send_request(std::move(request));
  if (!response) return std::unexpected(response.error());
  return read_html(*response);
}

// A page answered with exactly these bytes and this Content-Type (nothing: no header).
portal::Fault page_fault(std::string path, std::string body, std::optional<std::string> content_type, int status = 200) {
  portal::Fault fault;
  fault.path = std::move(path);
  fault.status = status;
  fault.body = std::move(body);
  // The entry is added even when there is no content type, with an empty value, which is how the
  // wish for no header reaches the portal.
  fault.headers.push_back({"Content-Type", content_type.value_or("")});
  return fault;
}

VendorError::Kind error_kind(const std::expected<std::string, VendorError>& result) {
  EXPECT_FALSE(result.has_value());
  // Reading error() from a result that holds a value is undefined, so a success yields a stand-by
  // kind instead. No test here expects ClientInitialization, so the caller's comparison fails as
  // well as the check above.
  return result ? VendorError::Kind::ClientInitialization : result.error().kind();
}

// ---------------------------------------------------------------------------
// Pacing

TEST(VendorClientPacingTest, SpacesRequestStartsAndMeasuresFromTheLatestStart) {
  portal::Portal server(scenario_with_customer());
  auto client = client_for(server);
  RecordingClock clock;
  VendorClientTestAccess::pace_with(client, clock);

  // The first request has no predecessor and starts at 0ms; each further one gets the previous
  // start plus 100ms. fetch also reads the page to its end before the next request goes out.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fetch(client, get(server, "/")).has_value());
  EXPECT_EQ(clock.starts(), at({0ms, 100ms, 200ms}));
  EXPECT_EQ(server.requests().size(), 3u);

  // A request long after the last start goes out at once, and the next one is
  // spaced from that new start rather than from an older schedule.
  clock.advance(250ms);
  // The clock stood at 200ms and now reads 450ms, so the slot at 300ms is long past and this
  // request starts at 450ms. The next starts at 550ms; a pacer that kept counting from the old
  // schedule would have let it go earlier.
  ASSERT_TRUE(fetch(client, get(server, "/")).has_value());
  ASSERT_TRUE(fetch(client, get(server, "/")).has_value());
  EXPECT_EQ(clock.starts(), at({0ms, 100ms, 200ms, 450ms, 550ms}));
}

TEST(VendorClientPacingTest, AFailedRequestStillTakesItsSlotAndARedirectNone) {
  portal::Portal server(scenario_with_customer());
  std::uint16_t closed_port = 0;
  {
    // Borrows a port number from a portal that is destroyed at the end of this block. The first
    // portal is already running and keeps its own port, so the two numbers differ. The port has to
    // be read before the block ends.
    portal::Portal gone(portal::Scenario{});
    closed_port = gone.port();
  }
  auto client = client_for(server);
  RecordingClock clock;
  VendorClientTestAccess::pace_with(client, clock);

  // Refused at once: IPv4 only, nothing listens there any more.
  auto refused = client.send_request(HttpRequest::get(parse_url("https://127.0.0.1:" + std::to_string(closed_port) + "/")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), VendorError::Kind::Network);
  // Gets the slot at 100ms, which shows that the refused attempt used up the one at 0ms.
  ASSERT_TRUE(fetch(client, get(server, "/")).has_value());
  // A followed redirect belongs to the request that met it.
  server.set_fault(portal::Fault::redirect("/a", "/"));
  ASSERT_TRUE(fetch(client, get(server, "/a")).has_value());
  // Three calls to send_request give three starts: the refused one, the plain page and /a. The hop
  // from /a to / would appear as a fourth entry if redirects were paced separately.
  EXPECT_EQ(clock.starts(), at({0ms, 100ms, 200ms}));
  // These three are /, /a and the redirect's target /. The refused request went to another port
  // and is not among them, so the count matches the starts only by coincidence.
  EXPECT_EQ(server.requests().size(), 3u);
}

// ---------------------------------------------------------------------------
// Redirects

TEST(VendorClientRedirectTest, FollowsNineSameOriginRedirectsAndRefusesTheTenth) {
  portal::Portal server(scenario_with_customer());
  auto client = client_for(server);

  // Nine redirects and the page at the end make ten requests.
  server.set_fault(portal::Fault::redirect_chain("/", 9));
  auto followed = client.send_request(get(server, "/"));
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(followed->status(), 200);
  EXPECT_EQ(server.requests().size(), 10u);

  server.clear_faults();
  // Empties the record so that the second count starts from zero as well.
  server.clear_requests();
  // Here the tenth request is answered with the tenth redirect, and the client gives up on that
  // answer. The count is ten again, but this time without a final page.
  server.set_fault(portal::Fault::redirect_chain("/", 10));
  auto refused = client.send_request(get(server, "/"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), VendorError::Kind::UnsupportedRedirect);
  EXPECT_EQ(refused.error().message(), "Quorvane returned an unsupported redirect.");
  EXPECT_EQ(server.requests().size(), 10u);  // the 11th URL is never requested
}

// One hop from /start: followed on the portal origin however it is written,
// refused anywhere else, and the answer itself when there is nowhere to go.
TEST(VendorClientRedirectTest, OneHopIsFollowedOnlyOnThePortalOrigin) {
  portal::Portal server(scenario_with_customer());
  // Runs on a port of its own as the target of the "other port" case, and its request record shows
  // at the end whether any hop got through to it.
  portal::Portal other(scenario_with_customer());
  const auto port = std::to_string(server.port());
  // Answered means that the redirect response itself is handed to the caller as a successful
  // result, with its 3xx status.
  enum class Outcome { Followed, Refused, Answered };
  struct Case {
    const char* what;
    portal::Fault fault;
    Outcome outcome;
    int status;  // Answered: the status the caller sees
  };
  const auto hop = [](const std::string& location) { return portal::Fault::redirect("/start", location); };
  const Case cases[] = {
      {"own origin in capitals", hop("HTTPS://LOCALHOST:" + port + "/konto_tracking.htm"), Outcome::Followed, 0},
      {"own port with a leading zero", hop("https://localhost:0" + port + "/konto_tracking.htm"), Outcome::Followed, 0},
      {"plain http, same host and port", hop("http://localhost:" + port + "/"), Outcome::Refused, 0},
      {"same server, other host name", hop("https://127.0.0.1:" + port + "/"), Outcome::Refused, 0},
      {"other port", hop("https://localhost:" + std::to_string(other.port()) + "/"), Outcome::Refused, 0},
      {"opaque origin", hop("data:text/html,hi"), Outcome::Refused, 0},
      {"no Location", portal::Fault::status_code("/start", 301), Outcome::Answered, 301},
      {"a Location that is no URL", hop("https://[::1/"), Outcome::Answered, 302},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new client for each case brings an empty cookie store and a new pacer, so nothing carries
    // over from the case before. The portal is shared, which is why its faults and its request
    // record are cleared first.
    auto client = client_for(server);
    server.clear_faults();
    server.clear_requests();
    server.set_fault(c.fault);
    auto response = client.send_request(get(server, "/start"));
    const auto seen = server.requests();
    switch (c.outcome) {
      case Outcome::Followed:
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status(), 200);
        ASSERT_EQ(seen.size(), 2u);
        // Both spellings of the origin must lead to the same server, so capitals and the leading
        // zero in the port have to be gone before the origins are compared.
        EXPECT_EQ(seen[1].target, "/konto_tracking.htm");
        break;
      case Outcome::Refused:
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind(), VendorError::Kind::UnsupportedRedirect);
        EXPECT_EQ(seen.size(), 1u);
        break;
      case Outcome::Answered: {
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status(), c.status);
        auto html = read_html(*response);
        ASSERT_FALSE(html.has_value());
        // send_request treats a redirect that leads nowhere as an answer, and read_html is the
        // step that turns its status into an error. A caller that only reads the head therefore
        // sees success with status 301 or 302.
        EXPECT_EQ(html.error(), VendorError::http_status(static_cast<std::uint16_t>(c.status)));
        EXPECT_EQ(seen.size(), 1u);
        break;
      }
    }
  }
  // Checked once after the loop, since this portal's record is not cleared between cases.
  EXPECT_TRUE(other.requests().empty());
}

TEST(VendorClientRedirectTest, ResolvesRelativeTargetsAndReportsTheFinalUrl) {
  portal::Portal server(scenario_with_customer());
  auto client = client_for(server);
  // Resolved against /a/start, next.htm?x=1 replaces the last path segment and becomes
  // /a/next.htm?x=1. The second fault is set for /a/next.htm without the query and still has to
  // match, or the chain would end there.
  server.set_fault(portal::Fault::redirect("/a/start", "next.htm?x=1"));
  // A target that starts with two slashes takes only its scheme from the current URL, so it stays
  // https and on the portal's origin.
  server.set_fault(portal::Fault::redirect("/a/next.htm", "//localhost:" + std::to_string(server.port()) + "/"));
  auto response = client.send_request(get(server, "/a/start"));
  ASSERT_TRUE(response.has_value());
  // url() names the page that finally answered and not the one asked for, so links on that page
  // can be resolved against it.
  EXPECT_EQ(response->url().href(), server.base_url());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].target, "/a/next.htm?x=1");
  EXPECT_EQ(seen[2].target, "/");
}

TEST(VendorClientRedirectTest, PostBecomesGetOn303AndStaysPostOn307) {
  struct Case {
    int code;
    const char* method;
    const char* body;
  };
  // 301, 302 and 303 turn the POST into a GET and drop its body, while 307 and 308 repeat method
  // and body unchanged. Each case has its own portal, so seen[0] is the POST to /form and seen[1]
  // the hop.
  for (const Case c : {Case{301, "GET", ""}, Case{302, "GET", ""}, Case{303, "GET", ""},
                       Case{307, "POST", "a=1"}, Case{308, "POST", "a=1"}}) {
    SCOPED_TRACE(c.code);
    portal::Portal server(scenario_with_customer());
    auto client = client_for(server);
    server.set_fault(portal::Fault::redirect("/form", "/", c.code));
    auto response = client.send_request(
        HttpRequest::post(parse_url(server.url("/form")), "application/x-www-form-urlencoded", "a=1"));
    ASSERT_TRUE(response.has_value());
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, c.method);
    EXPECT_EQ(seen[1].body, c.body);
    // Content-Type describes a body, so it has to go when the body goes and stay when the body is
    // sent again.
    EXPECT_EQ(seen[1].header("Content-Type").has_value(), std::string(c.method) == "POST");
  }
}

TEST(VendorClientRedirectTest, CookiesSetOnARedirectGoOutWithTheNextHop) {
  portal::Portal server(scenario_with_customer());
  auto client = client_for(server);
  auto fault = portal::Fault::redirect("/start", "/next");
  fault.headers.push_back({"Set-Cookie", "hop=1; Path=/; Secure; HttpOnly"});
  // A server on localhost may not set a cookie for example.com, so the client has to drop this one
  // while keeping the other from the same response.
  fault.headers.push_back({"Set-Cookie", "elsewhere=1; Domain=example.com; Path=/"});
  server.set_fault(std::move(fault));
  // Only the exchange matters here, not the status that /next is answered with, so the response is
  // not passed to read_html.
  ASSERT_TRUE(client.send_request(get(server, "/start")).has_value());
  ASSERT_TRUE(fetch(client, get(server, "/")).has_value());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  // seen[1] is the hop to /next, made within the same send_request call. The cookie must therefore
  // be stored before the redirect is followed, not after the call has finished.
  EXPECT_EQ(seen[1].cookie("hop"), "1");
  EXPECT_EQ(seen[2].cookie("hop"), "1");
  EXPECT_FALSE(seen[2].cookie("elsewhere").has_value());
}

// ---------------------------------------------------------------------------
// Session, TLS and transport failures

TEST(VendorClientSessionTest, SendsTheUserAgentAndKeepsCookiesOnOneConnection) {
  portal::Portal server(scenario_with_customer());
  auto client = client_for(server);
  ASSERT_TRUE(fetch(client, get(server, "/")).has_value());
  ASSERT_TRUE(fetch(client, get(server, "/konto_tracking.htm")).has_value());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // QVX_VERSION is a string literal that the compiler joins to the prefix, so the expected header
  // follows the build's version.
  EXPECT_EQ(seen[0].header("User-Agent"), "qvx-invoice-downloader/" QVX_VERSION);
  EXPECT_FALSE(seen[0].cookie(portal::kSessionCookie).has_value());
  EXPECT_TRUE(seen[1].cookie(portal::kSessionCookie).has_value());
  // fetch reads the first page to its end, and only then can an HTTP/1.1 connection carry the next
  // request.
  EXPECT_EQ(seen[0].connection, seen[1].connection);

  // A new client is a new session.
  auto fresh = client_for(server);
  ASSERT_TRUE(fetch(fresh, get(server, "/")).has_value());
  EXPECT_FALSE(server.requests().back().cookie(portal::kSessionCookie).has_value());
}

TEST(VendorClientSessionTest, RefusesACertificateFromAnUntrustedAuthority) {
  portal::Options options;
  options.certificate = portal::Certificate::Untrusted;
  portal::Portal server(scenario_with_customer(), options);
  auto client = client_for(server);
  auto result = client.send_request(get(server, "/"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), VendorError::Kind::Network);
  EXPECT_EQ(result.error().message(), "Could not connect to Quorvane or read its response.");
  // The handshake fails before any HTTP is sent, so neither the request line nor a cookie reaches
  // the server.
  EXPECT_TRUE(server.requests().empty());
}

// A certificate from an authority we trust proves nothing about whom we talk to
// unless it is issued for the portal's host name.
TEST(VendorClientSessionTest, AcceptsOnlyACertificateIssuedForThePortalsHostName) {
  // Both certificates come from a trusted authority and differ in the host name. The accepted run
  // is the control: it shows that the refusal in the other run is due to the name and not to the
  // authority.
  for (const auto certificate : {portal::Certificate::Trusted, portal::Certificate::WrongHost}) {
    const bool for_the_portal = certificate == portal::Certificate::Trusted;
    SCOPED_TRACE(for_the_portal ? "issued for localhost" : "issued for wrong.invalid");
    portal::Options options;
    options.certificate = certificate;
    portal::Portal server(scenario_with_customer(), options);
    auto client = client_for(server);
    auto result = client.send_request(get(server, "/"));
    if (for_the_portal) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(result->status(), 200);
      EXPECT_EQ(server.requests().size(), 1u);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), VendorError::Kind::Network);
      EXPECT_EQ(result.error().message(), "Could not connect to Quorvane or read its response.");
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

TEST(VendorClientSessionTest, TheTotalTimeoutCoversTheHeadAndTheBody) {
  portal::Portal server(scenario_with_customer());
  auto client = client_for(server);
  VendorClientTestAccess::set_total_timeout(client, 5s);
  // With the handshake done, the stalled page's head surely arrives in time.
  ASSERT_TRUE(fetch(client, get(server, "/")).has_value());

  // The 20s stall is well beyond the 5s limit, so the body cannot complete in time whatever the
  // machine's load.
  server.set_fault(portal::Fault::stall_body("/", 10, 20s));
  auto stalled = client.send_request(get(server, "/"));
  // send_request returns as soon as the head is in, so the timeout can only come out of read_html.
  // The limit set on the client must therefore go on applying while the caller reads the body.
  ASSERT_TRUE(stalled.has_value()) << "the head arrives before the body stalls";
  EXPECT_EQ(stalled->status(), 200);
  auto body = read_html(*stalled);
  EXPECT_EQ(error_kind(body), VendorError::Kind::Timeout);
  EXPECT_EQ(body.error().message(), "The connection to Quorvane timed out.");

  server.clear_faults();
  server.set_fault(portal::Fault::delay("/", 20s));
  auto late = client.send_request(get(server, "/"));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind(), VendorError::Kind::Timeout);

  // Each hop alone would fit; together they do not.
  server.clear_faults();
  // 3s for /a and 3s for /b make 6s against a limit of 5s. If the limit started afresh with each
  // hop, both would fit and the chain would succeed.
  auto slow_redirect = portal::Fault::redirect("/a", "/b");
  slow_redirect.delay_before_head = 3s;
  server.set_fault(slow_redirect);
  server.set_fault(portal::Fault::delay("/b", 3s));
  auto chain = client.send_request(get(server, "/a"));
  ASSERT_FALSE(chain.has_value());
  EXPECT_EQ(chain.error().kind(), VendorError::Kind::Timeout);
}

TEST(VendorClientSessionTest, AnAnswerCutShortIsANetworkFailure) {
  struct Case {
    const char* name;
    portal::Fault fault;
  };
  // Ten bytes end inside a status line such as "HTTP/1.1 200 OK", which takes 17 bytes with its
  // line end; forty bytes get past it into the headers.
  const std::vector<Case> cases = {
      {"in the body", portal::Fault::cut_body("/", 10)},
      {"in the status line", portal::Fault::cut_head("/", 10)},
      {"inside the headers", portal::Fault::cut_head("/", 40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    portal::Portal server(scenario_with_customer());
    auto client = client_for(server);
    server.set_fault(c.fault);
    // A cut head fails in send_request and a cut body in read_html. fetch joins the two, so one
    // check covers the three cases.
    EXPECT_EQ(error_kind(fetch(client, get(server, "/"))), VendorError::Kind::Network);
  }
}

// A body counts only when its end is proven: Content-Length reached, the chunked
// terminator, or a close the TLS layer confirms with close_notify. A connection that
// merely drops says nothing about how much was still to come, even when every byte
// had in fact been sent; nor does a close after another warning alert, which only a
// check of the alert's description tells from close_notify.
TEST(VendorClientSessionTest, ABodyEndsOnlyWhereItsEndIsProven) {
  constexpr std::size_t kAll = std::size_t{1} << 40;  // cut after the whole body
  // With both flags false the body is delimited by Content-Length. An empty cut lets the answer
  // end in its regular way, while a number drops the connection after that many bytes, or after
  // the last byte if the body is shorter.
  auto fault = [](bool chunked, bool close_delimited, std::optional<std::size_t> cut, bool user_canceled = false) {
    portal::Fault f;
    f.path = "/";
    f.chunked = chunked;
    f.close_delimited = close_delimited;
    f.cut_after_bytes = cut;
    f.user_canceled_at_end = user_canceled;
    return f;
  };
  struct Case {
    const char* name;
    portal::Fault fault;
    bool read;  // the whole page arrives; otherwise a network failure
  };
  const std::vector<Case> cases = {
      {"length, whole", fault(false, false, std::nullopt), true},
      {"length, cut", fault(false, false, 100), false},
      {"chunked, whole", fault(true, false, std::nullopt), true},
      {"chunked, cut inside a chunk", fault(true, false, 100), false},
      {"chunked, every chunk but no terminator", fault(true, false, kAll), false},
      {"close, confirmed by close_notify", fault(false, true, std::nullopt), true},
      {"close without close_notify, cut", fault(false, true, 100), false},
      {"close without close_notify, every byte sent", fault(false, true, kAll), false},
      {"close after the warning alert user_canceled", fault(false, true, std::nullopt, true), false},
  };
  // Supplies the undamaged page to compare with. This works only while the start page is the same
  // from each portal with this scenario, so it must not contain anything that varies, such as the
  // port.
  portal::Portal reference(scenario_with_customer());
  auto reference_client = client_for(reference);
  auto whole = fetch(reference_client, get(reference, "/"));
  ASSERT_TRUE(whole.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    portal::Portal server(scenario_with_customer());
    auto client = client_for(server);
    server.set_fault(c.fault);
    auto page = fetch(client, get(server, "/"));
    if (c.read) {
      ASSERT_TRUE(page.has_value()) << page.error().message();
      EXPECT_EQ(*page, *whole);
    } else {
      EXPECT_EQ(error_kind(page), VendorError::Kind::Network);
    }
  }
}

// A plain TCP listener on 127.0.0.1 that never speaks TLS: it either keeps every
// connection open in silence or closes it at once.
class MuteListener {
 public:
  // The port is left at zero in the address, so the system picks a free one and getsockname reads
  // it back. The socket is already listening when the thread starts, so url() can be connected to
  // as soon as the constructor returns.
  explicit MuteListener(bool close_at_once) : close_at_once_(close_at_once) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int connection = ::accept(fd_, nullptr, nullptr);
        // This is the loop's only way out. The destructor brings it about by shutting down the
        // listening socket.
        if (connection < 0) return;
        if (close_at_once_) {
          ::close(connection);
        } else {
          // Kept so that the peer sees an open connection without an answer. Nothing is read from
          // it or written to it.
          held_.push_back(connection);
        }
      }
    });
  }
  ~MuteListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Must come before the loop below: the accept thread adds to held_ without a lock, and the
    // join is what ends its use of the list.
    thread_.join();
    for (int connection : held_) ::close(connection);
  }
  // Names the address and not localhost, because the socket is bound to IPv4 only and localhost
  // may also resolve to IPv6.
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  bool close_at_once_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> held_;
  std::thread thread_;
};

TEST(VendorClientSessionTest, AServerSilentInTheHandshakeTimesOutAndOneThatHangsUpIsANetworkFailure) {
  {
    MuteListener silent(/*close_at_once=*/false);
    auto client = VendorClient::with_base_url(parse_url(silent.url()));
    ASSERT_TRUE(client.has_value());
    // The test has to sit through this limit in full, so it is kept short. The TCP connection
    // itself succeeds; it is the TLS handshake that gets no reply.
    VendorClientTestAccess::set_total_timeout(*client, 1s);
    auto result = client->send_request(HttpRequest::get(parse_url(silent.url())));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), VendorError::Kind::Timeout);
  }
  {
    MuteListener closing(/*close_at_once=*/true);
    auto client = VendorClient::with_base_url(parse_url(closing.url()));
    ASSERT_TRUE(client.has_value());
    // Runs with the client's default limit. The closed connection has to be recognised as a
    // failure in itself, since a client that went on waiting would report Timeout instead.
    auto result = client->send_request(HttpRequest::get(parse_url(closing.url())));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), VendorError::Kind::Network);
  }
}

TEST(VendorClientSessionTest, StreamsALargeBodyInPiecesAndKeepsRepeatedHeaders) {
  auto scenario = scenario_with_customer();
  // At 3 MiB the body is three times the largest piece allowed below, so a reader that respects
  // the bound needs at least three pieces.
  std::string big = portal::Pdf::pdf_bytes("big", 3 * 1024 * 1024);
  portal::Pdf pdf;
  pdf.body = big;
  pdf.content_disposition = {"attachment; filename=\"a.pdf\"", "attachment; filename=\"b.pdf\""};
  scenario.pdfs["77"] = pdf;
  portal::Portal server(scenario);
  auto client = client_for(server);
  ASSERT_TRUE(client.login({"100200", "geheim"}).has_value());

  auto response = client.send_request(get(server, "/auftrag_rechnung.htm?j=77"));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->header("content-type"), "application/pdf");
  // The two values must stay separate and in the order sent. Joining them with a comma would hide
  // from the caller that the header came twice.
  EXPECT_EQ(response->header_values("content-disposition"),
            (std::vector<std::string_view>{"attachment; filename=\"a.pdf\"", "attachment; filename=\"b.pdf\""}));
  std::string received;
  std::size_t pieces = 0;
  std::size_t largest = 0;
  for (;;) {
    auto chunk = read_body_chunk(*response);
    ASSERT_TRUE(chunk.has_value());
    // A chunk result has three states: an error, a piece of the body, or an empty optional that
    // marks the proven end. Only the last one ends the loop normally.
    if (!*chunk) break;
    ++pieces;
    largest = std::max(largest, (*chunk)->size());
    received.append(**chunk);
  }
  EXPECT_EQ(received, big);
  EXPECT_GT(pieces, 1u);
  EXPECT_LE(largest, 1024u * 1024u) << "the body must never be handed over whole";
}

TEST(VendorClientSessionTest, AnInterimAnswerIsPassedOverForTheRealOne) {
  // Each hint carries headers that would change the outcome if they were taken
  // for the real answer's: another charset, another type, another file name.
  const std::vector<portal::Header> hints = {
      {"Link", "</style.css>; rel=preload; as=style"},
      {"Content-Type", "text/html; charset=ISO-8859-1"},
      {"Content-Disposition", "attachment; filename=\"Rechnung_66666-6.pdf\""},
      {"X-Hint", "early"},
  };
  auto scenario = scenario_with_customer();
  scenario.pdfs["77"] = portal::Pdf::for_invoice("77");
  portal::Portal server(scenario);
  for (std::string_view path : {"/", "/konto_tracking.htm", "/page", "/auftrag_rechnung.htm"}) {
    portal::Fault fault = portal::Fault::with_early_hints(std::string(path), hints);
    // /page exists only through this test, so its fault has to carry the final answer along with
    // the hints. On the other three paths the portal's own page or invoice follows the hints.
    if (path == "/page") {
      fault = page_fault("/page", "Gr\xC3\xBCn", "text/html; charset=utf-8");
      fault.early_hints = hints;
    }
    server.set_fault(std::move(fault));
  }
  auto client = client_for(server);
  // All three login pages come after a hint; the account page must still be read as logged in.
  auto logged_in = client.login({"100200", "geheim"});
  ASSERT_TRUE(logged_in.has_value()) << logged_in.error().message();

  auto page = client.send_request(get(server, "/page"));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status(), 200);
  EXPECT_EQ(page->header("Link"), std::nullopt);
  EXPECT_EQ(page->header("X-Hint"), std::nullopt);
  // Compares the full list, because a client that merged the hint into the answer could still
  // return the right value first while keeping the wrong one behind it.
  EXPECT_EQ(page->header_values("Content-Type"), std::vector<std::string_view>{"text/html; charset=utf-8"});
  auto text = read_html(*page);
  ASSERT_TRUE(text.has_value());
  // Shows which charset was used: under the hint's ISO-8859-1 the bytes C3 BC would become two
  // characters instead of one ü.
  EXPECT_EQ(*text, "Gr\xC3\xBCn");

  auto pdf = client.send_request(get(server, "/auftrag_rechnung.htm?j=77"));
  ASSERT_TRUE(pdf.has_value());
  EXPECT_EQ(pdf->status(), 200);
  EXPECT_EQ(pdf->header_values("Content-Type"), std::vector<std::string_view>{"application/pdf"});
  EXPECT_EQ(pdf->header_values("Content-Disposition"),
            std::vector<std::string_view>{"attachment; filename=\"Rechnung_77.pdf\""});
  EXPECT_EQ(pdf->header("X-Hint"), std::nullopt);
  std::string body;
  for (;;) {
    auto chunk = read_body_chunk(*pdf);
    ASSERT_TRUE(chunk.has_value());
    if (!*chunk) break;
    body.append(**chunk);
  }
  // The invoice must begin with its own first byte, so nothing of the interim answer may end up in
  // the body either.
  EXPECT_EQ(body, scenario.pdfs["77"].body);
}

// ---------------------------------------------------------------------------
// Reading pages

TEST(ReadHtmlTest, DecodesByTheDeclaredCharset) {
  struct Case {
    const char* name;
    std::optional<std::string> content_type;
    std::string body;
    // The expected result, in UTF-8 whatever the body was encoded in and without any byte order
    // mark.
    std::string text;
  };
  // Where this is both input and expected text, the case shows that UTF-8 was used. Read as
  // ISO-8859-1, the bytes C3 BC would come out as C3 83 C2 BC.
  const std::string u_umlaut = "\xC3\xBC";  // ü in UTF-8
  // Some literals are split after a hex escape because a following a or b would be read as another
  // hex digit. The UTF-16 bodies are given an explicit length because their zero bytes would
  // otherwise end the string early.
  const std::vector<Case> cases = {
      {"no Content-Type", std::nullopt, "Gr" + u_umlaut + "n", "Gr" + u_umlaut + "n"},
      {"no charset", "text/html", u_umlaut, u_umlaut},
      // 0x80 is the euro sign in windows-1252, which the label ISO-8859-1 means.
      {"ISO-8859-1", "text/html; charset=ISO-8859-1", "\xE4\x80", "\xC3\xA4\xE2\x82\xAC"},
      {"quoted label", "text/html; charset=\"latin1\"", "\xE4", "\xC3\xA4"},
      {"unknown label", "text/html; charset=x-no-such-thing", u_umlaut, u_umlaut},
      {"BOM wins over the header", "text/html; charset=ISO-8859-1", "\xEF\xBB\xBF" + u_umlaut, u_umlaut},
      {"UTF-16LE BOM", "text/html", std::string("\xFF\xFE" "a\0", 4), "a"},
      {"invalid UTF-8", "text/html; charset=utf-8", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"not a MIME type", "charset=ISO-8859-1", u_umlaut, u_umlaut},
      {"not visible ASCII", "text/html; charset=ISO-8859-1; x=\xE9", u_umlaut, u_umlaut},
      {"quoted label with spaces", "text/html; charset=\" ISO-8859-1 \"", "\xE4", "\xC3\xA4"},
      {"everything in capitals", "TEXT/HTML; CHARSET=ISO-8859-1", "\xE4", "\xC3\xA4"},
      {"the first of two charsets wins", "text/html; charset=ISO-8859-1; charset=utf-8", "\xE4", "\xC3\xA4"},
      {"charset without a value", "text/html;charset", u_umlaut, u_umlaut},
      {"no slash between type and subtype", "text html; charset=latin1", u_umlaut, u_umlaut},
      {"UTF-16BE BOM", "text/html; charset=ISO-8859-1", std::string("\xFE\xFF\0a", 4), "a"},
      {"UTF-16 label without BOM", "text/html; charset=utf-16", std::string("a\0", 2), "a"},
      {"replacement label hides the content", "text/html; charset=iso-2022-kr", "<p>hi</p>", "\xEF\xBF\xBD"},
  };
  portal::Portal server(scenario_with_customer());
  auto client = client_for(server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_faults();
    server.set_fault(page_fault("/page", c.body, c.content_type));
    auto text = fetch(client, get(server, "/page"));
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_EQ(*text, c.text);
  }
}

TEST(ReadHtmlTest, EmptyAnswerIsEmptyTextAndErrorStatusesAreErrors) {
  portal::Portal server(scenario_with_customer());
  auto client = client_for(server);

  // A 204 has no body and counts as success, so the caller gets an empty string and not an error.
  server.set_fault(portal::Fault::status_code("/empty", 204));
  auto empty = fetch(client, get(server, "/empty"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");

  server.set_fault(portal::Fault::status_code("/missing", 404, "<p>not here</p>"));
  auto missing = fetch(client, get(server, "/missing"));
  ASSERT_FALSE(missing.has_value());
  // The text comes from the status alone; the page sent with the 404 does not appear in it.
  EXPECT_EQ(missing.error().message(), "Quorvane returned HTTP 404 Not Found.");

  server.set_fault(portal::Fault::status_code("/broken", 500, "<p>oops</p>"));
  EXPECT_EQ(fetch(client, get(server, "/broken")).error(), VendorError::http_status(500));
}

TEST(ReadHtmlTest, ReadsSixteenMebibytesAndRefusesMoreWithoutReadingOn) {
  portal::Portal server(scenario_with_customer());
  auto client = client_for(server);
  // Long enough to read 16 MiB, yet well below the 60s stall further down, so a reader that failed
  // to stop at the limit would end in Timeout.
  VendorClientTestAccess::set_total_timeout(client, 20s);

  // The limit is inclusive: a page of exactly kMaxHtmlBodyBytes is read, and one byte more is
  // refused. Each fault fires once, so the last request of this test gets the portal's own start
  // page.
  server.set_fault(portal::Fault::padded_body("/", kMaxHtmlBodyBytes).fire_times(1));
  auto at_limit = fetch(client, get(server, "/"));
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->size(), kMaxHtmlBodyBytes);

  server.set_fault(portal::Fault::padded_body("/", kMaxHtmlBodyBytes + 1).fire_times(1));
  EXPECT_EQ(error_kind(fetch(client, get(server, "/"))), VendorError::Kind::UnexpectedResponse);

  // A gigabyte whose delivery stops for a minute a little past the limit: a reader
  // that went on would sit there until its timeout.
  auto endless = portal::Fault::padded_body("/", std::uint64_t{1} << 30).fire_times(1);
  // The stall begins 1 MiB past the limit, so a reader may fetch a little more than it needs and
  // still notice the excess before the data stops.
  endless.stall_after_bytes = kMaxHtmlBodyBytes + (std::size_t{1} << 20);
  endless.stall = 60s;
  server.set_fault(std::move(endless));
  auto refused = fetch(client, get(server, "/"));
  // The kind tells the two behaviours apart: UnexpectedResponse means the reader stopped at the
  // limit, Timeout would mean it waited for more.
  EXPECT_EQ(error_kind(refused), VendorError::Kind::UnexpectedResponse);
  EXPECT_EQ(refused.error().message(), "Quorvane returned an unrecognized page.");

  // Nothing of the abandoned answer spills into the next one.
  auto next = fetch(client, get(server, "/"));
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->starts_with("<!DOCTYPE html>")) << next->substr(0, 100);
  // The portal's page is far smaller than 1 MiB, so this rules out a padded page that happens to
  // start in the same way.
  EXPECT_LT(next->size(), std::size_t{1} << 20);
}

// ---------------------------------------------------------------------------
// Login

TEST(VendorLoginTest, ASuccessfulLoginCostsThreePacedRequests) {
  portal::Portal server(scenario_with_customer());
  auto client = client_for(server);
  // Taken before the first request can start, so the gaps measured from it can only come out
  // longer than the real ones, never shorter.
  auto before = Clock::now();
  auto result = client.login({"100200", "geheim"});
  ASSERT_TRUE(result.has_value()) << result.error().message();

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/");
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].target, "/konto_tracking.htm");
  // The wire agrees with the pacer's own record: a request arrives after it
  // started, so however loaded the machine, the second and third cannot arrive
  // before one and two intervals have passed.
  EXPECT_GE(seen[1].arrived - before, kRequestInterval);
  EXPECT_GE(seen[2].arrived - before, 2 * kRequestInterval);
  // The session cookie of the start page goes out with the post.
  EXPECT_TRUE(seen[1].cookie(portal::kSessionCookie).has_value());

  // The session is usable afterwards.
  auto account = fetch(client, get(server, "/konto_tracking.htm"));
  ASSERT_TRUE(account.has_value());
}

TEST(VendorLoginTest, PostsExactlyTheFormABrowserWould) {
  struct Case {
    Credentials credentials;
    std::string body;
  };
  // Spaces become +, the characters * - . _ stay as they are, and other punctuation, including ~,
  // is percent-encoded; ü is encoded as its two UTF-8 bytes, %C3%BC. The order of the fields is
  // part of the check, and an empty password still sends its field.
  const std::vector<Case> cases = {
      {{"Max M\xC3\xBCller & Co", ""},
       "kundennr=Max+M%C3%BCller+%26+Co&kundenpasswort=&DoLogin=1&CurrentUrl=%2F&kundenholensubmit="},
      {{"a+b=c@x.de", "*-._~!+= &%\xC3\xA4"},
       "kundennr=a%2Bb%3Dc%40x.de&kundenpasswort=*-._%7E%21%2B%3D+%26%25%C3%A4&DoLogin=1&CurrentUrl=%2F"
       "&kundenholensubmit="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto scenario = scenario_with_customer();
    // Registers the same credentials with the portal, so that the login succeeds and a wrongly
    // encoded field would also show up as a rejection.
    scenario.customers.push_back({c.credentials.identifier, std::string(c.credentials.password.view())});
    portal::Portal server(scenario);
    auto client = client_for(server);
    ASSERT_TRUE(client.login(c.credentials).has_value());

    auto seen = server.requests();
    ASSERT_GE(seen.size(), 2u);
    const auto& post = seen[1];
    EXPECT_EQ(post.body, c.body);
    EXPECT_EQ(post.header("Content-Type"), "application/x-www-form-urlencoded");
    // Referer is the full URL of the start page with its final slash, whereas Origin has scheme,
    // host and port only.
    EXPECT_EQ(post.header("Referer"), server.base_url());
    EXPECT_EQ(post.header("Origin"), "https://localhost:" + std::to_string(server.port()));
    EXPECT_EQ(post.header("User-Agent"), "qvx-invoice-downloader/" QVX_VERSION);
  }
}

TEST(VendorLoginTest, ARedirectAfterThePostIsFollowedAsGet) {
  auto scenario = scenario_with_customer();
  scenario.redirect_after_login = true;
  portal::Portal server(scenario);
  auto client = client_for(server);
  ASSERT_TRUE(client.login({"100200", "geheim"}).has_value());
  auto seen = server.requests();
  // The redirect adds one request to the usual three: the start page, the post, the redirect's
  // target and the account page.
  ASSERT_EQ(seen.size(), 4u);
  // A client that repeated the POST at the redirect's target would send the credentials a second
  // time, and it would show here.
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].path, "/konto_tracking.htm");
}

TEST(VendorLoginTest, StopsAtTheFirstFailure) {
  struct Case {
    const char* name;
    std::optional<portal::Fault> fault;
    Credentials credentials;
    VendorError error;
    // The count proves that nothing was sent after the failing step: 1 for the start page, 2 for
    // the post, 3 for the account page.
    std::size_t requests;
  };
  // The start page and the post share the path /, so on_request picks the first or the second
  // request to fail. In the last case the foreign address is refused without being contacted, so
  // the count stays at 3.
  const Case cases[] = {
      {"rejected post", std::nullopt, {"100200", "falsch"}, VendorError(VendorError::Kind::CredentialsRejected), 2},
      {"start page fails", portal::Fault::status_code("/", 500).on_request(1), {"100200", "geheim"},
       VendorError::http_status(500), 1},
      {"post fails", portal::Fault::status_code("/", 503).on_request(2), {"100200", "geheim"},
       VendorError::http_status(503), 2},
      {"account page unrelated", page_fault("/konto_tracking.htm", "<p>Wartung</p>", "text/html"),
       {"100200", "geheim"}, VendorError(VendorError::Kind::UnexpectedResponse), 3},
      {"redirect off the origin", portal::Fault::redirect("/konto_tracking.htm", "https://127.0.0.1/"),
       {"100200", "geheim"}, VendorError(VendorError::Kind::UnsupportedRedirect), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    portal::Portal server(scenario_with_customer());
    if (c.fault) server.set_fault(*c.fault);
    auto client = client_for(server);
    auto result = client.login(c.credentials);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(server.requests().size(), c.requests);
  }
}

TEST(VendorLoginTest, TheAccountPageCanStillRejectTheLogin) {
  portal::Portal server(scenario_with_customer());
  // The post is answered with a page that is neither logged in nor rejected ...
  server.set_fault(page_fault("/", "<p>Einen Moment bitte</p>", "text/html").on_request(2));
  // ... and the account page then shows the rejection warning.
  server.set_fault(page_fault("/konto_tracking.htm",
                              "<div class='warning-msg-box'><div class='waring-text'><ul class='warning-items'>"
                              "<li class='warning-item'>Es konnten leider keine g\xC3\xBCltigen Kundendaten "
                              "gefunden werden. Bitte pr\xC3\xBC" "fen Sie Ihre Eingabe.</li></ul></div></div>",
                              "text/html; charset=utf-8"));
  auto client = client_for(server);
  auto result = client.login({"100200", "geheim"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), VendorError::Kind::CredentialsRejected);
  // Had the page after the post been taken as a rejection, login would have stopped at two
  // requests. An unclear answer there leaves the decision to the account page.
  EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace
}  // namespace quorvane_downloader
