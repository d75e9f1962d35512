#pragma once

// The editable line of a text prompt.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keys.h"

namespace quorvane_downloader::platform {

// Editable one-line text that counts characters, not bytes.
class LineEditor {
 public:
  // Applies an editing key; returns whether the key was an editing key.
  bool apply(const Key& key);
  std::string text() const;
  std::size_t size() const { return chars_.size(); }
  std::size_t cursor() const { return cursor_; }
  bool empty() const { return chars_.empty(); }
  void clear() {
    chars_.clear();
    cursor_ = 0;
  }

 private:
  std::vector<std::string> chars_;
  std::size_t cursor_ = 0;
};

// Number of characters (UTF-8 scalar values) in `text`.
std::size_t character_count(std::string_view text);

}  // namespace quorvane_downloader::platform
