// The numbers of a job wait: the poll interval, the time-out and the
// time-out text.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "core/error.h"
#include "datasets/jobs.h"

namespace velto {
namespace {

// NaN and infinity are the inputs whose handling differs between the poll interval and the
// time-out.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A missing interval gives the default of 2.0 seconds. Anything below the 0.2 floor, including
// negatives and NaN, is raised to 0.2, and larger values pass through unchanged.
TEST(JobWait, PollIntervalHasAFloorAndADefault) {
  EXPECT_EQ(effective_poll_interval(std::nullopt), 2.0);
  EXPECT_EQ(effective_poll_interval(0.05), 0.2);
  EXPECT_EQ(effective_poll_interval(-1.0), 0.2);
  EXPECT_EQ(effective_poll_interval(kNaN), 0.2);
  EXPECT_EQ(effective_poll_interval(0.2), 0.2);
  EXPECT_EQ(effective_poll_interval(5.0), 5.0);
  // The largest double below 2**64 is still accepted.
  EXPECT_EQ(effective_poll_interval(18446744073709549568.0), 18446744073709549568.0);  // just below 2**64
}

TEST(JobWait, IntervalsTooLongToSleepAreRefused) {
  // 2**64 seconds or more, including infinity and 1e300, throws a ValueError.
  for (double interval : {kInf, 18446744073709551616.0, 1e300}) {
    try {
      effective_poll_interval(interval);
      FAIL() << interval;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::ValueError);
      // rfind with start 0 matches only at position 0, so this checks that the message begins with
      // the quoted prefix.
      EXPECT_EQ(e.message().rfind("poll_interval_secs must be below 2**64 seconds, got ", 0), 0u) << e.message();
    }
  }
}

// A NaN time-out takes the default, as a missing one does. Zero, negative values and infinity are
// kept as given.
TEST(JobWait, TimeOutDefaultsAlsoForNaN) {
  EXPECT_EQ(effective_timeout(std::nullopt, 600.0), 600.0);
  EXPECT_EQ(effective_timeout(kNaN, 3600.0), 3600.0);
  EXPECT_EQ(effective_timeout(0.0, 600.0), 0.0);
  EXPECT_EQ(effective_timeout(-2.0, 600.0), -2.0);
  EXPECT_EQ(effective_timeout(kInf, 600.0), kInf);
}

TEST(JobWait, TimeOutTextIsTheShortestFixedDecimal) {
  EXPECT_EQ(shortest_fixed_decimal(600.0), "600");
  EXPECT_EQ(shortest_fixed_decimal(3600.0), "3600");
  EXPECT_EQ(shortest_fixed_decimal(2.5), "2.5");
  EXPECT_EQ(shortest_fixed_decimal(0.0), "0");
  EXPECT_EQ(shortest_fixed_decimal(0.1), "0.1");
  // The text never uses an exponent and drops trailing zeros, so 1e-7 is written out with all its
  // zeros.
  EXPECT_EQ(shortest_fixed_decimal(1e-7), "0.0000001");
  EXPECT_EQ(shortest_fixed_decimal(1e21), "1000000000000000000000");
  EXPECT_EQ(shortest_fixed_decimal(-1.5), "-1.5");
}

}  // namespace
}  // namespace velto
