// The password must never leave the keyring and the portal request: not into a
// log line, the history, any other file, the screen, a crash report, or where
// other local programs can read it (the argument list and the environment).
// One test walks the whole program with a distinctive password and then looks
// everywhere for it.

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "calendar.h"
#include "files.h"
#include "portal.h"
#include "pty.h"
#include "sanitizers.h"
#include "portal/client.h"

namespace quorvane_downloader::testing {
namespace {

namespace fs = std::filesystem;
namespace portal = qvx::portal;

// Characters that forms, URLs and JSON each write differently, so that an
// encoded copy is as easy to tell as a plain one.
constexpr std::string_view kIdentifier = "kunde-4711@example.invalid";
constexpr std::string_view kPassword = "Qx7 Pfau&Mond=\"Geheim\"§42+\\Tor";
constexpr std::string_view kWrongPassword = "Wz3 Igel&Stern=\"Falsch\"§17+\\Weg";

std::string percent_encoded(std::string_view text, bool space_as_plus) {
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '*') {
      out += c;
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", byte);
      out += hex;
    }
  }
  return out;
}

std::string json_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Every spelling of a secret worth looking for: plain, form- and URL-encoded,
// JSON-escaped, and the part after the first space (a log field cut at a blank).
std::vector<std::string> spellings(std::string_view secret) {
  return {std::string(secret), percent_encoded(secret, true), percent_encoded(secret, false), json_escaped(secret),
          std::string(secret.substr(secret.find(' ') + 1))};
}

// Fails the test when `where` holds any spelling of a password.
void expect_no_password(std::string_view text, const std::string& where) {
  for (std::string_view secret : {kPassword, kWrongPassword}) {
    for (const auto& spelling : spellings(secret)) {
      EXPECT_EQ(text.find(spelling), std::string_view::npos) << where << " holds " << spelling;
    }
  }
}

// Searches the whole readable memory of a running process for every spelling
// of both passwords. A scan that cannot read the memory fails: it would find
// nothing either way. The test runs with the privilege to read the memory of a
// process that is not dumpable.
void expect_no_password_in_memory(pid_t pid, const std::string& when) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  const int memory = ::open((proc / "mem").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(memory, 0) << "cannot open the memory of the program " << when;
  std::vector<std::string> needles;
  std::size_t longest = 0;
  for (std::string_view secret : {kPassword, kWrongPassword}) {
    for (auto& spelling : spellings(secret)) {
      longest = std::max(longest, spelling.size());
      needles.push_back(std::move(spelling));
    }
  }
  std::istringstream maps(read_file(proc / "maps"));
  std::size_t heap_bytes = 0;
  std::size_t scanned = 0;
  std::vector<char> buffer(1 << 20);
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, permissions, offset, device, inode, path;
    fields >> range >> permissions >> offset >> device >> inode >> path;
    // The kernel's pages for fast system calls cannot be read through mem.
    if (permissions[0] != 'r' || path.starts_with("[vvar") || path == "[vsyscall]") continue;
    const std::uint64_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    const std::uint64_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    std::uint64_t at = start;
    while (at < end) {
      const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - at));
      const ssize_t got = ::pread(memory, buffer.data(), wanted, static_cast<off_t>(at));
      ASSERT_EQ(got, static_cast<ssize_t>(wanted)) << "cannot read " << line << " " << when;
      const std::string_view piece(buffer.data(), wanted);
      for (const auto& needle : needles) {
        EXPECT_EQ(piece.find(needle), std::string_view::npos)
            << "the memory " << when << " holds " << needle << " in " << line;
      }
      scanned += wanted;
      if (path == "[heap]") heap_bytes += wanted;
      // The next piece starts a little early, so that a copy across the border is seen.
      at += wanted == end - at ? wanted : wanted - longest;
    }
  }
  ::close(memory);
  EXPECT_GT(heap_bytes, 0u) << "the heap was not scanned " << when;
  EXPECT_GT(scanned, heap_bytes);
}

