// What a secret text's buffer holds at the moment it goes back to the heap. A scan
// of the running program's memory cannot tell: a freed block is soon reused, and a
// password seldom grows far enough to leave one behind. This program replaces
// operator new and delete, single and array, to look at the block as it is freed;
// it is built on its own, so that no other test runs under them.

#include "platform/secret_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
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
  std::array<char, 256> held{};
};
Watch g_watch;

void see_freed(const void* block, std::size_t size) {
  if (block == nullptr || block != g_watch.block) return;
  g_watch.size = std::min(size, g_watch.held.size());
  std::memcpy(g_watch.held.data(), block, g_watch.size);
  g_watch.freed = true;
  g_watch.block = nullptr;
}

// An array block starts with its size, so that all of it can be looked at as it
// is freed; the caller's part follows at this offset.
constexpr std::size_t kSizeField = alignof(std::max_align_t);
// What a fresh block holds in place of what the heap left in it (another
// secret, maybe): a wipe that stops short of the block's end leaves it showing.
constexpr int kFresh = 0x5A;
// Bytes past an array block's end, which nothing may write to: a wipe or a
// terminating NUL one place too far lands here, where the heap would not notice.
constexpr std::size_t kGuard = 16;
constexpr unsigned char kGuardByte = 0xA5;
// How many array blocks went back to the heap with their guard bytes changed.
int g_overruns = 0;

}  // namespace

// All from malloc and back to free, so that the replacements always pair.
void* operator new[](std::size_t size) {
  auto* block = static_cast<unsigned char*>(std::malloc(kSizeField + size + kGuard));
  if (block == nullptr) throw std::bad_alloc();
  std::memcpy(block, &size, sizeof size);
  std::memset(block + kSizeField, kFresh, size);
  std::memset(block + kSizeField + size, kGuardByte, kGuard);
  return block + kSizeField;
}

void operator delete[](void* block) noexcept {
  if (block == nullptr) return;
  auto* start = static_cast<unsigned char*>(block) - kSizeField;
  std::size_t size = 0;
  std::memcpy(&size, start, sizeof size);
  const unsigned char* guard = start + kSizeField + size;
  if (std::any_of(guard, guard + kGuard, [](unsigned char byte) { return byte != kGuardByte; })) ++g_overruns;
  see_freed(block, size);
  std::free(start);
}

void operator delete[](void* block, std::size_t) noexcept { operator delete[](block); }

// A single block's size is known to the test that watches it.
void* operator new(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void operator delete(void* block) noexcept {
  see_freed(block, g_watch.size);
  std::free(block);
}

void operator delete(void* block, std::size_t) noexcept {
  see_freed(block, g_watch.size);
  std::free(block);
}

namespace quorvane_downloader::platform {
namespace {

constexpr std::string_view kPassword = "geheim-passwort";

// Watches `block`, then lets `drop` make it go; `size` is that of a single block.
Watch freed_block(const void* block, const std::function<void()>& drop, std::size_t size = 0) {
  g_watch = Watch{};
  g_watch.size = size;
  EXPECT_LE(size, g_watch.held.size());
  g_watch.block = block;
  drop();
  Watch seen = g_watch;
  g_watch = Watch{};
  return seen;
}

// Watches the block that holds `text` now, all of it, then lets `drop` make it go.
Watch freed_block(SecretText& text, const std::function<void()>& drop) {
  return freed_block(text.view().data(), drop);
}

// Every way a secret text lets go of a block wipes it first. Growth by append is
// the one the others do not share: it copies into a new block and frees the old
// one by hand, and skipping the wipe there leaves the password's first bytes in
// freed heap.
TEST(SecretTextHeap, EveryBlockIsWipedBeforeItIsFreed) {
  const auto plain = [] { return SecretText(kPassword); };
  // Room that was never written to goes as wiped as the text.
  const auto roomy = [] {
    SecretText text;
    text.reserve(4 * kPassword.size());
    text.append(kPassword);
    return text;
  };
  struct Case {
    const char* name;
    std::function<SecretText()> make;
    std::function<void(std::optional<SecretText>&)> drop;
  };
  const Case cases[] = {
      {"grown by appending", plain, [](std::optional<SecretText>& text) { text->append(" und noch viel mehr"); }},
      {"grown by reserving", plain, [](std::optional<SecretText>& text) { text->reserve(4 * kPassword.size()); }},
      {"assigned over", plain, [](std::optional<SecretText>& text) { *text = SecretText("neu"); }},
      {"destroyed", plain, [](std::optional<SecretText>& text) { text.reset(); }},
      {"reserved ahead, then destroyed", roomy, [](std::optional<SecretText>& text) { text.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_overruns = 0;
    {
      std::optional<SecretText> text(std::in_place, c.make());
      const Watch seen = freed_block(*text, [&] { c.drop(text); });
      ASSERT_TRUE(seen.freed);
      EXPECT_EQ(std::string(seen.held.data(), seen.size), std::string(seen.size, '\0'));
    }
    EXPECT_EQ(g_overruns, 0) << "a block was written past its end";
  }
}

// A container that may hold a secret gives back its storage wiped: every
// element's worth of it, whatever the element's size.
TEST(WipingAllocatorHeap, StorageIsWipedWholeBeforeItIsFreed) {
  constexpr std::size_t kCount = 3;
  constexpr std::size_t kBytes = kCount * sizeof(std::string);
  WipingAllocator<std::string> allocator;
  std::string* storage = allocator.allocate(kCount);
  // Bytes, not strings: what a character leaves behind in an element it was moved out of.
  std::memset(static_cast<void*>(storage), 'p', kBytes);
  const Watch seen = freed_block(storage, [&] { allocator.deallocate(storage, kCount); }, kBytes);
  ASSERT_TRUE(seen.freed);
  EXPECT_EQ(std::string(seen.held.data(), seen.size), std::string(kBytes, '\0'));
}

}  // namespace
}  // namespace quorvane_downloader::platform
