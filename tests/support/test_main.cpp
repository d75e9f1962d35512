// The main of every test program: GoogleTest's, in the message locale the
// tests expect.

#include <gtest/gtest.h>

#include "message_locale.h"

int main(int argc, char** argv) {
  quorvane_downloader::testing::pin_english_messages();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
