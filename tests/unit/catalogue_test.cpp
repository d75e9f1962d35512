// The message catalogues of po/: the template holds every text of the sources
// the user reads, and every language's catalogue translates each of them into
// a text the program can use as it is: the same placeholders as the English
// text, so that no translation can make formatting fail at run time, and short
// enough for an 80-column terminal.

#include <fmt/args.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "files.h"
#include "platform/ascii.h"
#include "platform/line_editor.h"
#include "temp_dir.h"

namespace quorvane_downloader {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

const fs::path kSourceRoot = QVX_SOURCE_DIR;
// Built from kSourceRoot, so it must stay below it: objects at namespace scope in one source file
// are initialised in the order they are defined.
const fs::path kTemplate = kSourceRoot / "po" / "qvx-invoice-downloader.pot";
constexpr std::size_t kTerminalColumns = 80;

// One entry of a catalogue as msgmerge and xgettext write it (no wrapping).
struct Entry {
  std::set<std::string> flags;
  // Absent differs from empty, and the context is part of the key, so one English text can have
  // several entries.
  std::optional<std::string> context;
  std::string id;
  std::optional<std::string> plural_id;
  std::vector<std::string> translations;  // msgstr, or msgstr[0], msgstr[1], ...
  bool obsolete = false;

  using Key = std::tuple<std::optional<std::string>, std::string, std::optional<std::string>>;
  // Two entries are the same text only when context, singular and plural all agree; a catalogue
  // entry that differs in one of them is reported as not in the template.
  Key key() const { return {context, id, plural_id}; }
  std::string name() const { return (context ? "[" + *context + "] " : "") + id; }
};

// Strips the outer quotes and resolves escapes: \n and \t become the control characters, and any
// other escaped character stands for itself, so \" gives a plain quote. A failed check is recorded
// without ending the function, hence the early return for input too short to hold both quotes.
std::string unquoted(std::string_view quoted) {
  EXPECT_TRUE(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"') << quoted;
  if (quoted.size() < 2) return {};
  std::string text;
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    if (quoted[i] != '\\') {
      text += quoted[i];
      continue;
    }
    const char escaped = quoted[++i];
    text += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped;
  }
  return text;
}

// Keeps the entry with the empty msgid apart, because its translation holds the file's metadata
// and is no text to compare with the template.
struct Catalogue {
  Entry header;
  std::vector<Entry> entries;
};

// Gathers one entry line by line until a blank line or the end of the file closes it. `field`
// points at the string opened last, so that a line of bare quoted text can be appended to it:
// msgid "" followed by "Save " and "as" gives the id "Save as".
Catalogue read_catalogue(const fs::path& file) {
  std::istringstream lines(read_file(file));
  Catalogue catalogue;
  Entry entry;
  std::string* field = nullptr;
  bool started = false;
  // Stores the gathered entry and begins a new one. Without `started`, a second blank line in a
  // row would overwrite the header with an empty entry. `field` is cleared because it points into
  // the entry being replaced.
  const auto finish = [&] {
    if (!started) return;
    if (entry.id.empty() && !entry.plural_id) {
      catalogue.header = entry;
    } else {
      catalogue.entries.push_back(entry);
    }
    entry = Entry{};
    field = nullptr;
    started = false;
  };
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) {
      finish();
      continue;
    }
    // The marker is cut off and the rest is read like any other line: #~ msgid "Old" becomes msgid
    // "Old". The flag stays on the entry, for the test to report.
    if (line.starts_with("#~")) {
      entry.obsolete = true;
      started = true;
      line = line.substr(line.size() > 2 && line[2] == ' ' ? 3 : 2);
      if (line.empty() || line.starts_with("#")) continue;
    } else if (line.starts_with("#,")) {
      // "#, fuzzy, python-brace-format" gives two flags; trimming removes the blank that follows
      // each comma.
      std::istringstream flags(line.substr(2));
      for (std::string flag; std::getline(flags, flag, ',');) entry.flags.insert(std::string(platform::ascii::trim(flag, platform::ascii::kSpaceAndTab)));
      started = true;
      continue;
    } else if (line.starts_with("#")) {
      // Other comments leave `started` alone, so a block of nothing but comments makes no entry.
      continue;
    }
    started = true;
    const auto space = line.find(' ');
    const std::string keyword = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    // A continuation line has no keyword, so it is recognised by its quote before the keywords are
    // compared.
    if (line.starts_with("\"")) {
      if (field != nullptr) *field += unquoted(line);
    } else if (keyword == "msgctxt") {
      entry.context = unquoted(rest);
      field = &*entry.context;
    } else if (keyword == "msgid") {
      entry.id = unquoted(rest);
      field = &entry.id;
    } else if (keyword == "msgid_plural") {
      entry.plural_id = unquoted(rest);
      field = &*entry.plural_id;
    } else if (keyword == "msgstr" || keyword.starts_with("msgstr[")) {
      // Adding an element can move the earlier strings, so `field` is taken afresh from the new
      // last one.
      entry.translations.push_back(unquoted(rest));
      field = &entry.translations.back();
    } else {
      ADD_FAILURE() << file << ": a line this reader does not know: " << line;
    }
  }
  // The last entry need not have a blank line after it.
  finish();
  return catalogue;
}

