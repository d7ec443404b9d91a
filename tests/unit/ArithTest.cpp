#include "raster/Bitmap.h"
#include "raster/BoxScale.h"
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

void PrintTo(const TruncCase& c, std::ostream* os) {
    *os << c.in << " -> " << c.out;
}

class TruncTest : public testing::TestWithParam<TruncCase> {};

TEST_P(TruncTest, TowardZeroAndSaturating) {
    EXPECT_EQ(Trunc(GetParam().in), GetParam().out) << GetParam().in;
}

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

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
    EXPECT_NE(static_cast<float>(left.Value()) > right.Value(), left > right);
}

TEST(ArithRules, IntegerStoredIntoFloatRoundsToNearest) {
    F32 f;
    f = I32(16777217); // ties to even
    EXPECT_EQ(f.Value(), 16777216.0f);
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
    s.ScaleX = 360.0 / 720;
    s.ScaleY = 553.0 / 553;
    EXPECT_EQ(sel::ViewToBitmapX(s, 100.5f), 50.25);
    EXPECT_EQ(sel::ViewToBitmapY(s, 10.5f), 10.5);
}

// The screen copy's averaging, worked by hand: 5 source columns over 2 target columns give
// cells [0, 2) and [2, 5); each target pixel is the rounded mean of its cell, weighted by
// alpha, stored premultiplied.
TEST(BoxScale, EachTargetPixelIsTheRoundedMeanOfItsCell) {
    QImage opaque(5, 1, QImage::Format_RGB32);
    const int reds[] = {10, 21, 100, 101, 103};
    for (int x = 0; x < 5; ++x)
        opaque.setPixel(x, 0, qRgb(reds[x], 255 - reds[x], 7));
    const QImage o = ui::BoxScaler({5, 1}, {2, 1}).ScaleAll(opaque);
    EXPECT_EQ(o.pixel(0, 0), qRgba(16, 240, 7, 255));  // (10 + 21) / 2 = 15.5 rounds up
    EXPECT_EQ(o.pixel(1, 0), qRgba(101, 154, 7, 255)); // 304 / 3 = 101.33

    // Alpha 255 red beside alpha 85 blue: alpha (255 + 85) / 2 = 170; red 255 * 255 / 2 and
    // blue 255 * 85 / 2 over 255, premultiplied: 127.5 and 42.5, rounded up.
    QImage straight(2, 2, QImage::Format_ARGB32);
    straight.fill(qRgba(255, 0, 0, 255));
    straight.setPixel(1, 0, qRgba(0, 0, 255, 85));
    straight.setPixel(1, 1, qRgba(0, 0, 255, 85));
    const QImage a = ui::BoxScaler({2, 2}, {1, 1}).ScaleAll(straight);
    EXPECT_EQ(a.pixel(0, 0), qRgba(128, 0, 43, 170));

    // A region recomputed alone equals the whole.
    QImage part(2, 1, QImage::Format_ARGB32_Premultiplied);
    part.fill(0);
    ui::BoxScaler({5, 1}, {2, 1}).Scale(opaque, part, QRect(1, 0, 1, 1));
    EXPECT_EQ(part.pixel(1, 0), o.pixel(1, 0));
    EXPECT_EQ(part.pixel(0, 0), 0u);
}

// A trim that takes its rows from the picture without copying them stays a copy in effect:
// writing to either side leaves the other as it was.
TEST(BitmapCopy, ATrimSharingRowsIsStillItsOwnCopy) {
    QImage pattern(40, 30, QImage::Format_RGB32);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            pattern.setPixel(x, y, qRgb(x * 6, y * 8, 77));
    ui::Bitmap picture(pattern);
    ui::Bitmap trim(20, 10);
    trim.CopyFromBitmap(picture, {5, 6, 25, 16}, 0, 0);
    EXPECT_EQ(trim.Image(), pattern.copy(5, 6, 20, 10));

    picture.EditImage().setPixel(5, 6, qRgb(1, 2, 3));
    EXPECT_EQ(trim.Image().pixel(0, 0), qRgb(30, 48, 77));
    trim.EditImage().setPixel(1, 0, qRgb(4, 5, 6));
    EXPECT_EQ(picture.Image().pixel(6, 6), qRgb(36, 48, 77));

    // Partly outside: transparent there, and the inside exact.
    ui::Bitmap edge(20, 10);
    edge.CopyFromBitmap(ui::Bitmap(pattern), {30, 25, 50, 35}, 0, 0);
    EXPECT_EQ(edge.Image().pixel(0, 0), qRgba(180, 200, 77, 255));
    EXPECT_EQ(edge.Image().pixel(9, 4), qRgba(234, 232, 77, 255));
    EXPECT_EQ(qAlpha(edge.Image().pixel(10, 0)), 0);
    EXPECT_EQ(qAlpha(edge.Image().pixel(0, 5)), 0);
}
