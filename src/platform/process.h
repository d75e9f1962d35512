#pragma once

// The process and the programs it starts: its environment, the user's entry
// in the system's user database, and a program run to its end.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>

namespace quorvane_downloader::platform {

// The value of the environment variable `name`, empty ones included; nothing
// when it is not set.
std::optional<std::string> environment_variable(const char* name);

// The home folder the user database gives for this process's user; nothing
// when the user has no entry there or the entry names no home.
std::expected<std::optional<std::filesystem::path>, std::error_code> home_directory_of_user();

// The same, read into a buffer of `buffer_size` bytes at first, which grows
// while the entry does not fit: the size the system suggests may be too small.
std::expected<std::optional<std::filesystem::path>, std::error_code> home_directory_of_user(std::size_t buffer_size);

// The file this process runs, by its real path (links resolved): where the
// program finds what is installed beside it.
std::expected<std::filesystem::path, std::error_code> program_file();

// Starts `program`, found on PATH as a shell would, with `arguments` after its
// own name and this process's environment, and waits for it to end. Its
// standard streams are /dev/null and it inherits no other descriptor: what it
// starts may outlive us and must not keep our connections or files open.
// Returns its exit status, or the negated number of the signal that ended it.
std::expected<int, std::error_code> run_program(const char* program, std::span<const std::string> arguments);

}  // namespace quorvane_downloader::platform
