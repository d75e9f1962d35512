/*
 * Checks that the configured portal address uses https and ends in a slash.
 */
#include <gtest/gtest.h>

#include "build_config.h"

TEST(BuildSettings, PortalBaseUrlIsHttpsWithRootPath) {
  std::string_view url = QVX_PORTAL_BASE_URL;
  EXPECT_TRUE(url.starts_with("https://"));
  EXPECT_TRUE(url.ends_with("/"));
}