// What local programs of the same user can read of a running process.
void expect_nothing_in_process(const PtyProgram& program, const std::string& when) {
  const fs::path proc = fs::path("/proc") / std::to_string(program.pid());
  for (const char* part : {"cmdline", "environ"}) {
    const std::string content = read_file(proc / part);
    EXPECT_FALSE(content.empty()) << "could not read " << (proc / part) << " " << when;
    expect_no_password(content, std::string(part) + " " + when);
  }
  // A crash must not leave the password behind in a core file either.
  const std::string limits = read_file(proc / "limits");
  const auto line = limits.find("Max core file size");
  ASSERT_NE(line, std::string::npos) << limits;
  std::istringstream fields(limits.substr(line + std::string_view("Max core file size").size()));
  std::string soft;
  std::string hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft + " " + hard, "0 0") << when;
  // AddressSanitizer keeps freed blocks in quarantine and terabytes of shadow
  // mappings: its build is no picture of the program's memory.
  if (!kAddressSanitizer) expect_no_password_in_memory(program.pid(), when);
}

// Opens `path` for reading without the privilege to trace other processes,
// which no program a user starts has: on a thread of its own, as capabilities
// belong to a thread. 0 when it could, else the error.
int open_without_trace_privilege(const fs::path& path) {
  int result = -1;
  std::thread reader([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct capabilities[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, capabilities) != 0) return;
    capabilities[CAP_TO_INDEX(CAP_SYS_PTRACE)].effective &= ~CAP_TO_MASK(CAP_SYS_PTRACE);
    if (::syscall(SYS_capset, &header, capabilities) != 0) return;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    result = fd >= 0 ? 0 : errno;
    if (fd >= 0) ::close(fd);
  });
  reader.join();
  return result;
}

