#pragma once

// A test in another language than English: this process's message language
// chosen from an environment as the program chooses it at start, with the
// catalogues this build compiled, and English again when the test ends.

#include <locale.h>

#include <filesystem>
#include <map>
#include <string>

#include "platform/translation.h"
#include "process_settings.h"

namespace quorvane_downloader::testing {

// A desktop set to German, and the locale it needs installed (scripts/install-deps does).
inline constexpr const char* kGermanLocale = "de_DE.UTF-8";
inline const std::map<std::string, std::string> kGermanDesktop = {{"LANG", kGermanLocale}};
inline constexpr const char* kGermanLocaleMissing =
    "the German locale de_DE.UTF-8 is not installed here; scripts/install-deps generates it";

// Whether the system can switch the messages to `locale`.
inline bool locale_installed(const char* locale) {
  const locale_t found = ::newlocale(LC_MESSAGES_MASK, locale, nullptr);
  if (found == nullptr) return false;
  ::freelocale(found);
  return true;
}

class ScopedMessageLanguage {
 public:
  // `variables` replace every variable that chooses the language.
  explicit ScopedMessageLanguage(const std::map<std::string, std::string>& variables,
                                 const std::filesystem::path& catalogues = QVX_BUILD_CATALOGUE_DIR) {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) environment_.unset(name);
    for (const auto& [name, value] : variables) environment_.set(name, value);
    platform::start_translation(catalogues);
  }
  ~ScopedMessageLanguage() { ::setlocale(LC_MESSAGES, "C"); }
  ScopedMessageLanguage(const ScopedMessageLanguage&) = delete;
  ScopedMessageLanguage& operator=(const ScopedMessageLanguage&) = delete;

 private:
  ScopedEnvironment environment_;
};

}  // namespace quorvane_downloader::testing
