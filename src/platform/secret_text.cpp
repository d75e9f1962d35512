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
  if (capacity <= capacity_ && data_ != nullptr) return;
  // Moved by hand rather than reallocated, so that the old block is wiped.
  auto* grown = new char[capacity + 1];
  std::copy_n(data_ ? data_ : "", size_, grown);
  grown[size_] = '\0';
  const std::size_t size = size_;
  release();
  data_ = grown;
  size_ = size;
  capacity_ = capacity;
}

void SecretText::append(std::string_view text) {
  if (size_ + text.size() > capacity_ || data_ == nullptr) {
    reserve(std::max(size_ + text.size(), capacity_ * 2));
  }
  std::copy(text.begin(), text.end(), data_ + size_);
  size_ += text.size();
  data_[size_] = '\0';
}

void SecretText::clear() noexcept {
  wipe(data_, size_);
  size_ = 0;
}

}  // namespace quorvane_downloader::platform
