// What a secret text's buffer holds at the moment it goes back to the heap. A scan
// of the running program's memory cannot tell: a freed block is soon reused, and a
// password seldom grows far enough to leave one behind. This program replaces
// operator new[] and delete[] to look at the block as it is freed; it is built on
// its own, so that no other test runs under them.

#include "platform/secret_text.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace {

// The one block watched for, and its bytes when it was freed.
struct Watch {
  const void* block = nullptr;
  std::size_t size = 0;
  bool freed = false;
  std::array<char, 64> held{};
};
Watch g_watch;

}  // namespace

// Both from malloc and back to free, so that the two replacements always pair.
void* operator new[](std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void operator delete[](void* block) noexcept {
  if (block != nullptr && block == g_watch.block) {
    std::memcpy(g_watch.held.data(), block, g_watch.size);
    g_watch.freed = true;
    g_watch.block = nullptr;
  }
  std::free(block);
}

void operator delete[](void* block, std::size_t) noexcept { operator delete[](block); }

namespace quorvane_downloader::platform {
namespace {

constexpr std::string_view kPassword = "geheim-passwort";

// Watches the block that holds `text` now (its text and the terminating NUL, at
// least; a text made from a view holds no more), then lets `drop` make it go.
Watch freed_block(SecretText& text, const std::function<void()>& drop) {
  g_watch = Watch{};
  g_watch.size = text.size() + 1;
  EXPECT_LE(g_watch.size, g_watch.held.size());
  g_watch.block = text.view().data();
  drop();
  Watch seen = g_watch;
  g_watch = Watch{};
  return seen;
}

// Every way a secret text lets go of a block wipes it first. Growth by append is
// the one the others do not share: it copies into a new block and frees the old
// one by hand, and skipping the wipe there leaves the password's first bytes in
// freed heap.
TEST(SecretTextHeap, EveryBlockIsWipedBeforeItIsFreed) {
  struct Case {
    const char* name;
    std::function<void(std::optional<SecretText>&)> drop;
  };
  const Case cases[] = {
      {"grown by appending", [](std::optional<SecretText>& text) { text->append(" und noch viel mehr"); }},
      {"grown by reserving", [](std::optional<SecretText>& text) { text->reserve(4 * kPassword.size()); }},
      {"assigned over", [](std::optional<SecretText>& text) { *text = SecretText("neu"); }},
      {"destroyed", [](std::optional<SecretText>& text) { text.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SecretText> text(std::in_place, kPassword);
    const Watch seen = freed_block(*text, [&] { c.drop(text); });
    ASSERT_TRUE(seen.freed);
    EXPECT_EQ(std::string(seen.held.data(), seen.size), std::string(seen.size, '\0'));
  }
}

}  // namespace
}  // namespace quorvane_downloader::platform
