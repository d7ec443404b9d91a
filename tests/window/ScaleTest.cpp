// Pointer gestures on screens scaled by QT_SCALE_FACTOR (1, 1.25, 1.5, 2), delivered through
// the window as a platform plugin delivers them: Qt turns the device pixel into the window's
// logical units and hands the widget under it a rounded position, so that rounding is on the
// path under test. Expected values are the rules worked out here, apart from the program.
#include "Support.h"

#include "Gestures.h"
#include "selection/SelectionState.h"

#include <QApplication>
#include <QScreen>
#include <QWindow>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <random>

using sel::SelectionState;
using sel::WorkBitmap;

namespace {

double Factor(TForm1& f) {
    return f.windowHandle()->devicePixelRatio();
}

int32_t Trunc(double v) {
    return static_cast<int32_t>(v); // toward zero; every value here is well inside the range
}

// The selection as the rules make it: float fields, truncation toward zero, sums in double.
struct Model {
    float scaleX = 0, scaleY = 0;
    int32_t left = 0, top = 0, ax = 0, ay = 0;
    float right = 0, bottom = 0, lastX = 0, lastY = 0, width = 0, height = 0;

    Model(int w, int h) : scaleX(float(w / 720.0)), scaleY(float(h / 553.0)) {}

    void Normalise() {
        if (double(ax) > right) {
            left = Trunc(right);
            right = float(ax);
        }
        if (double(ay) > bottom) {
            top = Trunc(bottom);
            bottom = float(ay);
        }
        if (right > double(ax))
            left = ax;
        if (bottom > double(ay))
            top = ay;
    }
    void PressLeft(float x, float y) {
        left = ax = Trunc(double(scaleX) * Trunc(x));
        top = ay = Trunc(double(scaleY) * Trunc(y));
        right = float(left);
        bottom = float(top);
    }
    void MoveSelect(float x, float y) {
        right = float(double(x) * scaleX);
        bottom = float(double(y) * scaleY);
        Normalise();
    }
    void PressRight(float x, float y) {
        lastX = float(double(x) * scaleX);
        lastY = float(double(y) * scaleY);
        width = float(double(right) - left);
        height = float(double(bottom) - top);
    }
    void MoveMove(float x, float y) {
        const double cx = double(x) * scaleX, cy = double(y) * scaleY;
        const float dx = float(cx - lastX), dy = float(cy - lastY);
        lastX = float(cx);
        lastY = float(cy);
        left = ax = Trunc(double(left) + dx);
        top = ay = Trunc(double(top) + dy);
        right = float(double(left) + width);
        bottom = float(double(top) + height);
        Normalise();
    }
    void Release() {
        ax = left;
        ay = top;
    }
    QRect Crop() const {
        return {left, top, Trunc(double(right) - left), Trunc(double(bottom) - top)};
    }
};

// Where a device pixel of the window lies in the work view's units, from the layout's
// description: the container at (8, 72) grows with the window from 1015 x 569, and the view
// stands at (289, 8) in it.
QPointF ViewUnits(TForm1& f, QPointF device) {
    const double k = Factor(f);
    const double fx = (f.width() - 13) / 1015.0, fy = (f.height() - 77) / 569.0;
    return {(device.x() / k - 8) / fx - 289, (device.y() / k - 72) / fy - 8};
}

void ExpectState(const Model& m) {
    const auto& s = SelectionState;
    EXPECT_EQ(s.SelLeft.Value(), m.left);
    EXPECT_EQ(s.SelTop.Value(), m.top);
    EXPECT_EQ(s.SelRight.Value(), m.right);
    EXPECT_EQ(s.SelBottom.Value(), m.bottom);
    EXPECT_EQ(s.AnchorX.Value(), m.ax);
    EXPECT_EQ(s.AnchorY.Value(), m.ay);
}

} // namespace

