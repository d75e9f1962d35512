#pragma once

// What heap blocks hold at the moment they go back to the heap. A program that
// links freed_memory.cpp replaces free() and realloc() with ones that show each
// block to the watch, if there is one, and then wipe it before glibc takes it
// back, so that nothing a test held turns up left over in a block freed later;
// realloc always moves a block, so that the one it leaves is seen as well.
// AddressSanitizer keeps a heap of its own, which this cannot replace.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_downloader::testing {

// Whose frees a watch looks at: any thread's, or only those of the thread that
// made it (a server in the same process may hold the password as it pleases).
enum class FreedBy { AnyThread, ThisThread };

// Every run of eight bytes of each spelling of a secret: long enough to be told
// from anything else a test frees, short enough to show a part of it left behind.
std::vector<std::string> pieces_of(std::initializer_list<std::string_view> spellings);

// Looks at every block freed from its creation until stop(): notes each block
// that holds one of `pieces`, and copies one chosen block. One watch at a time.
class FreedMemoryWatch {
 public:
  explicit FreedMemoryWatch(std::vector<std::string> pieces = {}, FreedBy freed_by = FreedBy::AnyThread);
  ~FreedMemoryWatch();
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  // Copies `block`, all of its usable size, when it is freed.
  void keep(const void* block);
  void stop();

  // The kept block as it was when freed; nothing when it was not freed.
  std::optional<std::string> kept() const;
  // One line per freed block that held a piece: which piece, and where.
  std::vector<std::string> findings() const;
  // How many blocks were freed while watching, so that a test can tell it saw some.
  std::size_t freed_blocks() const;

 private:
  std::vector<std::string> pieces_;
};

}  // namespace quorvane_downloader::testing
