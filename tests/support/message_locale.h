#pragma once

// The message locale the tests expect. The suite's texts are English, so a test
// program starts in an English message locale whatever the desktop of whoever
// runs it speaks, and so does every program it starts with this environment.
// A test of another language sets its own, as a desktop set to it would.

#include <stdlib.h>

namespace quorvane_downloader::testing {

inline constexpr const char* kEnglishLocale = "C.UTF-8";

inline void pin_english_messages() {
  // LC_ALL outranks LC_MESSAGES and LANG; LANGUAGE would outrank even LC_ALL
  // in any locale but "C".
  ::setenv("LC_ALL", kEnglishLocale, 1);
  ::unsetenv("LANGUAGE");
}

}  // namespace quorvane_downloader::testing
