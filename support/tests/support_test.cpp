/*
 * Checks escape_control against a table of inputs and checks that SharedLibrary opens a library,
 * binds symbols and reports a missing library as an error value.
 */
#include <gtest/gtest.h>

#include "vorn/support/shared_library.hpp"
#include "vorn/support/text.hpp"

namespace {

using vorn::support::escape_control;
using vorn::support::SharedLibrary;

TEST(EscapeControl, KeepsTextOnOneLineAndAwayFromTheTerminal) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "Connection refused", "Connection refused"},
      {"utf-8 kept", "startup failed \u2014 state 'x' \u00e9", "startup failed \u2014 state 'x' \u00e9"},
      {"line feed", "a\nb", "a\\nb"},
      {"carriage return and tab", "a\r\tb", "a\\r\\tb"},
      {"escape sequence", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"nul and del", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"C1 CSI",
       "a\xc2\x9b"
       "2J",
       "a\\u009b2J"},
      {"invalid utf-8 kept", "\xff\xc2", "\xff\xc2"},
      {"backslash kept", "a\\b", "a\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control(c.in), c.out) << c.name;
}

TEST(SharedLibrary, OpensBySonameAndFindsFunctions) {
  // libc.so.6 is present on any glibc system, so opening it should succeed.
  auto lib = SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(lib) << lib.error();
  int (*abs_fn)(int) = nullptr;
  EXPECT_TRUE(lib->bind(abs_fn, "abs"));
  ASSERT_NE(abs_fn, nullptr);
  EXPECT_EQ(abs_fn(-3), 3);
  // A failed bind also resets the pointer that was previously bound.
  EXPECT_FALSE(lib->bind(abs_fn, "no_such_function_here"));
  EXPECT_EQ(abs_fn, nullptr);
}

TEST(SharedLibrary, MissingLibraryIsAnErrorValue) {
  auto lib = SharedLibrary::open("libvorn-no-such-library.so.9");
  ASSERT_FALSE(lib);
  // The error must name the soname, whether it comes from dlerror or from the fallback.
  EXPECT_NE(lib.error().find("libvorn-no-such-library.so.9"), std::string::npos) << lib.error();
}

}  // namespace