// The languages the build compiles: po/CMakeLists.txt's list.
std::vector<std::string> built_languages() {
  // Kept in a variable because the match results refer to its characters.
  const std::string build = read_file(kSourceRoot / "po" / "CMakeLists.txt");
  std::smatch found;
  EXPECT_TRUE(std::regex_search(build, found, std::regex(R"(set\(qvx_languages ([^)]*)\))")));
  // Without a match the failure is already recorded and the list comes back empty, which the
  // calling test stops at. Reading word by word splits at spaces and line breaks alike, so the
  // list may span several lines.
  std::istringstream names(found.size() > 1 ? found[1].str() : "");
  return {std::istream_iterator<std::string>(names), std::istream_iterator<std::string>()};
}

// {name} and the progress displays' {bar:40.cyan/blue}, sorted.
std::vector<std::string> placeholders(const std::string& text) {
  static const std::regex kPlaceholder(R"(\{[^{}]*\})");
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kPlaceholder); it != std::sregex_iterator(); ++it) {
    found.push_back(it->str());
  }
  // Sorting lets a translation put its placeholders in another order. Repeats are kept, so a text
  // that uses {name} twice does not equal one that uses it once.
  std::sort(found.begin(), found.end());
  return found;
}

// A template fmt formats: its placeholders are bare names.
bool is_format_template(const std::string& text) {
  const std::vector<std::string> found = placeholders(text);
  // all_of holds for an empty list, so a text without placeholders has to be ruled out first.
  // {count} passes the pattern; {bar:40.cyan/blue} does not, because of the colon and what follows
  // it.
  return !found.empty() && std::all_of(found.begin(), found.end(), [](const std::string& placeholder) {
    return std::regex_match(placeholder, std::regex(R"(\{[a-z_]+\})"));
  });
}