// Part of the rules' own edge case: with ScaleX 1, a step of less than one pixel away from 0
// is dropped and one toward 0 moves the edge a whole pixel. One device pixel is 0.5 units at
// a factor of 2 (0.8 at 1.25, 0.67 at 1.5).
TEST(Scaled, SubUnitMoveStepsTruncateTowardZero) {
    struct Case {
        int32_t left;
        int direction; // device pixels per event
        int events;
        int32_t after;
    };
    const Case cases[] = {
        {110, +1, 12, 110}, // away from zero: every step dropped
        {308, -1, 8, 300},  // toward zero: a whole pixel each
        {-50, +1, 6, -44},
        {-50, -1, 6, -50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "left " << c.left << " step " << c.direction);
        FormFixture fx;
        TForm1& f = fx.form();
        ASSERT_GT(Factor(f), 1.0) << "run under QT_SCALE_FACTOR above 1";
        fx.Open(PatternImage(720, 553));
        ASSERT_EQ(SelectionState.ScaleX.Value(), 1.0f);
        SelectionState.SelLeft = c.left;
        SelectionState.SelRight = c.left + 40;
        SelectionState.SelBottom = 30;
        QPointF at = gestures::DevicePoint(*f.Image2, 360, 270).toPoint();
        gestures::WindowPress(*f.Image2, Qt::RightButton, at);
        for (int i = 0; i < c.events; ++i) {
            at.rx() += c.direction;
            gestures::WindowMove(*f.Image2, Qt::RightButton, at);
        }
        EXPECT_EQ(SelectionState.SelLeft.Value(), c.after);
        EXPECT_EQ(SelectionState.SelRight.Value(), float(c.after + 40));
        gestures::WindowRelease(*f.Image2, Qt::RightButton, at);
    }
}

// At 1.5 in the opening window, device x 502 and 650 are view x 37.67 and 136.33 (502 / 1.5 -
// 297, 650 / 1.5 - 297), device y 271 and 433 are view y 100.67 and 208.67. With ScaleX and
// ScaleY 2.0: the press gives left 2 * 37 = 74 and top 2 * 100 = 200; the move right
// 272.667 and bottom 417.333; the trim is 198 x 217 at (74, 200). Rounded positions would
// give left 76 and top 202.
TEST(Scaled, PressAndDragKeepTheFractionsAtOneAndAHalf) {
    FormFixture fx;
    TForm1& f = fx.form();
    ASSERT_EQ(Factor(f), 1.5) << "run under QT_SCALE_FACTOR=1.5";
    ASSERT_EQ(f.size(), QSize(1028, 646));
    fx.Open(PatternImage(1440, 1106));
    ASSERT_EQ(SelectionState.ScaleX.Value(), 2.0f);
    ASSERT_EQ(SelectionState.ScaleY.Value(), 2.0f);

    std::vector<QPointF> seen;
    auto forward = f.Image2->OnMouseDown;
    f.Image2->OnMouseDown = [&](ui::TMouseButton b, ui::TShiftState s, float x, float y) {
        seen.emplace_back(x, y);
        forward(b, s, x, y);
    };
    gestures::WindowPress(*f.Image2, Qt::LeftButton, {502, 271});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NEAR(seen[0].x(), 37.6667, 1e-3);
    EXPECT_NEAR(seen[0].y(), 100.6667, 1e-3);
    EXPECT_EQ(SelectionState.SelLeft.Value(), 74);
    EXPECT_EQ(SelectionState.SelTop.Value(), 200);

    gestures::WindowMove(*f.Image2, Qt::LeftButton, {650, 433});
    EXPECT_NEAR(SelectionState.SelRight.Value(), 272.667, 1e-3);
    EXPECT_NEAR(SelectionState.SelBottom.Value(), 417.333, 1e-3);
    gestures::WindowRelease(*f.Image2, Qt::LeftButton, {650, 433});
    const QImage trim = f.Image3->GetBitmap().Image();
    EXPECT_EQ(trim.size(), QSize(198, 217));
    EXPECT_TRUE(SamePixels(trim, WorkBitmap.Image().copy(74, 200, 198, 217)));
}

// A wheel turn reaches the handler through the window at a fractional position: two notches
// away from the user with step 3 push the right edge out by 6.
TEST(Scaled, WheelTurnThroughTheWindow) {
    FormFixture fx;
    TForm1& f = fx.form();
    fx.Open(PatternImage(720, 553));
    const QPointF a = gestures::DevicePoint(*f.Image2, 100, 100);
    const QPointF b = gestures::DevicePoint(*f.Image2, 300, 200);
    gestures::WindowPress(*f.Image2, Qt::LeftButton, a);
    gestures::WindowMove(*f.Image2, Qt::LeftButton, b);
    gestures::WindowRelease(*f.Image2, Qt::LeftButton, b);
    const float right = SelectionState.SelRight.Value();
    f.CheckBox1->SetChecked(true);
    f.CheckBox5->SetChecked(true);
    f.NumberBox1->SetText("3");
    gestures::WindowWheel(*f.Image2, 240, gestures::DevicePoint(*f.Image2, 400.4, 300.6));
    EXPECT_EQ(SelectionState.WheelStep.Value(), 6);
    EXPECT_EQ(SelectionState.SelRight.Value(), right + 6);
    // Over the original view it reaches no handler of the work view.
    gestures::WindowWheel(*f.Image2, 120, gestures::DevicePoint(*f.Image2, -100, 100));
    EXPECT_EQ(SelectionState.WheelStep.Value(), 6);
    EXPECT_EQ(SelectionState.SelRight.Value(), right + 6);
}

