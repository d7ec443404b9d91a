/*
 * Pins the arithmetic rules of the number types I32 and F32: which assignments compile, how Trunc
 * narrows a double, and how mixed comparisons, sums and stores round. The static assertions act at
 * compile time, while a table of edge values drives Trunc. Several other tests use numbers near
 * 2^24, where float stops holding every integer.
 */
#include "selection/SelectionState.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <type_traits>

using sel::F32;
using sel::I32;
using sel::Trunc;

// A handler cannot store a wide or float value into an integer field without Trunc.
static_assert(!std::is_assignable_v<I32&, double>);
static_assert(!std::is_assignable_v<I32&, F32>);
static_assert(std::is_assignable_v<F32&, I32>);
static_assert(std::is_assignable_v<I32&, int32_t>);

struct TruncCase {
    double in;
    int32_t out;
};

// GoogleTest finds this by argument-dependent lookup and prints a failing case readably.
void PrintTo(const TruncCase& c, std::ostream* os) {
    *os << c.in << " -> " << c.out;
}

class TruncTest : public testing::TestWithParam<TruncCase> {};

TEST_P(TruncTest, TowardZeroAndSaturating) {
    EXPECT_EQ(Trunc(GetParam().in), GetParam().out) << GetParam().in;
}

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

// 2147483647.9 still truncates to the maximum, whereas 2147483648.0 is the first value that has to
// saturate. A bare cast of the out-of-range values or NaN would be undefined behaviour.
INSTANTIATE_TEST_SUITE_P(Rules, TruncTest,
                         testing::Values(TruncCase{-0.5, 0}, TruncCase{7.99, 7},
                                         TruncCase{-2.9, -2}, TruncCase{2.9, 2}, TruncCase{-0.0, 0},
                                         TruncCase{2147483647.9, kMax},
                                         TruncCase{2147483648.0, kMax}, TruncCase{1e300, kMax},
                                         TruncCase{-2147483648.9, kMin}, TruncCase{-3e9, kMin},
                                         TruncCase{std::numeric_limits<double>::infinity(), kMax},
                                         TruncCase{-std::numeric_limits<double>::infinity(), kMin},
                                         TruncCase{std::nan(""), 0}));

TEST(ArithRules, IntegerAndFloatFieldsCompareExactly) {
    // 2^24 + 1 has no float; a comparison in float would call them equal.
    const I32 left = 16777217;
    const F32 right = 16777216.0;
    EXPECT_TRUE(left > right);
    EXPECT_FALSE(left == right);
    // The cast turns 16777217 into 16777216, so the plain float comparison is false where the
    // wrapped one is true.
    EXPECT_NE(static_cast<float>(left.Value()) > right.Value(), left > right);
}

TEST(ArithRules, IntegerStoredIntoFloatRoundsToNearest) {
    F32 f;
    f = I32(16777217); // ties to even
    EXPECT_EQ(f.Value(), 16777216.0f);
    // Floats are 2 apart here: 16777219 lies midway between 16777218 and 16777220, and the latter
    // has the even significand.
    f = I32(16777219);
    EXPECT_EQ(f.Value(), 16777220.0f);
    f = I32(-7);
    EXPECT_EQ(f.Value(), -7.0f);
}

TEST(ArithRules, SumsAreTruncatedFromTheWideValue) {
    // In float, 16777215 + 0.75 rounds up to 2^24 before truncation.
    const I32 left = 16777215;
    const F32 delta = 0.75;
    EXPECT_EQ(Trunc(left + delta), 16777215);
    EXPECT_EQ(static_cast<int32_t>(static_cast<float>(left.Value()) + delta.Value()), 16777216);
}

TEST(ArithRules, FloatStoreSaturatesBeyondFloatRange) {
    F32 f;
    f = 1e300;
    EXPECT_EQ(f.Value(), std::numeric_limits<float>::max());
    f = -1e300;
    EXPECT_EQ(f.Value(), -std::numeric_limits<float>::max());
}

TEST(ArithRules, MappingScalesEachAxisOnItsOwn) {
    sel::SelectionStateT s{};
    EXPECT_EQ(sel::ViewToBitmapX(s, 512.7f), 0.0); // no image yet: every position maps to 0
    EXPECT_EQ(sel::ViewToBitmapY(s, 99.0f), 0.0);
    // Unequal scales expose swapped axes: X is halved, Y kept.
    s.ScaleX = 360.0 / 720;
    s.ScaleY = 553.0 / 553;
    EXPECT_EQ(sel::ViewToBitmapX(s, 100.5f), 50.25);
    EXPECT_EQ(sel::ViewToBitmapY(s, 10.5f), 10.5);
}
