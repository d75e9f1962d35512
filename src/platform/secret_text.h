#pragma once

// Text that must not outlive its use, such as a password or a request body
// that holds one: every buffer it lets go of is wiped first.

#include <cstddef>
#include <new>
#include <string_view>

namespace quorvane_downloader::platform {

// Overwrites `size` bytes at `data` with zeros in a way the compiler keeps.
void wipe(void* data, std::size_t size) noexcept;

// An allocator for containers that may hold secret bytes: a block is wiped
// before it goes back to the heap, also when the container grows.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t count) { return static_cast<T*>(::operator new(count * sizeof(T))); }
  void deallocate(T* block, std::size_t count) noexcept {
    wipe(block, count * sizeof(T));
    ::operator delete(block);
  }
  template <class U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
    return true;
  }
};

// Owns its bytes on the heap (never inside the object, where a move would
// leave a copy behind) and wipes them when it is cleared, grows, is moved
// from or destroyed. It has no conversion to std::string, no stream output
// and no formatter, so that it cannot be logged or printed by accident;
// view() is the one way to read it.
class SecretText {
 public:
  SecretText() noexcept = default;
  // Implicit, so that login details can be written as {"id", "password"}.
  SecretText(std::string_view text);
  SecretText(const char* text) : SecretText(std::string_view(text)) {}
  SecretText(const SecretText& other) : SecretText(other.view()) {}
  SecretText& operator=(const SecretText& other);
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText();

  std::string_view view() const noexcept { return {data_ ? data_ : "", size_}; }
  // NUL-terminated, for C interfaces.
  const char* c_str() const noexcept { return data_ ? data_ : ""; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  void append(std::string_view text);
  void push_back(char c) { append(std::string_view(&c, 1)); }
  void reserve(std::size_t capacity);
  // Wipes the text; the buffer is kept for reuse.
  void clear() noexcept;

  friend bool operator==(const SecretText& a, const SecretText& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const SecretText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const SecretText& a, const char* b) noexcept { return a.view() == b; }

 private:
  void release() noexcept;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // without the terminating NUL
};

}  // namespace quorvane_downloader::platform
