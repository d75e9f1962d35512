// The credential store against a real gnome-keyring on a private session bus.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "credentials.h"
#include "keyring.h"

namespace quorvane_downloader {
namespace {

using testing::PrivateKeyring;

constexpr std::string_view kUnavailable = "The operating-system credential store is unavailable.";
constexpr std::string_view kInaccessible =
    "The operating-system credential store could not be accessed. It may be locked.";
constexpr std::string_view kCorrupt = "The saved login details are corrupt or unreadable.";
// remove() answers with this one text whether the collection is locked or the service is missing,
// while load() tells those two cases apart.
constexpr std::string_view kDeleteFailed =
    "The saved login details could not be removed from the operating-system credential store.";

// GLib keeps the first session bus a process uses, so every test needs a
// process of its own. Under ctest it has one; when the test program runs many
// tests in one process, each later test runs itself again in a new process.
class SessionBusTest : public ::testing::Test {
 protected:
  // Returns true if this process has no session bus yet and may run the test itself. Otherwise the
  // test runs in a new process and the caller must skip. A failed child run is recorded here by
  // EXPECT_EQ, so the skip that follows does not hide it.
  bool claim_process() {
    if (!testing::process_session_bus_bound()) return true;
    EXPECT_EQ(testing::rerun_current_test_in_new_process(), 0);
    return false;
  }
};

class KeyringCredentialStoreTest : public SessionBusTest {
 protected:
  // The order matters: claim the process, start the keyring, then bind its address before a test
  // body creates a store. A process that only hands the test on skips before it starts a keyring.
  void SetUp() override {
    if (!claim_process()) GTEST_SKIP() << "ran in a process of its own";
    keyring_.emplace();
    ASSERT_TRUE(testing::bind_process_session_bus(keyring_->bus_address()));
  }
  // Valid only after SetUp() has filled the optional; a skip or a fatal failure there keeps the
  // test body from running.
  PrivateKeyring& keyring() { return *keyring_; }

 private:
  std::optional<PrivateKeyring> keyring_;
};

// An empty store is not an error: load() succeeds with an empty optional, and removing nothing
// succeeds too.
TEST_F(KeyringCredentialStoreTest, NothingSavedLoadsNothingAndRemovingSucceeds) {
  auto store = KeyringCredentialStore::create();
  auto loaded = store.load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->has_value());
  EXPECT_TRUE(store.remove().has_value());
}

TEST_F(KeyringCredentialStoreTest, SavedDetailsComeBackAsCompactJsonAndCanBeReplacedAndRemoved) {
  auto store = KeyringCredentialStore::create();
  // The password holds a quote, a backslash, a space, an umlaut and a newline. The raw secret
  // below shows quote, backslash and newline escaped, and the umlaut kept as it is.
  const Credentials first{"kunde@example.com", "p\"w\\ örd\n"};
  ASSERT_TRUE(store.save(first).has_value());
  EXPECT_EQ(keyring().lookup_raw(),
            std::optional<std::string>(R"({"identifier":"kunde@example.com","password":"p\"w\\ örd\n"})"));
  // A second store (the menu's) sees what the login step saved.
  auto loaded = KeyringCredentialStore::create().load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, std::optional<Credentials>(first));

  // An identifier made of digits must stay a string, and an empty password is a saved value, not a
  // missing one.
  const Credentials second{"12345", ""};
  ASSERT_TRUE(store.save(second).has_value());
  loaded = store.load();
  ASSERT_TRUE(loaded.has_value()) << "replacing must not leave a second item behind";
  EXPECT_EQ(*loaded, std::optional<Credentials>(second));

  ASSERT_TRUE(store.remove().has_value());
  EXPECT_EQ(keyring().lookup_raw(), std::nullopt);
  loaded = store.load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->has_value());
}

