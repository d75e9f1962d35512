// What the mutation runner makes of each kind of line; mutate_slips compares its
// list of this file with fixture.slips. Never compiled. "if (a < 1)" in a comment stays.
#include <fcntl.h>

constexpr int kLimit = 0x10;

bool wanted(int fd, int size) {
  const char* text = "if (x == 2) && y";
  const char* raw = R"(a || b < 3)";
  if (fd >= 0 && size < kLimit) wipe(text, 4);
  close(fd);
  int flags = O_RDWR | O_CREAT;
  flags |= O_EXCL;
  std::array<char, 8> buffer{};
  return size == kLimit || !raw;
}
