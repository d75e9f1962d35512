/*
 * Heap functions over the C allocator that wipe a block before giving it up, plus process settings
 * against memory dumps. Blocks come from plain malloc and its relatives, and the OpenSSL adapters
 * only drop the two extra arguments.
 */
#include "platform/secret_memory.h"

#include <malloc.h>
#include <openssl/crypto.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>

#include "platform/secret_text.h"

namespace quorvane_downloader::platform {

void* wiping_malloc(std::size_t size) { return std::malloc(size); }

void* wiping_calloc(std::size_t count, std::size_t size) { return std::calloc(count, size); }

char* wiping_strdup(const char* text) { return ::strdup(text); }

void wiping_free(void* block) {
  if (block == nullptr) return;
  wipe(block, malloc_usable_size(block));
  std::free(block);
}

void* wiping_realloc(void* block, std::size_t size) {
  if (block == nullptr) return std::malloc(size);
  if (size == 0) {
    wiping_free(block);
    return nullptr;
  }
  const std::size_t usable = malloc_usable_size(block);
  // Also taken when growing into slack. With 24 usable bytes and a request for 10, bytes 10 to 23
  // are wiped and the address stays the same.
  if (size <= usable) {
    // Shrinking in place: what lies past the new end is let go of too.
    wipe(static_cast<char*>(block) + size, usable - size);
    return block;
  }
  void* moved = std::malloc(size);
  // As with realloc, the old block stays intact and owned by the caller on failure.
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, usable);
  wiping_free(block);
  return moved;
}

namespace {

void* openssl_malloc(std::size_t size, const char*, int) { return wiping_malloc(size); }
void* openssl_realloc(void* block, std::size_t size, const char*, int) { return wiping_realloc(block, size); }
void openssl_free(void* block, const char*, int) { wiping_free(block); }

}  // namespace

bool protect_process_memory() {
  const bool not_dumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  const bool wiping_tls = CRYPTO_set_mem_functions(openssl_malloc, openssl_realloc, openssl_free) == 1;
  // Combined only here, so the second step runs even when the first failed.
  return not_dumpable && wiping_tls;
}

void forbid_core_files() {
  const rlimit no_core_file{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core_file);
}

}  // namespace quorvane_downloader::platform