TEST_F(KeyringCredentialStoreTest, SecretsStoredByOtherToolsAreReadByTheirMembers) {
  struct Case {
    std::string secret;
    std::optional<Credentials> expected;  // nothing: corrupt
  };
  // Member order does not matter and unknown members are ignored. A missing password, text that is
  // not JSON and an identifier that is not valid UTF-8 each count as corrupt.
  const Case cases[] = {
      {R"({"password":"pw","identifier":"id"})", Credentials{"id", "pw"}},
      {R"({"identifier":"id","password":"pw","remember":true})", Credentials{"id", "pw"}},
      {R"({"identifier":"id"})", std::nullopt},
      {"hunter2", std::nullopt},
      {"{\"identifier\":\"\xff\xfe\",\"password\":\"pw\"}", std::nullopt},
  };
  auto store = KeyringCredentialStore::create();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret);
    // Each round relies on this replacing the previous secret: a second matching item would make
    // load() report corrupt details whatever the secret says.
    keyring().store_raw(c.secret);
    auto loaded = store.load();
    if (c.expected) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
      EXPECT_EQ(*loaded, c.expected);
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().message(), kCorrupt);
    }
  }
}

TEST_F(KeyringCredentialStoreTest, TwoMatchingItemsAreCorruptAndRemovingDeletesBoth) {
  keyring().store_raw(R"({"identifier":"one","password":"1"})");
  // The extra attribute makes this a separate item beside the first instead of a replacement for
  // it; both still match the store's search.
  keyring().store_raw(R"({"identifier":"two","password":"2"})", {{"copy", "2"}});
  auto store = KeyringCredentialStore::create();

  auto loaded = store.load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), kCorrupt);
  // Which of the two would be replaced cannot be told.
  EXPECT_FALSE(store.save({"three", "3"}).has_value());

  ASSERT_TRUE(store.remove().has_value());
  loaded = store.load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->has_value());
}

// Without a desktop the keyring cannot show its unlock prompt; the service
// answers as if the user had dismissed it, and the item stays locked.
TEST_F(KeyringCredentialStoreTest, LockedCollectionIsInaccessible) {
  auto store = KeyringCredentialStore::create();
  ASSERT_TRUE(store.save({"id", "pw"}).has_value());
  // Locked only after the save, so there is an item to find, and the answer must be "inaccessible"
  // rather than "nothing saved".
  keyring().lock();

  auto loaded = store.load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), kInaccessible);
  EXPECT_FALSE(store.save({"other", "pw2"}).has_value());
  auto removed = store.remove();
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().message(), kDeleteFailed);
}

// Two ways to have no credential store: a bus that answers but offers no such service, and an
// address where no bus listens.
enum class MissingService { BusWithoutKeyring, NoBusAtAll };

// gtest finds this by argument-dependent lookup, so it must stay in the enum's namespace; without
// it, failures would show the parameter as raw bytes or a number.
void PrintTo(MissingService missing, std::ostream* out) {
  *out << (missing == MissingService::BusWithoutKeyring ? "bus without keyring" : "no bus at all");
}

class NoSecretServiceTest : public SessionBusTest, public ::testing::WithParamInterface<MissingService> {
 protected:
  void SetUp() override {
    if (!claim_process()) GTEST_SKIP() << "ran in a process of its own";
    if (GetParam() == MissingService::BusWithoutKeyring) {
      bus_.emplace(PrivateKeyring::Service::Absent);
      ASSERT_TRUE(testing::bind_process_session_bus(bus_->bus_address()));
    } else {
      // Nothing is ever created at this path inside the fresh folder, so connecting to it fails.
      ASSERT_TRUE(testing::bind_process_session_bus("unix:path=" + (dir_.path() / "no-bus").string()));
    }
  }

 private:
  testing::TempDir dir_;
  std::optional<PrivateKeyring> bus_;
};

// create() reports no failure of its own even without a service; the error appears with the first
// operation.
TEST_P(NoSecretServiceTest, LoadSaveAndRemoveAllFail) {
  auto store = KeyringCredentialStore::create();
  auto loaded = store.load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), kUnavailable);
  EXPECT_FALSE(store.save({"id", "pw"}).has_value());
  auto removed = store.remove();
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().message(), kDeleteFailed);
}

INSTANTIATE_TEST_SUITE_P(Missing, NoSecretServiceTest,
                         ::testing::Values(MissingService::BusWithoutKeyring, MissingService::NoBusAtAll),
                         [](const auto& info) {
                           // gtest allows only letters, digits and underscores in these suffixes,
                           // so the spaced wording of PrintTo() cannot be used here.
                           return info.param == MissingService::BusWithoutKeyring ? "BusWithoutKeyring"
                                                                                  : "NoBusAtAll";
                         });

}  // namespace
}  // namespace quorvane_downloader
