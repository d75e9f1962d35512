#pragma once

// The user's language: the program's message catalogue, chosen the way every
// gettext program chooses it (LANGUAGE, LC_ALL, LC_MESSAGES, LANG). Texts are
// written in English in the sources, marked where they are defined
// (translatable) and looked up where they are shown (tr): what is written for
// support (the log, the crash report, the history, file names) is never looked up.
//
// A lookup without a catalogue for the language, before start_translation or in
// the C locale gives the English text itself. A text and its translation live as
// long as the process: a looked-up view may be kept.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvane_downloader::platform {

// The catalogue's name: a language's compiled catalogue is
// <catalogue folder>/<language>/LC_MESSAGES/qvx-invoice-downloader.mo.
inline constexpr const char* kTextDomain = "qvx-invoice-downloader";

// A short text that reads alike in English in other roles ("No" the answer, "No"
// the word typed), told apart for the translator by its context.
struct TextInContext {
  std::string_view context;
  std::string_view english;
};

// A sentence with a number in it, whose translation takes the number's plural form.
struct PluralText {
  std::string_view singular;
  std::string_view plural;
};

// The markers the catalogue's template is extracted from (po/extract): each is
// the English text itself. A text with {name} placeholders is a template that
// fmt formats after the lookup; the build refuses a translation whose
// placeholders differ.
consteval std::string_view translatable(std::string_view english) { return english; }
consteval TextInContext translatable_in(std::string_view context, std::string_view english) {
  return {context, english};
}
consteval PluralText translatable_plural(std::string_view singular, std::string_view plural) {
  return {singular, plural};
}

// Takes the message language from the environment, and only that: numbers,
// character classes and the C library's parsing stay those of the C locale.
// The catalogues are looked for below `catalogue_folder`; their texts are
// given in UTF-8, as the program writes everything. Called once at start,
// before anything is looked up.
void start_translation(const std::filesystem::path& catalogue_folder);

// The catalogues' folder of this program: fixed at build time relative to the
// program's own file (beside it in a build tree, where gettext keeps them in an
// installed one). Nothing when the program's file cannot be told; the program
// then speaks English.
std::optional<std::filesystem::path> program_catalogue_folder();

// `english` in the user's language.
std::string_view tr(std::string_view english);
std::string_view tr(const TextInContext& text);
// The form of `text` for `count`.
std::string_view ntr(const PluralText& text, std::uint64_t count);

}  // namespace quorvane_downloader::platform
