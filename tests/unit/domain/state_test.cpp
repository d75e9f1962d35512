/*
 * Checks how a DownloadState is turned into state.json and back: the exact bytes, the strictness
 * of the parser, the order cache, and what a save leaves behind when a step fails. The tests work
 * on real files below a temporary directory that belongs to the fixture, so file and folder
 * contents, modes and inodes can be compared directly. A typical test changes a state through its
 * own methods, then compares memory, the raw text and a fresh load with one another. The failure
 * tests start from a saved original, provoke one operating system or encoding error, and require
 * the matching error kind with memory and disk unchanged. Limits and hooks that affect the whole
 * process are held by scoped objects, which must end before later steps need normal behaviour.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state.h"
#include "state_json.h"
#include "temp_dir.h"
#include "files.h"
#include "sync_watch.h"
#include "process_settings.h"
#include "temporary_names.h"

namespace quorvane_downloader {
namespace {

using testing::FileSizeLimit;

using testing::read_file;
using testing::write_file;
using testing::entries;
using testing::mode_of;

namespace fs = std::filesystem;
using quorvane_downloader::testing::TempDir;

// Does no range checking of its own, so callers that compute a date must keep the day valid for
// every month they can produce.
Date ymd(int y, unsigned m, unsigned d) {
  return Date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
}

// Tells whether a save has replaced the file. A new file renamed over the old one has another
// inode, because both exist at the same moment, whereas a skipped save leaves the number alone. A
// failed stat gives 0, so compare against a value taken while the file existed.
ino_t inode(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Gives each test its own directory tree. The data directory is not created here, which lets tests
// prove that loading creates nothing and that saving creates what it needs.
class StateFile : public ::testing::Test {
 protected:
  TempDir temp_;
  // Built from temp_, so it has to stay declared after it: members are initialised in declaration
  // order.
  AppPaths paths_{temp_.path() / "data", temp_.path() / "downloads" / "Quorvane"};
  // Worked out on every call, so a test that points paths_.data_dir elsewhere also moves the file
  // being checked.
  fs::path file() const { return paths_.data_dir / "state.json"; }

  // A state that exercises every part of the layout.
  static DownloadState sample_state() {
    // The entries go in out of order on purpose. In the file "R-1" comes before "r-2" because 'R'
    // is 0x52 and 'r' is 0x72, and "nId:42" comes before "nId:7" because '4' is less than '7' as a
    // byte. The invoice list of "nId:42" is a sequence and must keep its given order, r-2 then
    // R-1.
    DownloadState state;
    state.downloaded_invoices["r-2"] = {ymd(2024, 3, 5), "2024/2024-03-05_12345-678.pdf"};
    state.downloaded_invoices["R-1"] = {ymd(2023, 12, 31), "2023/2023-12-31_invoice-~52-1.pdf"};
    state.discovered_order_invoices["nId:42"] = {ymd(2024, 3, 5), "Versendet", {"r-2", "R-1"}};
    state.discovered_order_invoices["nId:7"] = {ymd(2023, 12, 31), "In Bearbeitung", {"R-1"}};
    return state;
  }
};

// The written form of sample_state(), kept as a literal so that a change in indentation, key
// order, field order or the final newline shows up as a failure. Changing either one means
// changing the other.
constexpr std::string_view kSampleText =
    "{\n"
    "  \"downloaded_invoices\": {\n"
    "    \"R-1\": {\n"
    "      \"order_date\": \"2023-12-31\",\n"
    "      \"relative_path\": \"2023/2023-12-31_invoice-~52-1.pdf\"\n"
    "    },\n"
    "    \"r-2\": {\n"
    "      \"order_date\": \"2024-03-05\",\n"
    "      \"relative_path\": \"2024/2024-03-05_12345-678.pdf\"\n"
    "    }\n"
    "  },\n"
    "  \"discovered_order_invoices\": {\n"
    "    \"nId:42\": {\n"
    "      \"order_date\": \"2024-03-05\",\n"
    "      \"status\": \"Versendet\",\n"
    "      \"invoice_ids\": [\n"
    "        \"r-2\",\n"
    "        \"R-1\"\n"
    "      ]\n"
    "    },\n"
    "    \"nId:7\": {\n"
    "      \"order_date\": \"2023-12-31\",\n"
    "      \"status\": \"In Bearbeitung\",\n"
    "      \"invoice_ids\": [\n"
    "        \"R-1\"\n"
    "      ]\n"
    "    }\n"
    "  }\n"
    "}\n";

TEST(StateError, MessagesAreTheUsersSentences) {
  using Kind = StateError::Kind;
  // Pairs each kind with its full sentence, so rewording a message in the implementation has to be
  // repeated here.
  const std::vector<std::pair<Kind, std::string_view>> cases = {
      {Kind::Inspect, "Could not inspect the download history file."},
      {Kind::Read, "Could not read the download history file."},
      {Kind::Malformed, "The download history file is malformed or has an unsupported schema."},
      {Kind::CreateDirectory, "Could not create the application data directory."},
      {Kind::CreateTemporary, "Could not create a temporary download history file."},
      {Kind::Serialize, "Could not serialize the download history."},
      {Kind::Write, "Could not write the download history."},
      {Kind::Publish, "Could not publish the download history file."},
  };
  // An empty error code is enough, because the message depends on the kind alone; the system's
  // reason is reported separately by cause().
  for (const auto& [kind, message] : cases) EXPECT_EQ(StateError(kind, std::error_code()).message(), message);
  // The cause joins the system's text with the raw error number, here EACCES, which is 13.
  EXPECT_EQ(StateError(Kind::Read, std::make_error_code(std::errc::permission_denied)).cause(),
            "Permission denied (os error 13)");
}

// Compares with a fixed text as well as with a reload: a writer and a reader that shared the same
// mistake would still agree with each other, but not with kSampleText.
TEST_F(StateFile, IsWrittenInTheExactLayoutAndReadsBackEqual) {
  DownloadState state = sample_state();
  ASSERT_TRUE(state.save(paths_).has_value());
  EXPECT_EQ(read_file(file()), kSampleText);
  auto loaded = DownloadState::load(paths_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().cause();
  EXPECT_EQ(*loaded, state);

  // Saving again gives the same bytes, and the file keeps owner-only permissions.
  ASSERT_TRUE(loaded->save(paths_).has_value());
  // This save started from the loaded state, so equal bytes show that nothing was lost or
  // reordered on the way through the parser.
  EXPECT_EQ(read_file(file()), kSampleText);
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // The mask 07777 keeps the set-user-ID, set-group-ID and sticky bits along with the permissions,
  // so the mode must be exactly 0600 with no special bit set.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // Finding state.json alone also shows that the two saves left no temporary file in the folder.
  EXPECT_EQ(entries(paths_.data_dir), std::vector<std::string>{"state.json"});
}

TEST_F(StateFile, EscapesOnlyQuotesBackslashesAndControlCharactersAndSortsKeysByBytes) {
  DownloadState state;
  // Inserted in no particular order; the file orders keys by their UTF-8 bytes.
  for (std::string key : {"é", "b", "~", "ä", "Z", "a"}) state.downloaded_invoices[key] = {ymd(2024, 1, 2), "p"};
  state.downloaded_invoices["q\"b\\s/\b\t\n\f\r\x01\x1f\x7f"] = {ymd(2024, 1, 2), "2024/Bü🙂/ü.pdf"};
  ASSERT_TRUE(state.save(paths_).has_value());
  const std::string record = ": {\n      \"order_date\": \"2024-01-02\",\n      \"relative_path\": \"p\"\n    }";
  // The expected order follows unsigned byte values: Z is 0x5A, a is 0x61, b is 0x62, q is 0x71, ~
  // is 0x7E, ä starts C3 A4 and é starts C3 A9. Comparing bytes as signed values would put the
  // last two first, and a locale's order would put ä next to a.
  EXPECT_EQ(read_file(file()),
            "{\n  \"downloaded_invoices\": {\n"
            "    \"Z\"" + record + ",\n"
            "    \"a\"" + record + ",\n"
            "    \"b\"" + record + ",\n"
            "    \"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\": {\n"
            "      \"order_date\": \"2024-01-02\",\n"
            "      \"relative_path\": \"2024/Bü🙂/ü.pdf\"\n"
            "    },\n"
            "    \"~\"" + record + ",\n"
            "    \"ä\"" + record + ",\n"
            "    \"é\"" + record + "\n"
            "  }\n}\n");
  auto loaded = DownloadState::load(paths_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().cause();
  EXPECT_EQ(*loaded, state);
}

TEST_F(StateFile, EmptyCacheAndEmptyListsAreWrittenInline) {
  DownloadState state;
  ASSERT_TRUE(state.save(paths_).has_value());
  // The downloaded_invoices key is written even when it is empty, since the reader refuses a bare
  // {} as malformed. The order cache is optional and is left out when it holds nothing.
  EXPECT_EQ(read_file(file()), "{\n  \"downloaded_invoices\": {}\n}\n");

  // An order with an empty status and no invoices is still a record that has to survive the round
  // trip, although cached_order_invoices gives no answer for an empty list.
  state.discovered_order_invoices["nId:1"] = {ymd(2024, 1, 2), "", {}};
  ASSERT_TRUE(state.save(paths_).has_value());
  EXPECT_EQ(read_file(file()),
            "{\n  \"downloaded_invoices\": {},\n  \"discovered_order_invoices\": {\n    \"nId:1\": {\n"
            "      \"order_date\": \"2024-01-02\",\n      \"status\": \"\",\n      \"invoice_ids\": []\n"
            "    }\n  }\n}\n");
  auto loaded = DownloadState::load(paths_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().cause();
  EXPECT_EQ(*loaded, state);
}

TEST_F(StateFile, MissingFileLoadsEmptyAndCreatesNothing) {
  auto loaded = DownloadState::load(paths_);
  ASSERT_TRUE(loaded.has_value());
  // A missing file is the normal first start, so it counts as success with an empty state and not
  // as an Inspect or Read error.
  EXPECT_EQ(*loaded, DownloadState{});
  EXPECT_FALSE(fs::exists(paths_.data_dir));
}

// Feeds load() a list of texts that must all be refused with the same kind, then two that differ
// in spacing, escapes and field order but must give the same state.
TEST_F(StateFile, ReadingIsStrict) {
  const std::string valid_record = R"({"order_date": "2024-03-05", "relative_path": "a.pdf"})";
  const std::string valid_order = R"({"order_date": "2024-03-05", "status": "s", "invoice_ids": ["a"]})";
  // Puts one record under the key "a". The result ends in exactly two closing braces, one for the
  // map and one for the document, and the first accepted text below cuts those two characters off
  // to add a second record.
  auto with_download = [&](const std::string& record) {
    return R"({"downloaded_invoices": {"a": )" + record + "}}";
  };
  auto with_order = [&](const std::string& record) {
    return R"({"downloaded_invoices": {}, "discovered_order_invoices": {"nId:1": )" + record + "}}";
  };
  const std::vector<std::string> malformed = {
      "",
      "   \n",
      "\xEF\xBB\xBF" + with_download(valid_record),
      "{}",
      "[]",
      "null",
      with_download(valid_record) + " x",
      with_download(valid_record) + "{}",
      with_download(valid_record).substr(0, 40),
      R"({"downloaded_invoices": {}, "version": 1})",
      R"({"downloaded_invoices": {}, "downloaded_invoices": {}})",
      R"({"downloaded_invoices": {}, "discovered_order_invoices": null})",
      R"({"downloaded_invoices": []})",
      R"({"downloaded_invoices": {},})",
      R"({"downloaded_invoices" {}})",
      R"({'downloaded_invoices': {}})",
      with_download(R"({"order_date": "2024-03-05"})"),
      with_download(R"({"relative_path": "a.pdf"})"),
      with_download(R"({"order_date": "2024-03-05", "relative_path": "a.pdf", "size": 1})"),
      with_download(R"({"order_date": "2024-03-05", "relative_path": "a.pdf", "relative_path": "b.pdf"})"),
      // A field given twice is refused in either kind of record, the order date too: which
      // of the two would count is anyone's guess, and this program never writes one twice.
      with_download(R"({"order_date": "2024-03-05", "order_date": "2024-03-06", "relative_path": "a.pdf"})"),
      with_download(R"({"order_date": "2024-13-01", "relative_path": "a.pdf"})"),
      with_download(R"({"order_date": "2023-02-29", "relative_path": "a.pdf"})"),
      with_download(R"({"order_date": "2024-3-5", "relative_path": "a.pdf"})"),
      with_download(R"({"order_date": 20240305, "relative_path": "a.pdf"})"),
      with_download(R"({"order_date": "2024-03-05", "relative_path": null})"),
      with_download(R"({"order_date": "2024-03-05", "relative_path": "a\u0041\x.pdf"})"),
      with_download(R"({"order_date": "2024-03-05", "relative_path": "\ud800.pdf"})"),
      with_download(R"({"order_date": "2024-03-05", "relative_path": "\udc00.pdf"})"),
      with_download("{\"order_date\": \"2024-03-05\", \"relative_path\": \"a\tb\"}"),
      with_download("{\"order_date\": \"2024-03-05\", \"relative_path\": \"\xC3\x28\"}"),
      with_download("{\"order_date\": \"2024-03-05\", \"relative_path\": \"\xED\xA0\x80\"}"),
      with_download("{\"order_date\": \"2024-03-05\", \"relative_path\": \"\xC0\xAF\"}"),
      // A sound start does not vouch for the rest of a sequence: a history taken with
      // a broken third or fourth byte could never be saved again.
      with_download("{\"order_date\": \"2024-03-05\", \"relative_path\": \"\xE2\x82(.pdf\"}"),
      with_download("{\"order_date\": \"2024-03-05\", \"relative_path\": \"\xF0\x9F\x99(.pdf\"}"),
      with_order(R"({"order_date": "2024-03-05", "status": "s"})"),
      with_order(R"({"order_date": "2024-03-05", "invoice_ids": []})"),
      with_order(R"({"status": "s", "invoice_ids": []})"),
      with_order(R"({"order_date": "2024-03-05", "status": "s", "invoice_ids": [1]})"),
      with_order(R"({"order_date": "2024-03-05", "status": "s", "invoice_ids": "a"})"),
      with_order(R"({"order_date": "2024-03-05", "status": "s", "invoice_ids": ["a",]})"),
      with_order(R"({"order_date": "2024-03-05", "status": "s", "invoice_ids": [], "extra": []})"),
      with_order(R"({"order_date": "2024-03-05", "status": "s", "status": "t", "invoice_ids": []})"),
      with_order(R"({"order_date": "2024-03-05", "order_date": "2024-03-05", "status": "s", "invoice_ids": []})"),
      with_order(R"({"order_date": "2024-03-05", "status": "s", "invoice_ids": [], "invoice_ids": ["a"]})"),
  };
  for (const std::string& text : malformed) {
    write_file(file(), text);
    auto loaded = DownloadState::load(paths_);
    // The text is printed on failure because the loop gives no other hint of which entry was
    // wrongly accepted.
    ASSERT_FALSE(loaded.has_value()) << text;
    EXPECT_EQ(loaded.error().kind(), StateError::Kind::Malformed) << text;
    EXPECT_EQ(loaded.error().message(), "The download history file is malformed or has an unsupported schema.");
    // Requires a cause to be present but leaves its wording open, so parser diagnostics can change
    // without touching this list.
    EXPECT_FALSE(loaded.error().cause().empty());
  }

  // Any valid JSON of the right shape is accepted, however it is spaced or ordered.
  DownloadState expected;
  expected.downloaded_invoices["a"] = {ymd(2024, 3, 5), "a.pdf"};
  expected.downloaded_invoices["ä/🙂"] = {ymd(2024, 3, 5), "x/\"y\".pdf"};
  expected.discovered_order_invoices["nId:1"] = {ymd(2024, 3, 5), "s", {"a"}};
  // The first text drops the last two braces of with_download(), adds a record with its fields
  // reversed, and closes the map again. The second puts the order cache before the downloads,
  // surrounds the document with whitespace and uses none between most tokens.
  const std::vector<std::string> accepted = {
      with_download(valid_record).substr(0, with_download(valid_record).size() - 2) +
          R"(, "\u00e4\/\ud83d\ude42": {"relative_path": "x/\"y\".pdf", "order_date": "2024-03-05"}}, )"
          R"("discovered_order_invoices": {"nId:1": )" + valid_order + "}}",
      " \t\r\n{\"discovered_order_invoices\":{\"nId:1\":{\"invoice_ids\":[\"a\"],\"status\":\"s\",\"order_date\":"
      "\"2024-03-05\"}},\"downloaded_invoices\":{\"\xC3\xA4/\xF0\x9F\x99\x82\":{\"order_date\":\"2024-03-05\","
      "\"relative_path\":\"x/\\\"y\\\".pdf\"},\"a\":" + valid_record + "}}\n\n",
  };
  for (const std::string& text : accepted) {
    write_file(file(), text);
    auto loaded = DownloadState::load(paths_);
    ASSERT_TRUE(loaded.has_value()) << text << "\n" << loaded.error().cause();
    EXPECT_EQ(*loaded, expected) << text;
  }
}

// Where two texts part, or nothing when they are the same.
std::optional<std::size_t> first_difference(std::string_view a, std::string_view b) {
  // The comparison stops at the end of the shorter text, so "ab" against "abc" gives 2 and not a
  // match. Reporting an offset keeps a failure on a text of several buffers readable.
  const auto [in_a, in_b] = std::ranges::mismatch(a, b);
  if (in_a == a.end() && in_b == b.end()) return std::nullopt;
  return static_cast<std::size_t>(in_a - a.begin());
}

// The writer gathers the file in a buffer of kBufferSize bytes and the reader
// takes it in reads of as many. One key's length moves everything after it, so
// that each part of the layout (a single character, a fixed text, a string, an
// escape, a character of several bytes) comes to stand at every place around the
// end of the first buffer, and, after a key longer than a buffer, of a later one.
TEST_F(StateFile, EveryPartOfTheLayoutIsWrittenAndReadWhereverABufferEnds) {
  using state_json::kBufferSize;
  // Hundreds of saves; what reaches the disk when is not the question here.
  platform::test_hooks::replace_sync([](int) { return 0; });
  // An ASSERT leaves the test by returning early, so the hook is reset in a destructor. Otherwise
  // the replacement that reports success without syncing would still be in place for later tests.
  struct RestoreSync {
    ~RestoreSync() { platform::test_hooks::replace_sync(nullptr); }
  } restore_sync;

  const std::string path = "2024/\"q\"\\\xC3\xBC\xF0\x9F\x99\x82\x01.pdf";
  const std::string path_written = "2024/\\\"q\\\"\\\\\xC3\xBC\xF0\x9F\x99\x82\\u0001.pdf";
  const std::string status = "Versendet\t\xE2\x9C\x93";
  const std::string status_written = "Versendet\\t\xE2\x9C\x93";
  auto record_text = [&](const std::string& key) {
    return "    \"" + key + "\": {\n      \"order_date\": \"2024-01-02\",\n      \"relative_path\": \"" + path_written +
           "\"\n    }";
  };
  const std::string head = "{\n  \"downloaded_invoices\": {\n";
  const std::string tail = "\n  },\n  \"discovered_order_invoices\": {\n    \"nId:1\": {\n      \"order_date\": "
                           "\"2024-01-02\",\n      \"status\": \"" + status_written +
                           "\",\n      \"invoice_ids\": [\n        \"r-1\",\n        \"" + path_written +
                           "\"\n      ]\n    }\n  }\n}\n";
  // Four spaces and the opening quote, five characters. Cutting them from record_text("") leaves a
  // text that starts with the closing quote of the key, so lead + key + after_key is the whole
  // file.
  const std::string key_open = "    \"";
  // Everything after the moving key.
  const std::string after_key = record_text("").substr(key_open.size()) + tail;

  for (bool long_key_first : {false, true}) {
    // Filled with 'b' so that it sorts ahead of the moving key, which is all 'k'; the writer
    // orders keys by bytes, and lead assumes this record comes first.
    const std::string long_key(kBufferSize, 'b');
    const std::string lead = head + (long_key_first ? record_text(long_key) + ",\n" : "") + key_open;
    // The reader's reads end at multiples of the buffer size in the file; the
    // writer's buffer starts again after the long key, which it writes straight out.
    const std::size_t file_boundary = long_key_first ? 2 * kBufferSize : kBufferSize;
    // The long key starts after head and key_open, 29 + 5 = 34 bytes into the file, and ends at 34
    // + kBufferSize. The writer's next full buffer therefore ends at 2 * kBufferSize + 34, 34
    // bytes past the reader's boundary, and the loop has to run that much further to cover both.
    const std::size_t writer_shift = long_key_first ? head.size() + key_open.size() : 0;
    // At the first step the whole file ends two bytes before the reader's boundary; at the last
    // the key itself ends two bytes past the writer's. In between, every byte of after_key crosses
    // the boundary once, one position per step.
    for (std::size_t end_of_key = file_boundary - after_key.size() - 2;
         end_of_key <= file_boundary + writer_shift + 2; ++end_of_key) {
      // Unsigned arithmetic: this relies on kBufferSize being larger than the fixed texts around
      // the keys, as otherwise the subtraction would wrap round to a huge length.
      const std::size_t key_length = end_of_key - lead.size();
      SCOPED_TRACE(::testing::Message() << (long_key_first ? "after a long key, " : "") << "the key ends at byte "
                                        << end_of_key);
      const std::string key(key_length, 'k');
      DownloadState state;
      if (long_key_first) state.downloaded_invoices[long_key] = {ymd(2024, 1, 2), path};
      state.downloaded_invoices[key] = {ymd(2024, 1, 2), path};
      state.discovered_order_invoices["nId:1"] = {ymd(2024, 1, 2), status, {"r-1", path}};
      ASSERT_TRUE(state.save(paths_).has_value());
      const std::string expected = lead + key + after_key;
      const std::string written = read_file(file());
      // ASSERT and not EXPECT, because one broken position would usually fail at hundreds of
      // others too.
      ASSERT_EQ(first_difference(written, expected), std::nullopt)
          << written.size() << " bytes written, " << expected.size() << " expected";
      auto loaded = DownloadState::load(paths_);
      ASSERT_TRUE(loaded.has_value()) << loaded.error().cause();
      ASSERT_EQ(*loaded, state);
    }
  }
}

TEST_F(StateFile, LargeFilesAreReadAcrossBufferBoundaries) {
  DownloadState state;
  // Long non-ASCII texts make escapes and multi-byte characters straddle buffer edges.
  for (int i = 0; i < 2000; ++i) {
    // The number keeps the identifiers distinct, and the zero to six quotes that follow vary the
    // length, so record boundaries drift against the buffer. The trailing newline adds an escape
    // to each key.
    std::string id = "inv-" + std::to_string(i) + std::string(i % 7, '"') + "ü🙂\n";
    // Days run from 1 to 28, so each date exists in whatever month i % 12 picks.
    state.downloaded_invoices[id] = {ymd(2000 + i % 30, 1 + i % 12, 1 + i % 28), "dir/ä" + std::to_string(i) + ".pdf"};
  }
  ASSERT_TRUE(state.save(paths_).has_value());
  // Guards the test itself: if the records were made smaller, the file might no longer reach
  // across buffers and the round trip would prove little.
  ASSERT_GT(fs::file_size(file()), 16u * 1024);
  auto loaded = DownloadState::load(paths_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().cause();
  EXPECT_EQ(*loaded, state);
}

TEST_F(StateFile, UnreadableFileIsReadErrorAndUninspectableIsInspectError) {
  fs::create_directories(file());  // opens, but cannot be read
  auto loaded = DownloadState::load(paths_);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), StateError::Kind::Read);
  // Removes just the empty directory that stood in for the file; its parent has to stay, as the
  // symbolic link is created inside it.
  fs::remove(file());

  // A loop of symbolic links: neither opening nor the metadata query gets through.
  fs::create_symlink(file(), file());
  loaded = DownloadState::load(paths_);
  ASSERT_FALSE(loaded.has_value());
  // The kinds are kept apart by how far load() got: a directory opens and then fails on reading,
  // while the link loop (ELOOP) already defeats the lookup.
  EXPECT_EQ(loaded.error().kind(), StateError::Kind::Inspect);
  EXPECT_EQ(loaded.error().os_error(), std::errc::too_many_symbolic_link_levels);
}

TEST_F(StateFile, RecordDownloadedCreatesTheFileAndReplacesARecord) {
  DownloadState state;
  ASSERT_TRUE(state.record_downloaded(paths_, "r-1", {ymd(2024, 1, 2), "2024/a.pdf"}).has_value());
  EXPECT_TRUE(state.is_downloaded("r-1"));
  EXPECT_FALSE(state.is_downloaded("r-2"));
  // Recording a known identifier again overwrites its date and path, so repeating a download
  // cannot leave two entries for one invoice.
  ASSERT_TRUE(state.record_downloaded(paths_, "r-1", {ymd(2024, 1, 3), "2024/b.pdf"}).has_value());
  DownloadState expected;
  expected.downloaded_invoices["r-1"] = {ymd(2024, 1, 3), "2024/b.pdf"};
  EXPECT_EQ(state, expected);
  // A failed load holds an error and compares unequal to any state, so this one line checks both
  // success and content.
  EXPECT_EQ(DownloadState::load(paths_), expected);
}

// A cached list lets the caller do without asking for the order's invoices again, so a lookup has
// to give nothing as soon as the key, date or status differs or an invoice is no longer recorded
// as downloaded.
TEST_F(StateFile, CachedInvoicesAreTrustedOnlyWhileEverythingMatches) {
  DownloadState state = sample_state();
  state.discovered_order_invoices["nId:empty"] = {ymd(2024, 3, 5), "Versendet", {}};
  // r-2 is recorded as downloaded and r-3 is not; one unknown invoice is enough to reject the
  // whole list, not just to shorten it.
  state.discovered_order_invoices["nId:missing"] = {ymd(2024, 3, 5), "Versendet", {"r-2", "r-3"}};
  struct Case {
    std::string key;
    Date date;
    std::string status;
    std::optional<std::vector<std::string>> expected;
  };
  // Status is compared byte for byte, so a lower-case first letter or a trailing space is a miss.
  // An order cached with no invoices also gives nothing, not an empty list, which a caller could
  // take for a finished order.
  const std::vector<Case> cases = {
      {"nId:42", ymd(2024, 3, 5), "Versendet", std::vector<std::string>{"r-2", "R-1"}},
      {"nId:43", ymd(2024, 3, 5), "Versendet", std::nullopt},
      {"nId:42", ymd(2024, 3, 6), "Versendet", std::nullopt},
      {"nId:42", ymd(2024, 3, 5), "versendet", std::nullopt},
      {"nId:42", ymd(2024, 3, 5), "Versendet ", std::nullopt},
      {"nId:empty", ymd(2024, 3, 5), "Versendet", std::nullopt},
      {"nId:missing", ymd(2024, 3, 5), "Versendet", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(state.cached_order_invoices(c.key, c.date, c.status), c.expected) << c.key << " " << c.status;
  }
  // The order record itself is still in the cache here; it stops counting because its invoices are
  // no longer in downloaded_invoices.
  state.downloaded_invoices.clear();  // as after clearing the history
  EXPECT_EQ(state.cached_order_invoices("nId:42", ymd(2024, 3, 5), "Versendet"), std::nullopt);
}

TEST_F(StateFile, CacheUpdatesThatChangeNothingWriteNothing) {
  DownloadState state = sample_state();
  OrderCacheUpdates no_updates;
  ASSERT_TRUE(state.persist_order_cache_updates(paths_, no_updates).has_value());
  // An empty set of updates returns success before any file work, so not even the data directory
  // appears.
  EXPECT_FALSE(fs::exists(paths_.data_dir));

  ASSERT_TRUE(state.save(paths_).has_value());
  ino_t before = inode(file());
  OrderCacheUpdates unchanged;
  unchanged["nId:42"] = state.discovered_order_invoices["nId:42"];
  // An empty optional asks for removal. Since the key is absent this is no change, and together
  // with the identical record above it must not cause a save.
  unchanged["nId:99"] = std::nullopt;  // removing what is not there
  ASSERT_TRUE(state.persist_order_cache_updates(paths_, std::move(unchanged)).has_value());
  // The same text could also come from a needless rewrite, so comparing contents would not be
  // enough; an unchanged inode shows that no new file was published.
  EXPECT_EQ(inode(file()), before);
  EXPECT_EQ(state, sample_state());
}

TEST_F(StateFile, CacheUpdatesInsertReplaceAndRemove) {
  DownloadState state = sample_state();
  OrderCacheUpdates updates;
  // An update replaces the whole record, so status and invoice list change together. Orders the
  // updates do not name stay as they are.
  updates["nId:42"] = OrderInvoiceRecord{ymd(2024, 3, 5), "Storniert", {"r-2"}};
  updates["nId:7"] = std::nullopt;
  updates["nId:8"] = OrderInvoiceRecord{ymd(2024, 4, 1), "Neu", {"x-1"}};
  ASSERT_TRUE(state.persist_order_cache_updates(paths_, std::move(updates)).has_value());
  DownloadState expected = sample_state();
  expected.discovered_order_invoices.erase("nId:7");
  expected.discovered_order_invoices["nId:42"].status = "Storniert";
  expected.discovered_order_invoices["nId:42"].invoice_ids = {"r-2"};
  expected.discovered_order_invoices["nId:8"] = {ymd(2024, 4, 1), "Neu", {"x-1"}};
  EXPECT_EQ(state, expected);
  EXPECT_EQ(DownloadState::load(paths_), expected);

  // Removing every cached order drops the key from the file.
  OrderCacheUpdates remove_all;
  // Keys are gathered in a separate map first, because persist_order_cache_updates changes the
  // very map this loop walks over.
  for (const auto& [key, record] : state.discovered_order_invoices) remove_all[key] = std::nullopt;
  ASSERT_TRUE(state.persist_order_cache_updates(paths_, std::move(remove_all)).has_value());
  EXPECT_TRUE(state.discovered_order_invoices.empty());
  EXPECT_EQ(read_file(file()).find("discovered_order_invoices"), std::string::npos);
}

TEST_F(StateFile, ClearSavesAnEmptyHistoryAndKeepsThePdfs) {
  DownloadState state = sample_state();
  ASSERT_TRUE(state.save(paths_).has_value());
  // The PDF belongs to a record that is about to be dropped, which is the case where clearing
  // might be expected to delete it.
  write_file(paths_.download_dir / "2024" / "2024-03-05_12345-678.pdf", "%PDF-1.7");
  ASSERT_TRUE(state.clear(paths_).has_value());
  EXPECT_EQ(state, DownloadState{});
  EXPECT_EQ(read_file(file()), "{\n  \"downloaded_invoices\": {}\n}\n");
  EXPECT_TRUE(fs::exists(paths_.download_dir / "2024" / "2024-03-05_12345-678.pdf"));
}

TEST_F(StateFile, ANamedPipeInPlaceOfTheFileIsAReadFailureAndNeverWaitedOn) {
  fs::create_directories(paths_.data_dir);
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here. A
  // load that waited would hang the test instead of failing an assertion.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  auto loaded = DownloadState::load(paths_);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), StateError::Kind::Read);
  EXPECT_EQ(loaded.error().message(), "Could not read the download history file.");
}

TEST_F(StateFile, EverySaveSyncsTheFileThenItsFolderAndAFailedFileSyncWritesNothing) {
  DownloadState state = sample_state();
  {
    // Scoped so that this watch is gone before the failing one below is set up.
    testing::SyncWatch watch(file(), testing::SyncWatch::Fail::Nothing);
    ASSERT_TRUE(state.save(paths_).has_value());
    // The first sync finds nothing under the final name yet, the second finds the complete new
    // text there. The rename therefore falls between them: the contents are synced before they
    // become visible, and the folder entry after that.
    EXPECT_EQ(watch.syncs(), (std::vector<testing::SeenSync>{{false, "nothing"}, {true, read_file(file())}}));
  }
  const std::string saved = read_file(file());

  testing::SyncWatch watch(file(), testing::SyncWatch::Fail::FileSync);
  auto recorded = state.record_downloaded(paths_, "r-9", {ymd(2024, 5, 6), "2024/c.pdf"});
  ASSERT_FALSE(recorded.has_value());
  // A failed file sync is reported as Write and comes before the rename, so the old file stays,
  // the temporary one is removed, and r-9 must not remain in memory.
  EXPECT_EQ(recorded.error().kind(), StateError::Kind::Write);
  EXPECT_EQ(recorded.error().os_error(), std::errc::io_error);
  EXPECT_EQ(state, sample_state());
  EXPECT_EQ(read_file(file()), saved);
  EXPECT_EQ(entries(paths_.data_dir), std::vector<std::string>{"state.json"});
}

TEST_F(StateFile, AFolderThatCannotBeSyncedAfterTheRenameLeavesFileAndMemoryAgreeing) {
  DownloadState state = sample_state();
  ASSERT_TRUE(state.save(paths_).has_value());
  testing::SyncWatch watch(file(), testing::SyncWatch::Fail::FolderSync);
  // By the time the folder is synced the rename has happened and a load would see r-9. Reporting
  // failure and rolling memory back would make the two disagree, so the change counts as done.
  ASSERT_TRUE(state.record_downloaded(paths_, "r-9", {ymd(2024, 5, 6), "2024/c.pdf"}).has_value());
  EXPECT_TRUE(state.is_downloaded("r-9"));
  EXPECT_EQ(DownloadState::load(paths_), state);
}

// Where the file system has no unnamed files the temporary file has a name:
// whatever already stands at a name it tries is neither written nor followed.
TEST_F(StateFile, ASaveNeverWritesThroughWhatStandsAtATemporaryName) {
  // Fixes the expected modes whatever the environment sets: a directory asked for with 0777
  // becomes 0777 & ~027 = 0750, while the file's 0600 has no bits this mask could remove.
  testing::ScopedUmask umask(027);
  DownloadState state = sample_state();
  ASSERT_TRUE(state.save(paths_).has_value());
  EXPECT_EQ(mode_of(paths_.data_dir), "0750");

  const fs::path victim = temp_.path() / "victim";
  const fs::path made = temp_.path() / "made through the link";
  write_file(victim, "victim");
  write_file(paths_.data_dir / ".tmpTaken1", "planted");
  // Two kinds of link are planted: this one leads to an existing file that could be overwritten,
  // the next to a path that does not exist and could be created through it.
  fs::create_symlink(victim, paths_.data_dir / ".tmpTaken2");
  fs::create_symlink(made, paths_.data_dir / ".tmpTaken3");
  // The first three names collide with the planted entries and the fourth is free, so a correct
  // save asks for exactly four.
  testing::PlannedTemporaryNames names({"Taken1", "Taken2", "Taken3", "Fresh1"},
                                       testing::PlannedTemporaryNames::Form::Named);
  ASSERT_TRUE(state.record_downloaded(paths_, "r-9", {ymd(2024, 5, 6), "2024/c.pdf"}).has_value());
  EXPECT_EQ(names.handed_out(), 4u);
  EXPECT_EQ(DownloadState::load(paths_), state);
  EXPECT_EQ(mode_of(file()), "0600");
  EXPECT_EQ(read_file(paths_.data_dir / ".tmpTaken1"), "planted");
  EXPECT_EQ(read_file(victim), "victim");
  EXPECT_FALSE(fs::exists(made));
  // Whatever was planted has to stay too: a save may clean up only the temporary file it made
  // itself.
  EXPECT_EQ(entries(paths_.data_dir), (std::vector<std::string>{".tmpTaken1", ".tmpTaken2", ".tmpTaken3", "state.json"}));
}

TEST_F(StateFile, LeftoverTemporaryFilesAreIgnored) {
  DownloadState state = sample_state();
  ASSERT_TRUE(state.save(paths_).has_value());
  // The text lacks its last brace, so reading this file instead of state.json would fail as
  // malformed. It also has to survive the next save, since files left by others are not cleaned
  // up.
  write_file(paths_.data_dir / ".tmpAbC123", "{\"downloaded_invoices\": {}");
  EXPECT_EQ(DownloadState::load(paths_), state);
  ASSERT_TRUE(state.record_downloaded(paths_, "r-9", {ymd(2024, 5, 6), "2024/c.pdf"}).has_value());
  EXPECT_EQ(DownloadState::load(paths_), state);
  EXPECT_EQ(entries(paths_.data_dir), (std::vector<std::string>{".tmpAbC123", "state.json"}));
}

// No descriptor is left for a new file: opening one fails with EMFILE, for
// the superuser too.
class DescriptorLimit {
 public:
  // dup returns the lowest free descriptor, so every number below it is in use. The soft limit is
  // one more than the highest number that may be opened: with 0, 1 and 2 open, dup gives 3, and a
  // limit of 3 leaves nothing to hand out. It relies on descriptor 0 being open. The hard limit is
  // left alone, so the old value can be restored without privileges.
  DescriptorLimit() {
    ::getrlimit(RLIMIT_NOFILE, &previous_);
    int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit limited = previous_;
    limited.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &limited);
  }
  // Until this runs, any code in the process that opens a file fails, including the helpers that
  // read the file back and list the folder.
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &previous_); }

 private:
  rlimit previous_{};
};

// Every failed change must leave the file, the folder and memory as they were.
class FailedSave : public StateFile {
 protected:
  // Puts a good file in place before the failure is provoked, so each test can show that earlier
  // data survives and not merely that nothing new was written.
  void SetUp() override {
    ASSERT_TRUE(original_.save(paths_).has_value());
    original_text_ = read_file(file());
  }
  // Checks memory, bytes and folder together, since a failed save could keep the change in memory,
  // damage the file or leave a temporary one behind. It reads from disk, so call it once a limit
  // has been lifted.
  void expect_nothing_changed(const DownloadState& state) {
    EXPECT_EQ(state, original_);
    EXPECT_EQ(read_file(file()), original_text_);
    EXPECT_EQ(entries(paths_.data_dir), std::vector<std::string>{"state.json"});
  }
  // Every way to change the state, each on a fresh copy of the original.
  // Every way to change the state, each on a fresh copy of the original, while
  // the object `make_guard` returns (a resource limit, say) is alive.
  template <typename Check, typename MakeGuard>
  void for_each_change(Check&& check, MakeGuard&& make_guard) {
    auto run = [&](auto&& change) {
      DownloadState state = original_;
      std::expected<void, StateError> result;
      {
        // Lives just for the change. The check below opens and lists files, which would itself
        // fail under a limit such as DescriptorLimit.
        [[maybe_unused]] auto guard = make_guard();
        result = change(state);
      }
      check(result, state);
    };
    run([&](DownloadState& state) {
      return state.record_downloaded(paths_, "r-9", {ymd(2024, 5, 6), "2024/c.pdf"});
    });
    run([&](DownloadState& state) {
      // R-1 is already recorded, so a rollback has to bring back the old record; erasing the key,
      // which is enough for r-9, would lose it.
      return state.record_downloaded(paths_, "R-1", {ymd(2024, 5, 6), "2024/replaced.pdf"});
    });
    run([&](DownloadState& state) {
      OrderCacheUpdates updates;
      updates["nId:7"] = std::nullopt;
      return state.persist_order_cache_updates(paths_, std::move(updates));
    });
    // Clearing empties both maps at once, so a failed save has to restore all of the state.
    run([&](DownloadState& state) { return state.clear(paths_); });
  }
  template <typename Check>
  void for_each_change(Check&& check) {
    // The guard is a plain int with no effect, for tests whose obstacle lies in the file system
    // and holds throughout.
    for_each_change(check, [] { return 0; });
  }

  DownloadState original_ = sample_state();
  std::string original_text_;
};

TEST_F(FailedSave, RenameFailureIsPublishError) {
  // A directory in the way of the rename; it stands in for the previous file.
  fs::path data_dir = paths_.data_dir;
  paths_.data_dir = temp_.path() / "blocked";
  // A file cannot be renamed over a directory, so everything up to the last step succeeds and only
  // publishing fails. The inner folder shows afterwards that the obstacle was not removed to make
  // room.
  fs::create_directories(paths_.data_dir / "state.json" / "keep");
  for_each_change([&](const std::expected<void, StateError>& result, const DownloadState& state) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), StateError::Kind::Publish);
    EXPECT_EQ(result.error().message(), "Could not publish the download history file.");
    // expect_nothing_changed does not fit here, because state.json is a directory in this folder
    // and has no text to compare.
    EXPECT_EQ(state, original_);
    EXPECT_EQ(entries(paths_.data_dir), std::vector<std::string>{"state.json"});
    EXPECT_TRUE(fs::is_directory(paths_.data_dir / "state.json" / "keep"));
  });
  paths_.data_dir = data_dir;
}

TEST_F(FailedSave, DataDirectoryThatCannotBeCreatedIsCreateDirectoryError) {
  write_file(temp_.path() / "plain-file", "");
  // One component of the path is a regular file, so creating the folder below it fails with
  // ENOTDIR, before any temporary file is involved.
  AppPaths blocked{temp_.path() / "plain-file" / "data", paths_.download_dir};
  DownloadState state = original_;
  auto result = state.record_downloaded(blocked, "r-9", {ymd(2024, 5, 6), "2024/c.pdf"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), StateError::Kind::CreateDirectory);
  EXPECT_EQ(result.error().os_error(), std::errc::not_a_directory);
  EXPECT_EQ(state, original_);
}

TEST_F(FailedSave, ReadOnlyDirectoryIsCreateTemporaryError) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  // Read and search permission stay, so the checks can still list the folder and read the file;
  // only adding an entry is refused.
  fs::permissions(paths_.data_dir, fs::perms::owner_read | fs::perms::owner_exec);
  for_each_change([&](const std::expected<void, StateError>& result, const DownloadState& state) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), StateError::Kind::CreateTemporary);
    expect_nothing_changed(state);
  });
}

TEST_F(FailedSave, TemporaryFileThatCannotBeOpenedIsCreateTemporaryError) {
  for_each_change(
      [&](const std::expected<void, StateError>& result, const DownloadState& state) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), StateError::Kind::CreateTemporary);
        EXPECT_EQ(result.error().message(), "Could not create a temporary download history file.");
        // This is EMFILE, the error for a process that has used up its own descriptors.
        EXPECT_EQ(result.error().os_error(), std::errc::too_many_files_open);
        expect_nothing_changed(state);
      },
      [] { return std::make_unique<DescriptorLimit>(); });
}

TEST_F(FailedSave, TextThatIsNotUtf8IsSerializeError) {
  // Three different faults: a byte that occurs nowhere in UTF-8, a two-byte lead followed by a
  // full stop, and an encoded surrogate. The reader refuses such bytes as well, so writing them
  // would produce a file that could not be loaded again.
  for (DownloadRecord bad : {DownloadRecord{ymd(2024, 5, 6), "2024/\xFF.pdf"},
                             DownloadRecord{ymd(2024, 5, 6), "2024/\xC3.pdf"},
                             DownloadRecord{ymd(2024, 5, 6), "2024/\xED\xA0\x80.pdf"}}) {
    DownloadState state = original_;
    auto result = state.record_downloaded(paths_, "r-9", bad);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), StateError::Kind::Serialize);
    EXPECT_EQ(result.error().message(), "Could not serialize the download history.");
    // The log says which text it was.
    EXPECT_EQ(result.error().cause(), "a relative path is not valid UTF-8");
    expect_nothing_changed(state);
  }
  DownloadState state = original_;
  OrderCacheUpdates updates;
  // A continuation byte with no lead, placed in an existing order, so the rollback has to restore
  // the previous nId:7 record. The different cause shows that the field at fault is named.
  updates["nId:7"] = OrderInvoiceRecord{ymd(2024, 1, 1), "Versendet", {"\x80"}};
  auto result = state.persist_order_cache_updates(paths_, std::move(updates));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), StateError::Kind::Serialize);
  EXPECT_EQ(result.error().cause(), "an invoice identifier is not valid UTF-8");
  expect_nothing_changed(state);
}

TEST_F(FailedSave, WriteFailureAtTheEndIsWriteErrorAndDuringTheJsonIsSerializeError) {
  // The whole small state fits the write buffer: the failure shows at the final flush.
  for_each_change([&](const std::expected<void, StateError>& result, const DownloadState& state) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), StateError::Kind::Write);
    EXPECT_EQ(result.error().os_error(), std::errc::file_too_large);
    expect_nothing_changed(state);
  }, [] { return std::make_unique<FileSizeLimit>(10); });

  // A large state flushes while it is being produced.
  DownloadState state = original_;
  // Each record takes at least 96 bytes, so 500 of them come to about 48,000, and the buffer has
  // to be emptied before the end is reached. The same system error then arises while the JSON is
  // being produced and is reported as Serialize instead of Write.
  for (int i = 0; i < 500; ++i) {
    state.downloaded_invoices["bulk-" + std::to_string(i)] = {ymd(2024, 1, 1), "2024/bulk.pdf"};
  }
  std::expected<void, StateError> result;
  {
    FileSizeLimit limit(10);
    result = state.record_downloaded(paths_, "r-9", {ymd(2024, 5, 6), "2024/c.pdf"});
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), StateError::Kind::Serialize);
  EXPECT_EQ(result.error().os_error(), std::errc::file_too_large);
  // The bulk records make this state differ from original_, so the three checks are written out
  // here in place of expect_nothing_changed.
  EXPECT_FALSE(state.is_downloaded("r-9"));
  EXPECT_EQ(read_file(file()), original_text_);
  EXPECT_EQ(entries(paths_.data_dir), std::vector<std::string>{"state.json"});
}

}  // namespace
}  // namespace quorvane_downloader
