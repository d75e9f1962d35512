#pragma once

// A session of the test customer on the stand-in portal over real TLS, and a
// fixture that downloads invoices through one into folders of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "paths.h"
#include "portal.h"
#include "state.h"
#include "temp_dir.h"
#include "portal/client.h"

namespace quorvane_downloader::testing {

// The one customer the stand-in portal knows in these tests.
inline const Credentials kTestCustomer{"100200", "geheim"};

// A scenario with the test customer and nothing else.
qvx::portal::Scenario scenario_with_customer();

// A client of `server` logged in as the test customer; nothing, with the step
// that failed added to the calling test's failures, when that does not work.
std::optional<VendorClient> logged_in_client(const qvx::portal::Portal& server);

// A logged-in client on a portal of the test's own (the login's requests
// cleared, so that a test sees only its own), with an empty history and data
// and download folders in a temporary folder.
class PortalDownloadTest : public ::testing::Test {
 public:
  // The order date invoice() gives unless told otherwise.
  static constexpr Date kOrderDate = std::chrono::year{2024} / 3 / 5;

 protected:
  void SetUp() override;

  Invoice invoice(const std::string& id, Date order_date = kOrderDate);
  // Makes the portal answer the invoice `id` with `pdf`.
  void serve(const std::string& id, qvx::portal::Pdf pdf);

  qvx::portal::Portal server_{scenario_with_customer()};
  std::optional<VendorClient> client_;
  TempDir temp_;
  AppPaths paths_{temp_.path() / "data", temp_.path() / "Downloads" / "Quorvane"};
  DownloadState history_;
};

}  // namespace quorvane_downloader::testing
