/*
 * Checks that VL_TRY hands on a value or leaves the enclosing function with the error. The helpers
 * count calls and flag the end of the function, so a step evaluated twice or run after a failure
 * shows up in the numbers.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "domain/error.h"

namespace vl {
namespace {

Result<int> parse_number(const std::string& text, int& calls) {
  // Counted before the check, so a failed parse counts too: "x" and "40" give 1 call, "2" and ""
  // give 2.
  ++calls;
  // Signs and spaces are refused as well, and stoi never sees text without digits.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return fail(ErrorKind::InvalidData, "not a number: " + text);
  }
  return std::stoi(text);
}

// Two steps, each of which may fail; what follows a failed step never runs.
Result<int> sum_of(const std::string& a, const std::string& b, int& calls, bool& reached_end) {
  VL_TRY(const int x, parse_number(a, calls));
  VL_TRY(const int y, parse_number(b, calls));
  reached_end = true;
  return x + y;
}

TEST(Propagate, ValuePassesThroughAndErrorReturnsEarlyAfterOneEvaluation) {
  struct Case {
    const char* a;
    const char* b;
    bool ok;
    int calls;
    const char* message;
  };
  const Case cases[] = {
      {"2", "40", true, 2, ""},
      {"x", "40", false, 1, "not a number: x"},
      {"2", "", false, 2, "not a number: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + "+" + c.b);
    int calls = 0;
    bool reached_end = false;
    const Result<int> r = sum_of(c.a, c.b, calls, reached_end);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(reached_end, c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, 42);
    } else {
      EXPECT_EQ(r.error(), DomainError(ErrorKind::InvalidData, c.message));
    }
  }
}

// A move-only value is moved out, not copied; an error type that converts to the enclosing
// function's converts on return.
TEST(Propagate, MovesTheValueAndConvertsTheError) {
  // Unrelated to DomainError except for this conversion, which the early return has to apply.
  struct Gone {
    operator DomainError() const { return DomainError(ErrorKind::SourceReadError, "gone"); }
  };
  const auto make = [](bool ok) -> std::expected<std::unique_ptr<int>, Gone> {
    if (!ok) return std::unexpected(Gone{});
    return std::make_unique<int>(7);
  };
  const auto take = [&](bool ok) -> Result<int> {
    // unique_ptr cannot be copied, so this compiles only if the macro moves the value out.
    VL_TRY(std::unique_ptr<int> p, make(ok));
    return *p;
  };
  EXPECT_EQ(take(true), 7);
  EXPECT_EQ(take(false).error(), DomainError(ErrorKind::SourceReadError, "gone"));
}

}  // namespace
}  // namespace vl
