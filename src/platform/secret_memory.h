#pragma once

// Keeping secrets out of memory that others could read: the process's own
// protection, and heap functions for C libraries that wipe what they free.

#include <cstddef>

namespace quorvane_downloader::platform {

// Makes the process non-dumpable (no core file of it, and other processes of
// the same user may not read its memory), and has OpenSSL allocate through
// the wiping functions below. To be called first thing in main: OpenSSL takes
// new heap functions only before its first allocation. Returns whether both held.
bool protect_process_memory();

// Sets the limit of core files to nothing, for this process and those it
// starts: a core file would hold what its memory held. Lowering a limit
// cannot fail.
void forbid_core_files();

// malloc, calloc, realloc, strdup and free with one difference: a block is
// wiped before it goes back to the heap, by free and by a realloc that moves it.
void* wiping_malloc(std::size_t size);
void* wiping_calloc(std::size_t count, std::size_t size);
void* wiping_realloc(void* block, std::size_t size);
char* wiping_strdup(const char* text);
void wiping_free(void* block);

}  // namespace quorvane_downloader::platform
