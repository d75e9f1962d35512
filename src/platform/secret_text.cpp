/*
 * Manages a growable heap buffer whose bytes are wiped before it is freed. Either data_ is null
 * and both counts are 0, or the block holds capacity_ + 1 bytes with a NUL at data_[size_]. Growth
 * copies into a new block and then calls release() on the old one.
 */
#include "platform/secret_text.h"

#include <string.h>

#include <algorithm>
#include <utility>

namespace quorvane_downloader::platform {

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) explicit_bzero(data, size);
}

SecretText::SecretText(std::string_view text) { append(text); }

SecretText& SecretText::operator=(const SecretText& other) {
  if (this != &other) {
    // Keeps the buffer for reuse; without the self check this would wipe the source.
    clear();
    append(other.view());
  }
  return *this;
}

SecretText::SecretText(SecretText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecretText::~SecretText() { release(); }

void SecretText::release() noexcept {
  if (data_ != nullptr) {
    wipe(data_, capacity_ + 1);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void SecretText::reserve(std::size_t capacity) {
  if (data_ != nullptr && capacity <= capacity_) return;
  SecretText grown;
  grown.data_ = new char[capacity + 1];
  grown.capacity_ = capacity;
  grown.data_[0] = '\0';
  // Fits the new block, so this append does not allocate again.
  grown.append(view());
  *this = std::move(grown);
}

void SecretText::append(std::string_view text) {
  // Computed first because release() below resets size_. With size 8, capacity 10 and 5 more
  // bytes, size is 13 and the new capacity 20.
  const std::size_t size = size_ + text.size();
  if (data_ == nullptr || size > capacity_) {
    // Grown by hand rather than reallocated, so that the old block is wiped;
    // `text` is copied before that block goes, in case it lies inside it.
    const std::size_t capacity = std::max(size, capacity_ * 2);
    auto* grown = new char[capacity + 1];
    std::copy_n(data_ ? data_ : "", size_, grown);
    std::copy(text.begin(), text.end(), grown + size_);
    release();
    data_ = grown;
    capacity_ = capacity;
  } else {
    std::copy(text.begin(), text.end(), data_ + size_);
  }
  size_ = size;
  data_[size_] = '\0';
}

void SecretText::clear() noexcept {
  // The zeros also leave a NUL at data_[0], so c_str() reads as empty.
  wipe(data_, size_);
  size_ = 0;
}

}  // namespace quorvane_downloader::platform
