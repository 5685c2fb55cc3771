// Checks a call's outcome against a case of a table: success when `error` is
// null, else the error's text, exactly or (with `prefix`) its beginning.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace vorn::openrpc {

template <typename Outcome>
::testing::AssertionResult outcome_is(const Outcome& r, const char* error, bool prefix) {
  if (error == nullptr) {
    if (r) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "failed: " << r.error().message();
  }
  if (r) return ::testing::AssertionFailure() << "succeeded, expected: " << error;
  const std::string text = r.error().message();
  if (prefix ? text.starts_with(error) : text == error) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "error: " << text << "\nexpected" << (prefix ? " a start of: " : ": ") << error;
}

}  // namespace vorn::openrpc