// Orders whose invoices exercise the failure paths of a batch: a server error, an
// answer that is no PDF, a body cut short, an unusable invoice number, and an order
// whose invoice button cannot be read.
portal::Scenario scenario() {
  const Date today = local_today();
  const Date last_year = std::chrono::year{static_cast<int>(today.year()) - 1} / 6 / 15;
  portal::Scenario s;
  s.customers.push_back({std::string(kIdentifier), std::string(kPassword)});
  auto order = [](std::string number, Date date, std::vector<portal::InvoiceButton> buttons) {
    return portal::Order::make(std::move(number), date, std::move(buttons));
  };
  s.orders = {
      order("50", today, {portal::InvoiceButton::final_invoice("500-1"), portal::InvoiceButton::final_invoice("500-2")}),
      order("40", today, {portal::InvoiceButton::final_invoice("400-1"), portal::InvoiceButton::final_invoice("400-2")}),
      order("30", today, {portal::InvoiceButton::malformed("300-1")}),
      order("20", last_year, {portal::InvoiceButton::final_invoice("200-1")}),
  };
  s.pdfs["500-2"] = portal::Pdf::page(500, "text/html", "<p>Fehler</p>");
  s.pdfs["400-1"] = portal::Pdf::page(200, "text/html", "<p>kein PDF</p>");
  portal::Pdf cut = portal::Pdf::generated("400-2", 200'000);
  cut.cut_after_bytes = 50'000;
  s.pdfs["400-2"] = cut;
  portal::Pdf unnamed = portal::Pdf::for_invoice("200-1");
  unnamed.content_disposition = {"attachment"};
  s.pdfs["200-1"] = unnamed;
  return s;
}

class SecretLeaks : public ::testing::Test {
 protected:
  std::unique_ptr<PtyProgram> start() {
    auto program = PtyProgram::start(QVX_PROGRAM_PATH, home_.environment(), {.stderr_is_terminal = false});
    EXPECT_TRUE(program) << "could not start " << QVX_PROGRAM_PATH;
    return program;
  }
  // Keeps what the run showed, to be searched at the end.
  void keep_output(PtyProgram& program) {
    seen_ += program.terminal_output();
    seen_ += program.standard_error();
  }
  bool at_menu(PtyProgram& program) {
    return wait_until([&] { return program.screen_text().ends_with("type to filter"); });
  }
  // Chooses a menu entry, answers its questions, waits until `done` holds and
  // the menu is back.
  void choose(PtyProgram& program, std::string_view entry, const std::function<bool()>& done,
              std::string_view year = {}, bool confirm = false) {
    ASSERT_TRUE(choose_menu_entry(program, entry, year));
    if (confirm) {
      ASSERT_TRUE(wait_until([&] { return program.screen_text().find("(y/N)") != std::string::npos; }))
          << program.screen_text();
      program.send("y" + std::string(keys::kEnter));
    }
    ASSERT_TRUE(wait_until(done)) << entry << ":\n" << program.screen_text() << program.standard_error();
    ASSERT_TRUE(at_menu(program)) << program.screen_text();
  }
  // A predicate that holds once `text` shows up once more in `where`.
  static std::function<bool()> one_more(const std::function<std::string()>& where, std::string text) {
    const std::size_t before = occurrences(where(), text);
    return [=] { return occurrences(where(), text) > before; };
  }
  static std::size_t occurrences(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
    return count;
  }
  static std::string record(std::string_view password) {
    return "{\"identifier\":\"" + std::string(kIdentifier) + "\",\"password\":\"" + json_escaped(password) + "\"}";
  }

  TestHome home_;
  std::string seen_;
};

TEST_F(SecretLeaks, ThePasswordIsNowhereAfterEveryEntryFailureAndACrash) {
  portal::Portal* server = &home_.serve(scenario());

  // Typed details the portal rejects end the program.
  {
    auto program = start();
    ASSERT_TRUE(program);
    type_login_details(*program, kIdentifier, kWrongPassword);
    EXPECT_EQ(program->wait_for_exit(), 1) << program->screen_text();
    keep_output(*program);
  }
  // Saved details, but no portal to talk to.
  home_.keyring().store_raw(record(kWrongPassword));
  home_.stop_portal();
  {
    auto program = start();
    ASSERT_TRUE(program);
    EXPECT_EQ(program->wait_for_exit(), 1) << program->screen_text();
    keep_output(*program);
  }
  server = &home_.serve(scenario());

  // The saved details are rejected and replaced; then every menu entry.
  {
    auto program = start();
    ASSERT_TRUE(program);
    ASSERT_TRUE(program->wait_for_screen("Enter replacements?")) << program->screen_text();
    program->send(keys::kEnter);
    type_login_details(*program, kIdentifier, kPassword);
    ASSERT_TRUE(at_menu(*program)) << program->screen_text();
    expect_nothing_in_process(*program, "at the menu");

    auto screen = [&] { return program->terminal_output(); };
    auto errors = [&] { return program->standard_error(); };
    const std::string year = std::to_string(static_cast<int>(local_today().year()));
    const std::string last_year = std::to_string(static_cast<int>(local_today().year()) - 1);
    choose(*program, menu_entry::kDownloadNew, one_more(screen, "Downloaded: "));
    expect_nothing_in_process(*program, "after a batch");
    choose(*program, menu_entry::kDownloadYear, one_more(screen, "Downloaded: "), last_year);
    choose(*program, menu_entry::kRedownloadYear, one_more(screen, "Downloaded: "), year, /*confirm=*/true);
    choose(*program, menu_entry::kClearHistory, one_more(screen, "Download history cleared."), {},
           /*confirm=*/true);
    const std::size_t opened = home_.opened_folders().size();
    choose(*program, menu_entry::kOpenDownloadFolder, [&] { return home_.opened_folders().size() > opened; });
    home_.set_launcher_status(3);
    choose(*program, menu_entry::kOpenLogFolder, one_more(errors, "Could not open the application log folder."));
    // The session ends on the portal's side: discovery fails.
    server->expire_sessions();
    choose(*program, menu_entry::kDownloadNew, one_more(errors, "More details are available in"));
    expect_nothing_in_process(*program, "after the failures");
    ASSERT_TRUE(choose_menu_entry(*program, menu_entry::kExit));
    EXPECT_EQ(program->wait_for_exit(), 0);
    keep_output(*program);
  }
  ASSERT_EQ(home_.keyring().lookup_raw(), record(kPassword));

  // A crash while logged in: the program is allowed too little memory for what a
  // download command needs (the spinner's thread, an overview page as large as a
  // page may be), and the allocation that fails first ends it in the crash handler.
  // AddressSanitizer reserves terabytes of address space up front and dies on its
  // own when an allocation fails, so under it the limit cannot lead there.
  if (!kAddressSanitizer) {
    auto program = start();
    ASSERT_TRUE(program);
    ASSERT_TRUE(at_menu(*program)) << program->screen_text();
    const std::string status = read_file(fs::path("/proc") / std::to_string(program->pid()) / "status");
    const std::size_t at = status.find("VmSize:");
    ASSERT_NE(at, std::string::npos) << status;
    const rlim_t in_use = std::stoull(status.substr(at + 7)) * 1024;
    const rlimit tight{in_use + (8u << 20), in_use + (8u << 20)};
    ASSERT_EQ(prlimit(program->pid(), RLIMIT_AS, &tight, nullptr), 0);
    server->set_fault(portal::Fault::padded_body("/konto_tracking.htm", kMaxHtmlBodyBytes));
    ASSERT_TRUE(choose_menu_entry(*program, menu_entry::kDownloadNew));
    EXPECT_EQ(program->wait_for_signal_death(), SIGABRT) << program->screen_text();
    keep_output(*program);
    EXPECT_NE(seen_.find("The application stopped unexpectedly."), std::string::npos) << program->standard_error();
    server->clear_faults();
  }

  // Logging out ends the program.
  {
    auto program = start();
    ASSERT_TRUE(program);
    ASSERT_TRUE(at_menu(*program)) << program->screen_text();
    ASSERT_TRUE(choose_menu_entry(*program, menu_entry::kLogOut));
    EXPECT_EQ(program->wait_for_exit(), 0);
    keep_output(*program);
  }

  // The runs did reach what they were meant to.
  const std::string logs = read_files_in(home_.log_dir());
  for (std::string_view expected : {"invoice download failed", "vendor operation failed"}) {
    EXPECT_NE(logs.find(expected), std::string::npos) << "the log lacks " << expected;
  }
  if (!kAddressSanitizer) {
    EXPECT_NE(logs.find("application panicked at"), std::string::npos) << "the log lacks the crash";
  }

  expect_no_password(seen_, "the terminal output");
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(home_.root())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    expect_no_password(read_file(entry.path()), entry.path().string());
  }
  EXPECT_GT(files, 5u);
}

