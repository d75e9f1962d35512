#pragma once

// The editable line of a text prompt.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keys.h"
#include "platform/secret_text.h"

namespace quorvane_downloader::platform {

// Editable one-line text that counts characters, not bytes. It may hold a
// password: its storage is wiped whenever it is let go of.
class LineEditor {
 public:
  LineEditor() = default;
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Applies an editing key; returns whether the key was an editing key.
  bool apply(const Key& key);
  std::string text() const;
  // The text, for one that is secret.
  SecretText secret_text() const;
  std::size_t size() const { return chars_.size(); }
  std::size_t cursor() const { return cursor_; }

 private:
  // One character each: short enough to sit inside the string, so inside the
  // vector's storage, which the allocator wipes whole when the vector lets it
  // go, what erased characters left behind included.
  std::vector<std::string, WipingAllocator<std::string>> chars_;
  std::size_t cursor_ = 0;
};

// Number of characters (UTF-8 scalar values) in `text`.
std::size_t character_count(std::string_view text);

}  // namespace quorvane_downloader::platform
