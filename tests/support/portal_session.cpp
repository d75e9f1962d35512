/*
 * Builds the test customer's scenario and logs a client in to the portal, which is how the fixture
 * gets a ready session before each test. logged_in_client parses the address, makes the client and
 * logs in, and stops at the first step that fails.
 */
#include "portal_session.h"

#include <utility>

namespace quorvane_downloader::testing {

namespace portal = qvx::portal;

portal::Scenario scenario_with_customer() {
  portal::Scenario scenario;
  scenario.customers.push_back({kTestCustomer.identifier, std::string(kTestCustomer.password.view())});
  return scenario;
}

std::optional<VendorClient> logged_in_client(const portal::Portal& server) {
  auto base = platform::Url::parse(server.base_url());
  if (!base) {
    ADD_FAILURE() << "the portal's base URL does not parse: " << server.base_url();
    return std::nullopt;
  }
  auto client = VendorClient::with_base_url(std::move(*base));
  if (!client) {
    ADD_FAILURE() << "no client: " << client.error().message();
    return std::nullopt;
  }
  if (auto login = client->login(kTestCustomer); !login) {
    ADD_FAILURE() << "the login failed: " << login.error().message();
    return std::nullopt;
  }
  return std::move(*client);
}

void PortalDownloadTest::SetUp() {
  client_ = logged_in_client(server_);
  // A fatal failure in SetUp keeps the test body from running, so tests may use client_ without
  // checking it.
  ASSERT_TRUE(client_.has_value());
  server_.clear_requests();
}

Invoice PortalDownloadTest::invoice(const std::string& id, Date order_date) {
  auto made = client_->invoice_from_id(id, order_date);
  EXPECT_TRUE(made.has_value());
  return *made;
}

void PortalDownloadTest::serve(const std::string& id, portal::Pdf pdf) {
  // Replaces whatever was set for the same id before; other invoices keep their answers.
  server_.modify_scenario([&](portal::Scenario& s) { s.pdfs[id] = std::move(pdf); });
}

}  // namespace quorvane_downloader::testing
