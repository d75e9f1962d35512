#include "platform/stack_trace.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane_downloader::platform {

// Not static and never inlined: the trace must show it by the name the test
// binary exports, as the program exports its own.
[[gnu::noinline]] std::string trace_taken_in_a_named_function() {
  std::string trace = stack_trace();
  trace.push_back('\n');  // work after the call, so that it is no tail call
  return trace;
}

namespace {

TEST(StackTrace, NamesTheFunctionsOfTheProgramReadably) {
  const std::string trace = trace_taken_in_a_named_function();
  ASSERT_TRUE(trace.starts_with("    0: ")) << trace;
  EXPECT_NE(trace.find("\n    1: "), std::string::npos) << trace;
  // Innermost, unless a sanitizer's own backtrace stands before it.
  EXPECT_NE(trace.find("(quorvane_downloader::platform::stack_trace[abi:cxx11]()+0x"), std::string::npos) << trace;
  EXPECT_NE(trace.find("(quorvane_downloader::platform::trace_taken_in_a_named_function[abi:cxx11]()+0x"),
            std::string::npos)
      << trace;
}

TEST(StackTrace, AFrameIsMadeReadableOnlyWhereItHasACxxName) {
  const struct {
    const char* frame;
    const char* readable;
  } cases[] = {
      {"/usr/bin/qvx-invoice-downloader(_ZN19quorvane_downloader5panicESt17basic_string_viewIcSt11char_traitsIcEESt15source_location+0x4f) [0x55d0c1a2b3c4]",
       "/usr/bin/qvx-invoice-downloader(quorvane_downloader::panic(std::basic_string_view<char, std::char_traits<char> >, "
       "std::source_location)+0x4f) [0x55d0c1a2b3c4]"},
      {"/lib/x86_64-linux-gnu/libstdc++.so.6(_ZSt9terminatev+0xc) [0x7f3a2b1c0d0e]",
       "/lib/x86_64-linux-gnu/libstdc++.so.6(std::terminate()+0xc) [0x7f3a2b1c0d0e]"},
      // A C name, no name at all, no name or offset, and what is no mangled name: as they are.
      {"/lib/x86_64-linux-gnu/libc.so.6(abort+0xd3) [0x7f3a2b00a45c]", nullptr},
      {"/usr/bin/qvx-invoice-downloader(+0x1c2f0) [0x55d0c1a2b3c4]", nullptr},
      {"/usr/bin/qvx-invoice-downloader() [0x55d0c1a2b3c4]", nullptr},
      {"[0x7f3a2b00a45c]", nullptr},
      {"/usr/bin/qvx-invoice-downloader(_ZN3bad+0x1) [0x55d0c1a2b3c4]", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readable_frame(c.frame), c.readable != nullptr ? c.readable : c.frame);
  }
}

}  // namespace
}  // namespace quorvane_downloader::platform