// Any program the user starts may not trace others, and so cannot read the
// running program's memory: the program is not dumpable.
TEST_F(SecretLeaks, AProgramWithoutTracePrivilegeCannotReadTheRunningProgramsMemory) {
  // The reader does read the memory of a process of the same standing that is dumpable.
  char name[] = "sleep";
  char seconds[] = "600";
  char* arguments[] = {name, seconds, nullptr};
  char* no_environment[] = {nullptr};
  const pid_t dumpable = ::fork();
  ASSERT_GE(dumpable, 0);
  if (dumpable == 0) {
    ::prctl(PR_CAPBSET_DROP, CAP_SYS_PTRACE, 0, 0, 0);
    ::execve("/bin/sleep", arguments, no_environment);
    ::_exit(127);
  }
  const fs::path its_proc = fs::path("/proc") / std::to_string(dumpable);
  const bool started = wait_until([&] { return read_file(its_proc / "comm") == "sleep\n"; });
  const int control = open_without_trace_privilege(its_proc / "mem");
  ::kill(dumpable, SIGKILL);
  ::waitpid(dumpable, nullptr, 0);
  ASSERT_TRUE(started);
  // A kernel that refuses such a reader even a dumpable process's memory (Yama's
  // ptrace_scope above 0) leaves nothing for this test to tell apart.
  if (control == EACCES || control == EPERM) {
    GTEST_SKIP() << "this kernel lets no reader without trace privilege read another process's memory: "
                 << std::strerror(control);
  }
  ASSERT_EQ(control, 0) << "the reader cannot open a dumpable process's memory: " << std::strerror(control);

  auto program = start_at_main_menu(home_, {.stderr_is_terminal = false, .without_trace_privilege = true});
  ASSERT_TRUE(program);
  EXPECT_EQ(open_without_trace_privilege(fs::path("/proc") / std::to_string(program->pid()) / "mem"), EACCES);
  program->send(keys::kEscape);
  EXPECT_EQ(program->wait_for_exit(), 0);
}

}  // namespace
}  // namespace quorvane_downloader::testing
