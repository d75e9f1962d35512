// Line editing: the text of a text or password prompt and its cursor.

#include "platform/line_editor.h"

#include <algorithm>
#include <cstddef>

#include "platform/utf8.h"

namespace quorvane_downloader::platform {

// Keeps the line as one string per character, with a cursor that counts characters and stays
// between 0 and the number held, so an edit cannot split a multi-byte character. Typed keys go
// through apply, which changes text and cursor together; text and secret_text join the pieces in
// order.
std::size_t character_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return !is_utf8_continuation(static_cast<unsigned char>(c));
  }));
}

bool LineEditor::apply(const Key& key) {
  switch (key.kind) {
    // A cursor at the size inserts at the end. With "ab" and cursor 1, x gives "axb" and cursor 2.
    case Key::Kind::Character: chars_.insert(chars_.begin() + static_cast<std::ptrdiff_t>(cursor_), key.text); ++cursor_; return true;
    case Key::Kind::Backspace:
      if (cursor_ > 0) {
        --cursor_;
        chars_.erase(chars_.begin() + static_cast<std::ptrdiff_t>(cursor_));
      }
      return true;
    case Key::Kind::Delete:
      if (cursor_ < chars_.size()) chars_.erase(chars_.begin() + static_cast<std::ptrdiff_t>(cursor_));
      return true;
    case Key::Kind::Left:
      if (cursor_ > 0) --cursor_;
      return true;
    case Key::Kind::Right:
      if (cursor_ < chars_.size()) ++cursor_;
      return true;
    case Key::Kind::Home: cursor_ = 0; return true;
    case Key::Kind::End: cursor_ = chars_.size(); return true;
    default: return false;
  }
}

std::string LineEditor::text() const {
  std::string out;
  for (const auto& c : chars_) out += c;
  return out;
}

SecretText LineEditor::secret_text() const {
  SecretText out;
  // UTF-8 takes at most 4 bytes per character, so three characters reserve 12.
  out.reserve(chars_.size() * 4);
  for (const auto& c : chars_) out.append(c);
  return out;
}

}  // namespace quorvane_downloader::platform
