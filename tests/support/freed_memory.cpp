/*
 * Replaces the program's free() and realloc() so that a test can see what a block holds at the
 * moment it is given back. free() reads g_watching without a lock, passes the block to look_at()
 * while a watch is on, then wipes it and hands it to glibc. What was seen gathers in the global
 * g_record, guarded by its mutex, and the watch's methods read it from there. Code holding that
 * mutex must not free heap memory, because free() would try to take it again.
 */
#include "freed_memory.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

// glibc's own entry points, which the replacements below hand every block on to.
extern "C" {
void* __libc_malloc(std::size_t size);
void __libc_free(void* block);
}

namespace quorvane_downloader::testing {
namespace {

struct Finding {
  std::size_t piece = 0;
  std::size_t block_size = 0;
  std::size_t offset = 0;
};

// The watch's record, in fixed storage: free() must not allocate.
struct Record {
  std::mutex mutex;
  const std::vector<std::string>* pieces = nullptr;
  std::optional<pthread_t> thread;  // nothing: any thread
  const void* kept_block = nullptr;
  bool kept_freed = false;
  std::size_t kept_size = 0;
  std::array<char, 1 << 16> kept{};
  std::array<Finding, 64> findings{};
  std::size_t finding_count = 0;  // may pass the array's size; the rest is counted only
  std::size_t freed = 0;
};

Record g_record;
std::atomic<bool> g_watching{false};

void look_at(const void* block) {
  const std::lock_guard lock(g_record.mutex);
  // Asked again under the lock: stop() may have run since the unlocked check in free(), and the
  // pieces may then be gone.
  if (!g_watching.load(std::memory_order_relaxed)) return;
  if (g_record.thread && pthread_equal(*g_record.thread, pthread_self()) == 0) return;
  ++g_record.freed;
  const std::size_t size = malloc_usable_size(const_cast<void*>(block));
  const std::string_view bytes(static_cast<const char*>(block), size);
  if (block == g_record.kept_block) {
    g_record.kept_size = std::min(size, g_record.kept.size());
    std::memcpy(g_record.kept.data(), block, g_record.kept_size);
    g_record.kept_freed = true;
    // Forgets the address, since the heap may hand it out again and a later free of it must not
    // overwrite the copy.
    g_record.kept_block = nullptr;
  }
  for (std::size_t piece = 0; piece < g_record.pieces->size(); ++piece) {
    // Finds only the first place of each piece, but a block that holds two different pieces gives
    // two findings.
    const std::size_t at = bytes.find((*g_record.pieces)[piece]);
    if (at == std::string_view::npos) continue;
    if (g_record.finding_count < g_record.findings.size()) g_record.findings[g_record.finding_count] = {piece, size, at};
    ++g_record.finding_count;
  }
}

}  // namespace

FreedMemoryWatch::FreedMemoryWatch(std::vector<std::string> pieces, FreedBy freed_by) : pieces_(std::move(pieces)) {
  const std::lock_guard lock(g_record.mutex);
  if (g_watching.load()) std::abort();  // one watch at a time
  g_record.pieces = &pieces_;
  g_record.thread = freed_by == FreedBy::ThisThread ? std::optional(pthread_self()) : std::nullopt;
  g_record.kept_block = nullptr;
  g_record.kept_freed = false;
  g_record.kept_size = 0;
  g_record.finding_count = 0;
  g_record.freed = 0;
  g_watching.store(true, std::memory_order_release);
}

FreedMemoryWatch::~FreedMemoryWatch() { stop(); }

void FreedMemoryWatch::keep(const void* block) {
  const std::lock_guard lock(g_record.mutex);
  g_record.kept_block = block;
  g_record.kept_freed = false;
}

void FreedMemoryWatch::stop() {
  const std::lock_guard lock(g_record.mutex);
  // Only the watch on record turns watching off. The destructor comes through here before pieces_
  // is destroyed, so look_at() does not read pieces that are gone.
  if (g_record.pieces == &pieces_) g_watching.store(false);
}

std::optional<std::string> FreedMemoryWatch::kept() const {
  std::array<char, sizeof g_record.kept> copy;
  std::size_t size = 0;
  {
    const std::lock_guard lock(g_record.mutex);
    if (!g_record.kept_freed) return std::nullopt;
    size = g_record.kept_size;
    std::memcpy(copy.data(), g_record.kept.data(), size);
  }
  return std::string(copy.data(), size);
}

// Copies the record under the lock and builds the strings after releasing it, since a growing
// vector frees its old storage and so comes back into look_at(). With 70 findings it gives 64
// lines and then "and 6 more".
std::vector<std::string> FreedMemoryWatch::findings() const {
  std::array<Finding, sizeof g_record.findings / sizeof(Finding)> copy;
  std::size_t count = 0;
  {
    const std::lock_guard lock(g_record.mutex);
    copy = g_record.findings;
    count = g_record.finding_count;
  }
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < std::min(count, copy.size()); ++i) {
    lines.push_back("a freed block of " + std::to_string(copy[i].block_size) + " bytes held piece " +
                    std::to_string(copy[i].piece) + " (\"" + pieces_[copy[i].piece] + "\") at " +
                    std::to_string(copy[i].offset));
  }
  if (count > copy.size()) lines.push_back("and " + std::to_string(count - copy.size()) + " more");
  return lines;
}

std::size_t FreedMemoryWatch::freed_blocks() const {
  const std::lock_guard lock(g_record.mutex);
  return g_record.freed;
}

std::vector<std::string> pieces_of(std::initializer_list<std::string_view> spellings) {
  std::vector<std::string> pieces;
  for (std::string_view spelling : spellings) {
    // A spelling of ten bytes gives three pieces, from offsets 0, 1 and 2; one shorter than eight
    // gives none. Adding to `at` instead of subtracting from the size keeps the unsigned
    // arithmetic from wrapping.
    for (std::size_t at = 0; at + 8 <= spelling.size(); ++at) pieces.emplace_back(spelling.substr(at, 8));
  }
  return pieces;
}

}  // namespace quorvane_downloader::testing

// The replacements. Every block is wiped once the watch, if any, has seen it:
// what one test frees must not turn up, left over, in a block a later test
// allocates and frees. For that realloc always moves a block through free.

extern "C" void free(void* block) noexcept {
  if (block == nullptr) return;
  if (quorvane_downloader::testing::g_watching.load(std::memory_order_acquire)) {
    quorvane_downloader::testing::look_at(block);
  }
  std::memset(block, 0, malloc_usable_size(block));
  __libc_free(block);
}

extern "C" void* realloc(void* block, std::size_t size) noexcept {
  if (block == nullptr) return __libc_malloc(size);
  if (size == 0) {
    free(block);
    return nullptr;
  }
  void* moved = __libc_malloc(size);
  if (moved == nullptr) return nullptr;
  // The smaller size limits the copy: growing from 24 usable bytes to 100 copies 24, shrinking to
  // 10 copies 10. When the allocation above fails, the old block stays valid and unchanged, as
  // callers of realloc expect.
  std::memcpy(moved, block, std::min(size, malloc_usable_size(block)));
  free(block);
  return moved;
}
