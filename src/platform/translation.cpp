// The message catalogue: bound at start, looked up by English text.

#include "platform/translation.h"

#include <libintl.h>
#include <locale.h>

#include <string>

#include "build_config.h"
#include "platform/process.h"

namespace quorvane_downloader::platform {

namespace {

// gettext's key of a text with a context: the context, this byte, the text.
constexpr char kContextSeparator = '\004';

// The catalogue's answer for `key`, or `english` when it has none: gettext then
// hands back the key itself, which is only a copy made for the terminating NUL.
std::string_view looked_up(const std::string& key, std::string_view english) {
  const char* found = ::dgettext(kTextDomain, key.c_str());
  if (found == key.c_str()) return english;
  return found;
}

}  // namespace

void start_translation(const std::filesystem::path& catalogue_folder) {
  // The message category alone: LC_ALL would also hand number formatting,
  // character classes and strtod and its kin to the user's locale.
  if (::setlocale(LC_MESSAGES, "") == nullptr) return;
  ::bindtextdomain(kTextDomain, catalogue_folder.c_str());
  ::bind_textdomain_codeset(kTextDomain, "UTF-8");
}

std::optional<std::filesystem::path> program_catalogue_folder() {
  auto program = program_file();
  if (!program) return std::nullopt;
  return (program->parent_path() / QVX_CATALOGUE_FOLDER).lexically_normal();
}

std::string_view tr(std::string_view english) { return looked_up(std::string(english), english); }

std::string_view tr(const TextInContext& text) {
  std::string key(text.context);
  key += kContextSeparator;
  key += text.english;
  return looked_up(key, text.english);
}

std::string_view ntr(const PluralText& text, std::uint64_t count) {
  const std::string singular(text.singular);
  const std::string plural(text.plural);
  const char* found = ::dngettext(kTextDomain, singular.c_str(), plural.c_str(), static_cast<unsigned long>(count));
  if (found == singular.c_str()) return text.singular;
  if (found == plural.c_str()) return text.plural;
  return found;
}

}  // namespace quorvane_downloader::platform
