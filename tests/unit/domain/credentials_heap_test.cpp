// The saved login record on its way out of and into the keyring: the password
// goes straight into wiped memory, and nothing the record passes through goes
// back to the heap holding any of it.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "credentials.h"
#include "freed_memory.h"

namespace quorvane_downloader {
namespace {

using testing::FreedMemoryWatch;
using testing::pieces_of;

TEST(CredentialsHeap, TheRecordIsReadAndWrittenWithoutLeavingThePasswordInFreedMemory) {
  // Longer than a string holds in itself, and with escapes of each kind.
  const std::string password = "Geheim \"Pfau\" & Mond\\\xC3\xA4\xF0\x9F\x98\x80 und noch viel mehr Zeichen";
  const std::string escaped = R"(Geheim \"Pfau\" & Mond\\)" "\xC3\xA4\xF0\x9F\x98\x80 und noch viel mehr Zeichen";
  const std::string stored =
      R"({"note":"x","password":"Geheim \"Pfau\" \u0026 Mond\\\u00e4\ud83d\ude00 und noch viel mehr Zeichen",)"
      R"("identifier":"kunde-4711"})";
  const std::string written = R"({"identifier":"kunde-4711","password":")" + escaped + "\"}";

  FreedMemoryWatch watch(pieces_of({password, escaped}));
  {
    std::optional<Credentials> read = parse_credentials(stored);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->password == password);
    std::optional<platform::SecretText> record = serialize_credentials(*read);
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(*record == written);
  }
  watch.stop();
  EXPECT_GT(watch.freed_blocks(), 0u);
  for (const std::string& finding : watch.findings()) ADD_FAILURE() << finding;
}

}  // namespace
}  // namespace quorvane_downloader
