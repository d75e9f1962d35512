// The login's request on its way to the portal: the form body holds the
// password, and nothing it passes through on our side goes back to the heap
// holding any of it.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "freed_memory.h"
#include "platform/secret_memory.h"
#include "portal.h"
#include "portal/client.h"

namespace quorvane_downloader {
namespace {

using testing::FreedBy;
using testing::FreedMemoryWatch;
using testing::pieces_of;

// Longer than a string holds in itself, with characters a form encodes.
constexpr std::string_view kPassword = "Qx7 Pfau&Mond=Geheim\xC2\xA7" "42+Tor und noch viel mehr";
constexpr std::string_view kFormEncoded = "Qx7+Pfau%26Mond%3DGeheim%C2%A742%2BTor+und+noch+viel+mehr";

// In a process of its own that starts as the program does, so that OpenSSL
// frees through the wiping functions. The stand-in portal serves on threads of
// its own, which keep the password as they please: only this thread's frees count.
TEST(VendorClientHeap, TheLoginLeavesNothingOfThePasswordInFreedMemory) {
  if (!testing::in_fresh_process()) return;
  ASSERT_TRUE(platform::protect_process_memory());
  qvx::portal::Scenario scenario;
  scenario.customers.push_back({"100200", std::string(kPassword)});
  qvx::portal::Portal server(scenario);
  auto base = platform::Url::parse(server.base_url());
  ASSERT_TRUE(base.has_value());
  const Credentials credentials{"100200", kPassword};

  FreedMemoryWatch watch(pieces_of({kPassword, kFormEncoded}), FreedBy::ThisThread);
  {
    auto client = VendorClient::with_base_url(std::move(*base));
    ASSERT_TRUE(client.has_value());
    const auto login = client->login(credentials);
    ASSERT_TRUE(login.has_value()) << login.error().message();
  }
  watch.stop();
  EXPECT_GT(watch.freed_blocks(), 0u);
  for (const std::string& finding : watch.findings()) ADD_FAILURE() << finding;
  // What was looked for is what travelled.
  bool sent = false;
  for (const auto& request : server.requests()) sent = sent || request.body.find(kFormEncoded) != std::string::npos;
  EXPECT_TRUE(sent) << "no request carried the password as it was looked for";
}

}  // namespace
}  // namespace quorvane_downloader