// `text` formatted as the program formats it, each placeholder given a value
// that shows where it went; the error fmt reports when it cannot.
std::expected<std::string, std::string> formatted(const std::string& text, const std::vector<std::string>& names) {
  fmt::dynamic_format_arg_store<fmt::format_context> arguments;
  // With the name "count", "{count} files" comes out as "<count> files", which the test can then
  // search for.
  for (const std::string& name : names) arguments.push_back(fmt::arg(name.c_str(), "<" + name + ">"));
  try {
    // A placeholder without an argument of its name makes this throw, as does an unmatched brace.
    return fmt::vformat(text, arguments);
  } catch (const fmt::format_error& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// Counts occurrences that do not overlap, since each search resumes behind the last hit. `part`
// must not be empty, or the search would find the same position for ever.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The widest line of `text` with every placeholder one character wide, in characters.
std::size_t widest_line(const std::string& text) {
  // "{done} of {total}" is measured as "0 of 0", six characters, so the length of a placeholder's
  // name does not count.
  const std::string shown = std::regex_replace(text, std::regex(R"(\{[^{}]*\})"), "0");
  std::size_t widest = 0;
  std::istringstream lines(shown);
  for (std::string line; std::getline(lines, line);) widest = std::max(widest, platform::character_count(line));
  return widest;
}

std::string header_field(const Entry& header, const std::string& name) {
  const std::string& text = header.translations.empty() ? std::string() : header.translations.front();
  std::smatch found;
  // The name must begin a line and be followed by a colon and a blank, so "Language" does not find
  // "Language-Team". The name goes into the pattern as it is and must hold no character special to
  // a regex. A missing field gives an empty string.
  if (!std::regex_search(text, found, std::regex("(^|\n)" + name + ": ([^\n]*)"))) return {};
  return found[2].str();
}

TEST(Catalogue, TheTemplateHoldsEveryTextTheSourcesMarkAsTheyAreNow) {
  TempDir work;
  const fs::path extracted = work.path() / "extracted.pot";
  const auto result = testing::run_command({(kSourceRoot / "po" / "extract").string(), extracted.string()});
  // Stops here on failure, as there may be no extracted file to compare.
  ASSERT_EQ(result.exit_status, 0);
  // Only the time of the extraction may differ.
  const auto without_date = [](const std::string& text) {
    // Removes the whole line with its line break, from both texts, so that the rest is compared
    // byte for byte.
    return std::regex_replace(text, std::regex("\"POT-Creation-Date: [^\"]*\"\n"), "");
  };
  EXPECT_EQ(without_date(read_file(extracted)), without_date(read_file(kTemplate)))
      << "po/qvx-invoice-downloader.pot is not the sources' texts: build the qvx_template target and translate "
         "what it marks new or fuzzy in each po/LANG.po";
}

// A text that reads as a sentence: a capital letter first, and two words.
bool reads_as_a_sentence(const std::string& text) {
  // Leading digits, punctuation and placeholder braces are passed over to reach the first ASCII
  // letter; the casts keep bytes above 127 from becoming negative.
  const auto letter = std::find_if(text.begin(), text.end(), [](char c) { return platform::ascii::is_alpha(static_cast<unsigned char>(c)); });
  if (letter == text.end() || !platform::ascii::is_upper(static_cast<unsigned char>(*letter))) return false;
  // Two words of at least two letters with one blank between them: "Open the folder" counts,
  // "Saved: {path}" does not.
  return std::regex_search(text, std::regex("[A-Za-z]{2,} [A-Za-z]{2,}"));
}

// The string literals of a C++ source, each run of literals that the compiler
// joins given as one; comments and character literals are passed over.
std::vector<std::string> string_literals(const std::string& source) {
  std::vector<std::string> literals;
  // Holds a position while the next literal would continue the last one, and npos once other code,
  // such as a comma, has come between. Whitespace and comments leave it alone, so "Save " and "as"
  // on two lines give "Save as".
  std::size_t joinable_after = std::string::npos;
  for (std::size_t i = 0; i < source.size();) {
    // Comments are looked for before quotes, since an apostrophe in one would otherwise open a
    // literal. A // inside a string is never seen here, because each string is consumed whole. At
    // a comment without a line break after it, npos ends the loop.
    if (source.compare(i, 2, "//") == 0) {
      i = source.find('\n', i);
      continue;
    }
    if (source.compare(i, 2, "/*") == 0) {
      i = source.find("*/", i) + 2;
      continue;
    }
    if (source[i] == '\'') {
      // A digit separator (1'000) is no character literal.
      if (i > 0 && platform::ascii::is_alphanumeric(static_cast<unsigned char>(source[i - 1])) && source[i - 1] != 'u' &&
          source[i - 1] != 'L') {
        ++i;
        continue;
      }
      // A backslash skips the character after it, so '\'' does not end at its middle quote.
      for (++i; i < source.size() && source[i] != '\''; ++i) {
        if (source[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (source[i] != '"') {
      if (!platform::ascii::is_whitespace(source[i])) joinable_after = std::string::npos;
      ++i;
      continue;
    }
    std::string text;
    if (i > 0 && source[i - 1] == 'R') {
      const auto open = source.find('(', i);
      // A raw string ends only at its own delimiter: for R"x(a)x" the end looked for is )x" and
      // the text is a. Backslashes in it are kept, so it does not go through unquoted.
      const std::string end = ")" + source.substr(i + 1, open - i - 1) + "\"";
      const auto close = source.find(end, open);
      text = source.substr(open + 1, close - open - 1);
      i = close + end.size();
    } else {
      std::size_t end = i + 1;
      for (; end < source.size() && source[end] != '"'; ++end) {
        if (source[end] == '\\') ++end;
      }
      // The piece passed on includes both quotes, as unquoted expects.
      text = unquoted(source.substr(i, end + 1 - i));
      i = end + 1;
    }
    if (joinable_after != std::string::npos && !literals.empty()) {
      literals.back() += text;
    } else {
      literals.push_back(text);
    }
    joinable_after = i;
  }
  return literals;
}

TEST(Catalogue, EverySentenceInTheSourcesIsInTheTemplate) {
  // What reads as a sentence in the sources but is for no user, or is the
  // portal's own wording that the program looks for.
  const std::map<std::string, std::string> not_for_the_user = {
      {"ICU data holds every legacy converter", "an invariant's text, for a reader of the code"},
      {"ICU accepts a to-Unicode callback", "an invariant's text, for a reader of the code"},
      {"Unknown error ", "the log's description of an error number"},
      {"ERROR application panicked at ", "the crash report in the log"},
      {"Quorvane login details (qvx-invoice-downloader)", "the keyring item's label, stored with the item"},
      {"Rechnung aufrufen", "a label of the portal's pages"},
      {"Meine Bestellungen", "a heading of the portal's pages"},
      {"Keine Ergebnisse gefunden! Bitte verwenden sie eine andere Auftragsnummer.", "a text of the portal's pages"},
      {"Es konnten leider keine gültigen Kundendaten gefunden werden. Bitte prüfen Sie Ihre Eingabe.",
       "a text of the portal's pages"},
      {"Sie sind angemeldet", "a text of the portal's pages"},
  };
  // The protocol's reason phrases, shown as the protocol names them.
  const fs::path reason_phrases = "src/platform/http_status.cpp";

  std::set<std::string> marked;
  // Contexts are dropped here, because a literal in the sources does not show which one it is
  // looked up with. Plural texts are literals of their own and are added too.
  for (const Entry& entry : read_catalogue(kTemplate).entries) {
    marked.insert(entry.id);
    if (entry.plural_id) marked.insert(*entry.plural_id);
  }
  std::size_t sentences = 0;
  for (const auto& file : fs::recursive_directory_iterator(kSourceRoot / "src")) {
    const fs::path relative = file.path().lexically_relative(kSourceRoot);
    // Paths are compared relative to the source root, so the exception holds wherever the tree
    // lies. Folders drop out through the extension check.
    if (relative == reason_phrases || (relative.extension() != ".cpp" && relative.extension() != ".h")) continue;
    for (const std::string& literal : string_literals(read_file(file.path()))) {
      if (!reads_as_a_sentence(literal)) continue;
      ++sentences;
      EXPECT_TRUE(marked.contains(literal) || not_for_the_user.contains(literal))
          << relative << ": \"" << literal << "\" reads as a sentence for the user but is not in the template; mark it "
          << "translatable where it is defined and look it up where it is shown";
    }
  }
  // The scan sees the sentences the template holds, or it would pass on nothing.
  EXPECT_GT(sentences, 100u);
}

TEST(Catalogue, EveryLanguageTranslatesEveryTextWithItsPlaceholders) {
  const Catalogue english = read_catalogue(kTemplate);
  // The pointers refer to elements of english.entries, which is const and lives until the test
  // ends.
  std::map<Entry::Key, const Entry*> by_key;
  for (const Entry& entry : english.entries) by_key[entry.key()] = &entry;

  const std::vector<std::string> languages = built_languages();
  ASSERT_FALSE(languages.empty());
  // File names without their extension, so po/de.po counts as "de"; comparing sets makes the order
  // of the list irrelevant.
  std::set<std::string> catalogue_files;
  for (const auto& file : fs::directory_iterator(kSourceRoot / "po")) {
    if (file.path().extension() == ".po") catalogue_files.insert(file.path().stem().string());
  }
  EXPECT_EQ(catalogue_files, std::set<std::string>(languages.begin(), languages.end()))
      << "every po/LANG.po is a language po/CMakeLists.txt compiles, and the other way round";

  for (const std::string& language : languages) {
    SCOPED_TRACE("po/" + language + ".po");
    const Catalogue translated = read_catalogue(kSourceRoot / "po" / (language + ".po"));
    EXPECT_EQ(header_field(translated.header, "Language"), language);
    std::smatch plural_rule;
    const std::string plural_forms = header_field(translated.header, "Plural-Forms");
    // Must stop on a missing rule, since stoul would throw on the empty match. For "nplurals=2;
    // plural=(n != 1);" the number of forms is 2.
    ASSERT_TRUE(std::regex_search(plural_forms, plural_rule, std::regex(R"(nplurals=([0-9]+);)"))) << plural_forms;
    const std::size_t forms = std::stoul(plural_rule[1].str());

    // Keys of the template met in this catalogue. The loop after this one reports those that are
    // missing; a fuzzy or empty translation counts as met and fails its own check instead.
    std::set<Entry::Key> seen;
    for (const Entry& entry : translated.entries) {
      SCOPED_TRACE(entry.name());
      EXPECT_FALSE(entry.obsolete) << "a text the sources no longer have; build qvx_template to drop it";
      const auto found = by_key.find(entry.key());
      if (found == by_key.end()) {
        ADD_FAILURE() << "not in the template";
        continue;
      }
      seen.insert(entry.key());
      const Entry& original = *found->second;
      EXPECT_FALSE(entry.flags.contains("fuzzy")) << "a translation of an older text, to be checked and unmarked";
      // msgfmt --check compares the placeholders only of texts flagged so.
      EXPECT_EQ(entry.flags.contains("python-brace-format"), original.flags.contains("python-brace-format"));
      EXPECT_EQ(original.flags.contains("python-brace-format"), is_format_template(original.id))
          << "po/extract flags every {name} template, and only those";
      EXPECT_EQ(entry.translations.size(), entry.plural_id ? forms : 1u);

      const std::vector<std::string> english_placeholders = placeholders(original.id);
      std::vector<std::string> names;
      for (const std::string& placeholder : english_placeholders) names.push_back(placeholder.substr(1, placeholder.size() - 2));
      // unique only drops neighbours, which is enough because placeholders returns them sorted.
      // The names come from the singular, so a plural text may use only placeholders that the
      // singular has as well.
      names.erase(std::unique(names.begin(), names.end()), names.end());
      for (std::size_t form = 0; form < entry.translations.size(); ++form) {
        const std::string& text = entry.translations[form];
        // Form 0 is held against the English singular and every later form against the plural:
        // with three forms, both 1 and 2 are compared with it. Equal keys ensure that the original
        // has a plural when the entry does.
        const std::string& source = entry.plural_id && form > 0 ? *original.plural_id : original.id;
        EXPECT_FALSE(text.empty()) << "untranslated";
        EXPECT_EQ(placeholders(text), placeholders(source)) << text;
        // An English text already wider than 80 columns sets the limit itself, so the translation
        // may be as wide but no wider.
        EXPECT_LE(widest_line(text), std::max(kTerminalColumns, widest_line(source)))
            << "too wide for the terminal: " << text;
        // The progress displays' templates are not fmt's, so for them the comparison of
        // placeholders above is all there is.
        if (!is_format_template(source)) continue;
        const auto shown = formatted(text, names);
        ASSERT_TRUE(shown.has_value()) << text << ": " << shown.error();
        const auto shown_in_english = formatted(source, names);
        ASSERT_TRUE(shown_in_english.has_value()) << source << ": " << shown_in_english.error();
        // Finds what the comparison of braces cannot: a translation with {{name}} seems to hold
        // the placeholder {name}, yet fmt prints the braces as text, giving no "<name>" where
        // English gives one.
        for (const std::string& name : names) {
          EXPECT_EQ(count_of(*shown, "<" + name + ">"), count_of(*shown_in_english, "<" + name + ">"))
              << "{" << name << "} in " << text;
        }
      }
    }
    for (const Entry& entry : english.entries) {
      EXPECT_TRUE(seen.contains(entry.key())) << "no translation of \"" << entry.name() << "\"";
    }

    // A question is drawn as "? " + question + " (y/N) › " + answer in a frame
    // one column short of the terminal. One that fits in English must fit with
    // the language's own suffix and longest answer as well.
    std::map<Entry::Key, std::string> translation_of;
    for (const Entry& entry : translated.entries) {
      if (!entry.translations.empty()) translation_of[entry.key()] = entry.translations.front();
    }
    // Falls back to the English text when there is no translation. The absent plural in the key
    // limits this to texts without plural forms.
    const auto in_language = [&](const std::optional<std::string>& context, const std::string& id) {
      const auto found = translation_of.find({context, id, std::nullopt});
      return found == translation_of.end() ? id : found->second;
    };
    // Columns drawn around the question itself. The mark " › " is measured in characters because
    // its bytes outnumber its columns, and the longer answer counts, as either may be given.
    const auto decoration = [](const std::string& suffix, const std::string& yes, const std::string& no) {
      return std::string_view("? ").size() + widest_line(suffix) + platform::character_count(" › ") +
             std::max(widest_line(yes), widest_line(no));
    };
    const std::optional<std::string> answer = "the answer given to a yes/no question";
    // 2 for "? ", 6 for the suffix, 3 for the mark and 3 for "Yes" make 14, so an English question
    // of up to 65 characters fits the 79 columns. In a language whose longest answer has four
    // letters and whose suffix is as long, 64 remain.
    const std::size_t english_decoration = decoration(" (y/N)", "Yes", "No");
    const std::size_t language_decoration =
        decoration(in_language(std::nullopt, " (y/N)"), in_language(answer, "Yes"), in_language(answer, "No"));
    const std::size_t frame_columns = kTerminalColumns - 1;
    for (const Entry& entry : translated.entries) {
      // Questions are recognised by the English text's last character, so the translation's own
      // punctuation does not matter.
      if (entry.plural_id || entry.translations.empty() || !entry.id.ends_with('?')) continue;
      // A question that already wraps in English is not held against the translation.
      if (widest_line(entry.id) + english_decoration > frame_columns) continue;
      EXPECT_LE(widest_line(entry.translations.front()) + language_decoration, frame_columns)
          << "a question that wraps with its answer where the English one does not: " << entry.translations.front();
    }

    // A word typed for yes must not also mean no, in English or in the language.
    std::set<std::string> yes = {"y", "yes"};
    // Both sets begin with the English words, so a language's word for yes is also checked against
    // "n" and "no".
    std::set<std::string> no = {"n", "no"};
    for (const Entry& entry : translated.entries) {
      if (!entry.context || entry.translations.empty()) continue;
      // Lowercased so that "N" and "n" collide.
      const std::string word = platform::ascii::lowercase(entry.translations.front());
      if (*entry.context == "typed to answer yes") yes.insert(word);
      if (*entry.context == "typed to answer no") no.insert(word);
    }
    for (const std::string& word : yes) EXPECT_FALSE(no.contains(word)) << "\"" << word << "\" answers yes and no";
  }
}

}  // namespace
}  // namespace quorvane_downloader
