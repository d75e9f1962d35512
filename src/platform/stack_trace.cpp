/*
 * Turns the current call stack into numbered text: stack_trace collects the return addresses, asks
 * the C library for their names and passes these through readable_frame, which demangles the C++
 * part, or prints the raw addresses where no names could be had.
 */
#include "platform/stack_trace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace quorvane_downloader::platform {

namespace {

constexpr int kMaxFrames = 128;

}  // namespace

std::string readable_frame(const char* symbol) {
  std::string frame(symbol);
  const std::size_t open = frame.find('(');
  const std::size_t plus = frame.find('+', open == std::string::npos ? 0 : open);
  // An empty name, as in "prog(+0x1f) [0x4011]", puts the plus right behind the parenthesis and
  // leaves nothing to demangle.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return frame;
  const std::string mangled = frame.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || !demangled) return frame;
  return frame.substr(0, open + 1) + demangled.get() + frame.substr(plus);
}

std::string stack_trace() {
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  std::string trace;
  // One block holds the array and its strings, so a single free releases both.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count), &std::free);
  for (int i = 0; i < count; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "  %3d: ", i);
    trace += number;
    if (symbols) {
      trace += readable_frame(symbols.get()[i]);
    } else {
      char address[32];
      std::snprintf(address, sizeof address, "%p", frames[i]);
      trace += address;
    }
    trace += '\n';
  }
  return trace;
}

}  // namespace quorvane_downloader::platform