// Seeded rounds of gestures at random device pixels in windows of random sizes: a left drag
// with a few moves, a right drag with a few moves, each trim checked against the rules.
TEST(Scaled, SeededGestureRoundsTrimWhereTheRulesSay) {
    FormFixture fx;
    TForm1& f = fx.form();
    const double k = Factor(f);
    const QImage source = PatternImage(1500, 1000);
    fx.Open(source);
    Model m(1500, 1000); // one selection through every round, as in one session
    std::mt19937 rng(20261217);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int round = 0; round < 12; ++round) {
        // A window of any size the screen holds (logical units, as Qt keeps them).
        const QSize room = f.screen()->availableGeometry().size();
        f.resize(uniform(900, std::min(1600, room.width())),
                 uniform(560, std::min(1000, room.height())));
        QApplication::processEvents();
        SCOPED_TRACE(testing::Message() << "factor " << k << " round " << round << " window "
                                        << f.width() << "x" << f.height());
        const QRect view(gestures::DevicePoint(*f.Image2, 0, 0).toPoint() + QPoint(1, 1),
                         gestures::DevicePoint(*f.Image2, 720, 553).toPoint() - QPoint(2, 2));
        auto point = [&] {
            return QPointF(uniform(view.left(), view.right()), uniform(view.top(), view.bottom()));
        };
        for (Qt::MouseButton b : {Qt::LeftButton, Qt::RightButton}) {
            QPointF p = point();
            gestures::WindowPress(*f.Image2, b, p);
            const QPointF v = ViewUnits(f, p);
            if (b == Qt::LeftButton)
                m.PressLeft(float(v.x()), float(v.y()));
            else
                m.PressRight(float(v.x()), float(v.y()));
            for (int i = uniform(1, 3); i > 0; --i) {
                p = point();
                gestures::WindowMove(*f.Image2, b, p);
                const QPointF w = ViewUnits(f, p);
                if (b == Qt::LeftButton)
                    m.MoveSelect(float(w.x()), float(w.y()));
                else
                    m.MoveMove(float(w.x()), float(w.y()));
            }
            gestures::WindowRelease(*f.Image2, b, p);
            m.Release();
            ExpectState(m);
            const QRect crop = m.Crop();
            const QImage trim = f.Image3->GetBitmap().Image();
            // A trim of no area is an empty picture, whatever its other side.
            ASSERT_EQ(trim.size(), crop.isEmpty() ? QSize(0, 0) : crop.size());
            if (source.rect().contains(crop)) {
                EXPECT_TRUE(SamePixels(trim, source.copy(crop)));
            }
        }
    }
    EXPECT_TRUE(fx.errors.isEmpty());
}

// What the window shows of the work view is its screen copy pixel for pixel: a picture of
// one-pixel stripes as large as the view's device pixels keeps pure black and white,
// wherever the view's origin falls between device pixels.
TEST(Scaled, ScreenCopyIsDrawnPixelForPixel) {
    FormFixture fx;
    TForm1& f = fx.form();
    const double k = Factor(f);
    const QSize device(int(720 * k), int(553 * k));
    QImage stripes(device, QImage::Format_RGB32);
    for (int y = 0; y < device.height(); ++y)
        for (int x = 0; x < device.width(); ++x)
            stripes.setPixel(x, y, ((x + y) & 1) ? 0xFFFFFFFF : 0xFF000000);
    fx.Open(stripes);
    ASSERT_EQ(f.Image2->DeviceFitRect().size(), device);
    const QImage window = f.grab().toImage();
    ASSERT_EQ(window.devicePixelRatio(), k);
    const QRect inWindow(gestures::DevicePoint(*f.Image2, 0, 0).toPoint() + QPoint(2, 2),
                         device - QSize(4, 4));
    int grey = 0;
    for (int y = inWindow.top(); y <= inWindow.bottom(); ++y)
        for (int x = inWindow.left(); x <= inWindow.right(); ++x) {
            const int v = qGreen(window.pixel(x, y));
            grey += v != 0 && v != 255;
        }
    EXPECT_EQ(grey, 0) << "of " << inWindow.width() * inWindow.height() << " pixels at " << k;
}
