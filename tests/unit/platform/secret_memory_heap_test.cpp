// The wiping heap functions, and the protections the program sets up at its
// start, seen the moment each block goes back to the heap.

#include "platform/secret_memory.h"

#include <curl/curl.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "child_process.h"
#include "freed_memory.h"
#include "platform/http.h"

namespace quorvane_downloader::platform {
namespace {

using testing::FreedMemoryWatch;

constexpr std::string_view kPassword = "geheim-passwort";

// Fills all of a block, the slack past what was asked for included.
void fill_with_password(void* block) {
  auto* bytes = static_cast<char*>(block);
  const std::size_t size = malloc_usable_size(block);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = kPassword[i % kPassword.size()];
}

std::string password_bytes(std::size_t size) {
  std::string bytes;
  for (std::size_t i = 0; i < size; ++i) bytes += kPassword[i % kPassword.size()];
  return bytes;
}

// `block` as it was when `release` let go of it: all of it, slack included.
std::optional<std::string> freed(const void* block, const std::function<void()>& release) {
  FreedMemoryWatch watch;
  watch.keep(block);
  release();
  watch.stop();
  return watch.kept();
}

void expect_wiped(const std::optional<std::string>& block, std::string_view which) {
  ASSERT_TRUE(block.has_value()) << which << " was not freed";
  EXPECT_EQ(*block, std::string(block->size(), '\0')) << which << " was freed unwiped";
}

// curl frees what its own calloc and strdup gave as much as what its malloc
// gave, and its realloc both moves a block and shrinks one where it lies.
TEST(SecretMemory, FreeingWipesTheWholeBlockWhereverItCameFrom) {
  struct Case {
    const char* name;
    std::function<void*()> allocate;
  };
  const Case cases[] = {
      {"malloc", [] { return wiping_malloc(40); }},
      {"calloc",
       [] {
         void* block = wiping_calloc(5, 8);
         EXPECT_EQ(std::string_view(static_cast<const char*>(block), 40), std::string(40, '\0'));
         return block;
       }},
      {"strdup",
       [] {
         char* copy = wiping_strdup(std::string(kPassword).c_str());
         EXPECT_STREQ(copy, std::string(kPassword).c_str());
         return static_cast<void*>(copy);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* block = c.allocate();
    ASSERT_NE(block, nullptr);
    fill_with_password(block);
    expect_wiped(freed(block, [&] { wiping_free(block); }), "the block");
  }
  // Freeing nothing is allowed, as it is for free().
  wiping_free(nullptr);
}

TEST(SecretMemory, ReallocatingWipesWhatItLetsGoOf) {
  // Grown past its room: moved, and the old block wiped.
  void* block = wiping_malloc(40);
  ASSERT_NE(block, nullptr);
  fill_with_password(block);
  const std::size_t usable = malloc_usable_size(block);
  void* grown = nullptr;
  expect_wiped(freed(block, [&] { grown = wiping_realloc(block, usable + 100); }), "the block it grew out of");
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(std::string_view(static_cast<const char*>(grown), usable), password_bytes(usable));

  // Shrunk: kept where it lies, and the part it gives back wiped, to its last byte.
  fill_with_password(grown);
  const std::size_t room = malloc_usable_size(grown);
  ASSERT_EQ(wiping_realloc(grown, 16), grown);
  EXPECT_EQ(std::string_view(static_cast<const char*>(grown), 16), password_bytes(16));
  EXPECT_EQ(std::string_view(static_cast<const char*>(grown) + 16, room - 16), std::string(room - 16, '\0'));

  // Reallocated to nothing: freed, wiped.
  fill_with_password(grown);
  void* nothing = &nothing;
  expect_wiped(freed(grown, [&] { nothing = wiping_realloc(grown, 0); }), "the block reallocated to nothing");
  EXPECT_EQ(nothing, nullptr);

  // From nothing: a new block.
  void* fresh = wiping_realloc(nullptr, 24);
  ASSERT_NE(fresh, nullptr);
  wiping_free(fresh);
}

// What the program sets up first, before anything has allocated: here in a
// process of this program where nothing has run before either. OpenSSL takes
// the wiping functions only then, and curl takes them with its first session.
TEST(SecretMemory, TheStartsProtectionsHoldInAFreshProcess) {
  if (!testing::in_fresh_process()) return;

  ASSERT_TRUE(protect_process_memory());
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0) << "the process can be dumped";
  forbid_core_files();
  rlimit core{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
  EXPECT_EQ(core.rlim_cur, 0u);
  EXPECT_EQ(core.rlim_max, 0u) << "the limit could be raised again";

  void* block = OPENSSL_malloc(40);
  ASSERT_NE(block, nullptr);
  fill_with_password(block);
  const std::size_t usable = malloc_usable_size(block);
  void* grown = nullptr;
  expect_wiped(freed(block, [&] { grown = OPENSSL_realloc(block, usable + 100); }), "OpenSSL's block it grew out of");
  ASSERT_NE(grown, nullptr);
  fill_with_password(grown);
  expect_wiped(freed(grown, [&] { OPENSSL_free(grown); }), "OpenSSL's block");

  ASSERT_TRUE(HttpSession::create({.user_agent = "qvx-test", .ca_bundle = {}}));
  char* escaped = curl_easy_escape(nullptr, kPassword.data(), static_cast<int>(kPassword.size()));
  ASSERT_NE(escaped, nullptr);
  expect_wiped(freed(escaped, [&] { curl_free(escaped); }), "curl's block");
}

}  // namespace
}  // namespace quorvane_downloader::platform
