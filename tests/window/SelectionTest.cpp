#include "Support.h"

#include "raster/BoxScale.h"
#include "selection/Overlay.h"
#include "selection/SelectionState.h"

#include <QApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <gtest/gtest.h>

using sel::SelectionState;
using sel::WorkBitmap;

namespace {

// Returns the global by reference, so what a test writes here is what DrawSelection and the window
// read next.
sel::SelectionStateT& S() {
    return SelectionState;
}

// The limits accept full stroke colour but not a blend: red covering half of a white pixel leaves
// green and blue near 128, well over 60.
bool IsRed(QRgb p) {
    return qRed(p) > 200 && qGreen(p) < 60 && qBlue(p) < 60 && qAlpha(p) == 255;
}

// Clips the area to the image first, so pixel() is never called out of range. An empty
// intersection has right below left, and the loops then count 0.
int RedPixels(const QImage& img, const QRect& area) {
    int n = 0;
    const QRect r = area.intersected(img.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            n += IsRed(img.pixel(x, y));
    return n;
}

// Leaves the anchor alone. A following DrawSelection orders the edges around whatever anchor is
// set, so a test that needs these edges kept sets a matching anchor too.
void SetEdges(int32_t l, int32_t t, double r, double b) {
    S().SelLeft = l;
    S().SelTop = t;
    S().SelRight = r;
    S().SelBottom = b;
}

// Left and top are whole numbers while right and bottom are floats, compared exactly. Expected
// values therefore need an exact float form, such as 150.5.
void ExpectEdges(int32_t l, int32_t t, float r, float b) {
    EXPECT_EQ(S().SelLeft.Value(), l);
    EXPECT_EQ(S().SelTop.Value(), t);
    EXPECT_EQ(S().SelRight.Value(), r);
    EXPECT_EQ(S().SelBottom.Value(), b);
}

} // namespace

TEST(Overlay, NormalisesAroundTheAnchor) {
    FormFixture fx;
    fx.Open(PatternImage(720, 553));
    S().AnchorX = 100;
    S().AnchorY = 100;
    // Both values lie before the anchor at 100, so they become the near edges, truncated from 40.7
    // to 40 and from 30.2 to 30, and the anchor becomes the far edges.
    S().SelRight = 40.7;
    S().SelBottom = 30.2;
    DrawSelection();
    ExpectEdges(40, 30, 100.0f, 100.0f);

    // Now past the anchor: left and top return to 100, and the far edges keep their fraction.
    S().SelRight = 150.5;
    S().SelBottom = 160.0;
    DrawSelection();
    ExpectEdges(100, 100, 150.5f, 160.0f);

    // Exactly on the anchor: strict comparisons leave the near edge where it was.
    S().SelLeft = 40;
    S().SelRight = 100.0;
    DrawSelection();
    EXPECT_EQ(S().SelLeft.Value(), 40);

    // Twice in a row: same state, same picture.
    const auto before = S();
    // Held by value, so a redraw of the view's bitmap cannot change the picture compared against
    // below.
    const QImage shown = fx.form().Image2->GetBitmap().Image();
    DrawSelection();
    EXPECT_EQ(S().SelLeft.Value(), before.SelLeft.Value());
    EXPECT_EQ(S().SelRight.Value(), before.SelRight.Value());
    EXPECT_EQ(fx.form().Image2->GetBitmap().Image(), shown);
}

TEST(Overlay, FrameOnlyWhenLeftAndRightDiffer) {
    struct Case {
        int32_t left, top;
        float right, bottom;
        bool frame;
    };
    const Case cases[] = {
        {100, 100, 100.0f, 300.0f, false}, // equal edges, whatever the height
        {100, 100, 100.5f, 300.0f, true},  // a fraction apart: a frame, though the trim is empty
        {100, 200, 300.0f, 200.0f, true},  // flat but wide
        {0, 0, 0.0f, 0.0f, false},         // just after opening
    };
    FormFixture fx;
    fx.Open(PatternImage(720, 553));
    for (const Case& c : cases) {
        // With the anchor on the near corner and no far edge before it, DrawSelection leaves the
        // edges of the case as they are, and only the choice of drawing a frame is tested.
        S().AnchorX = c.left;
        S().AnchorY = c.top;
        SetEdges(c.left, c.top, c.right, c.bottom);
        DrawSelection();
        const QImage& shown = fx.form().Image2->GetBitmap().Image();
        // Counts over the whole picture, so the cases without a frame also rely on the pattern
        // having no pixel that IsRed accepts.
        EXPECT_EQ(RedPixels(shown, shown.rect()) > 0, c.frame) << c.left << " " << c.right;
        EXPECT_TRUE(ShowsLiteralRendering(fx.form()));
    }
}

TEST(Overlay, RedFrameOfFivePixelsWithRoundCorners) {
    FormFixture fx;
    QImage white(720, 553, QImage::Format_RGB32);
    white.fill(Qt::white);
    fx.Open(white);
    // Clears what the open left in the state but keeps WorkBitmap, so the white picture is still
    // what gets framed.
    S() = {};
    S().ScaleX = 1.0;
    S().ScaleY = 1.0;
    S().AnchorX = 100;
    S().AnchorY = 100;
    SetEdges(100, 100, 300.0, 250.0);
    DrawSelection();
    const QImage& img = fx.form().Image2->GetBitmap().Image();
    // Centred on the outline: full red on it, white well inside and outside.
    EXPECT_EQ(img.pixel(200, 100), 0xFFFF0000u);
    EXPECT_EQ(img.pixel(100, 175), 0xFFFF0000u);
    EXPECT_EQ(img.pixel(300, 175), 0xFFFF0000u);
    EXPECT_EQ(img.pixel(200, 250), 0xFFFF0000u);
    // The stroke reaches 2.5 pixels to each side of the edge at 100, so rows 96 and 104 lie
    // outside it.
    EXPECT_EQ(img.pixel(200, 104), 0xFFFFFFFFu);
    EXPECT_EQ(img.pixel(200, 96), 0xFFFFFFFFu);
    // 97.5 to 102.5: four rows wholly covered, the two outer ones half.
    EXPECT_EQ(RedPixels(img, {198, 98, 5, 4}), 20);
    // Row 102 spans 102 to 103 and the stroke ends at 102.5, so the pixel is a blend, neither
    // white nor full red.
    EXPECT_NE(img.pixel(200, 102), 0xFFFFFFFFu);
    EXPECT_NE(img.pixel(200, 102), 0xFFFF0000u);
    // The corner is cut by the arc, not square.
    EXPECT_EQ(img.pixel(100, 100), 0xFFFFFFFFu);
    EXPECT_EQ(img.pixel(101, 101), 0xFFFFFFFFu);
}

TEST(Overlay, EmptyImageBeforeOpeningIsHarmless) {
    FormFixture fx;
    QStringList warnings;
    // A Qt message handler is a plain function pointer, so the lambda cannot capture; it reaches
    // the local list through this static pointer.
    static QStringList* sink = nullptr;
    sink = &warnings;
    const auto old = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& m) { *sink << m; });
    fx.form().CheckBox1->SetChecked(true);
    fx.form().CheckBox5->SetChecked(true);
    fx.Wheel(120 * 5); // right edge past the left one, on the 0 x 0 image
    fx.Drag(Qt::LeftButton, 10, 10, 50, 50);
    // Put back before the checks, so that the handler no longer writes to a list that ends with
    // this test.
    qInstallMessageHandler(old);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join("\n").toStdString();
    EXPECT_TRUE(fx.errors.isEmpty());
    EXPECT_TRUE(fx.form().Image2->GetBitmap().IsEmpty());
    EXPECT_TRUE(fx.form().Image3->GetBitmap().IsEmpty());
}

TEST(Pointer, LeftPressTruncatesTwice) {
    FormFixture fx;
    fx.Open(PatternImage(1440, 1106)); // scale 2.0 on both axes
    ASSERT_EQ(S().ScaleX.Value(), 2.0f);
    // The view point is truncated before scaling: 100.7 becomes 100, times 2.0 is 200. Truncating
    // only the product would give 201. Likewise 50.2 becomes 50 and then 100.
    fx.Press(Qt::LeftButton, 100.7, 50.2);
    EXPECT_EQ(S().AnchorX.Value(), 200);
    EXPECT_EQ(S().AnchorY.Value(), 100);
    ExpectEdges(200, 100, 200.0f, 100.0f);
    EXPECT_EQ(S().DragMode.Value(), sel::ModeSelect);
    EXPECT_EQ(fx.form().Image2->cursor().shape(), Qt::PointingHandCursor);
    fx.Release(Qt::LeftButton, 100.7, 50.2);
    EXPECT_EQ(S().DragMode.Value(), sel::ModeIdle);
    EXPECT_EQ(fx.form().Image2->cursor().shape(), Qt::ArrowCursor);
}

TEST(Pointer, DragInEveryDirectionKeepsThePressPointAsCorner) {
    struct Case {
        double x, y;
        int32_t left, top;
        float right, bottom;
    };
    const Case cases[] = {
        {120, 80, 100, 80, 120.0f, 100.0f},   // right and up
        {80, 120, 80, 100, 100.0f, 120.0f},   // left and down
        {60, 70, 60, 70, 100.0f, 100.0f},     // up and to the left
        {130, 140, 100, 100, 130.0f, 140.0f}, // down and to the right
    };
    for (const Case& c : cases) {
        FormFixture fx;
        fx.Open(PatternImage(720, 553));
        fx.Press(Qt::LeftButton, 100, 100);
        fx.Move(Qt::LeftButton, c.x, c.y);
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        ExpectEdges(c.left, c.top, c.right, c.bottom);
        EXPECT_TRUE(ShowsLiteralRendering(fx.form()));
        fx.Release(Qt::LeftButton, c.x, c.y);
        // Release moves the anchor to the top left corner. In the first case it was pressed at
        // (100, 100) and ends at (100, 80).
        EXPECT_EQ(S().AnchorX.Value(), c.left);
        EXPECT_EQ(S().AnchorY.Value(), c.top);
        const QImage trim = fx.form().Image3->GetBitmap().Image();
        // The expected trim comes from WorkBitmap, which has no frame painted in, and its size is
        // the truncated far edge less the near one.
        EXPECT_EQ(trim, WorkBitmap.Image().copy(c.left, c.top, int(c.right) - c.left,
                                                int(c.bottom) - c.top));
    }
}

TEST(Pointer, RightDragMovesAndKeepsTheSize) {
    FormFixture fx;
    fx.Open(PatternImage(720, 553));
    fx.Drag(Qt::LeftButton, 100, 100, 200, 150);
    // The press records the size, 200 - 100 by 150 - 100, and the moves below carry it along
    // unchanged.
    fx.Press(Qt::RightButton, 300, 300);
    EXPECT_EQ(S().DragMode.Value(), sel::ModeMove);
    EXPECT_EQ(S().SelWidth.Value(), 100.0f);
    EXPECT_EQ(S().SelHeight.Value(), 50.0f);
    const std::pair<double, double> path[] = {{310, 305}, {290, 280}, {250.5, 301.25}};
    for (auto [x, y] : path) {
        // Each move counts from the previous point, not from the press. Vertically that is +5, -25
        // and +21.25, taking top from 100 to 105, 80 and 101.
        fx.Move(Qt::RightButton, x, y);
        EXPECT_EQ(S().SelRight - S().SelLeft, 100.0);
        EXPECT_EQ(S().SelBottom - S().SelTop, 50.0);
        EXPECT_EQ(S().AnchorX.Value(), S().SelLeft.Value());
        EXPECT_EQ(S().AnchorY.Value(), S().SelTop.Value());
        EXPECT_TRUE(ShowsLiteralRendering(fx.form()));
    }
    // 100 + 10 - 20 - 39.5, truncated step by step.
    EXPECT_EQ(S().SelLeft.Value(), 50);
    // Another button released at a distant point; the trim is still expected to have the size of
    // the selection.
    fx.Release(Qt::MiddleButton, 0, 0);
    EXPECT_EQ(fx.form().Image3->GetBitmap().Width(), 100);
    EXPECT_EQ(fx.form().Image3->GetBitmap().Height(), 50);
}

TEST(Pointer, HalfUnitMovesTruncateTowardZero) {
    struct Case {
        int32_t left;
        double step;
        int32_t after3;
    };
    const Case cases[] = {
        {50, +0.5, 50},                                   // away from zero: dropped
        {50, -0.5, 47},                                   // toward zero: a whole pixel each time
        {-50, -0.5, -50}, {-50, +0.5, -47}, {0, +0.5, 0}, // at zero both are dropped
        {0, -0.5, 0},
    };
    for (const Case& c : cases) {
        FormFixture fx;
        fx.Open(PatternImage(720, 553));
        SetEdges(c.left, 10, c.left + 20, 30);
        fx.Press(Qt::RightButton, 300, 300);
        double x = 300;
        // Left is stored whole after each move, so fractions never add up. From 50, a step of -0.5
        // gives 49.5, kept as 49, then 48 and 47; a step of +0.5 gives 50.5, kept as 50 each time.
        for (int i = 0; i < 3; ++i)
            fx.Move(Qt::RightButton, x += c.step, 300);
        EXPECT_EQ(S().SelLeft.Value(), c.after3) << c.left << " step " << c.step;
    }
}

TEST(Pointer, ClickWithoutMovementGivesNoFrameAndEmptyTrim) {
    FormFixture fx;
    fx.Open(PatternImage(720, 553));
    fx.Press(Qt::LeftButton, 100, 100);
    fx.Release(Qt::LeftButton, 100, 100);
    EXPECT_EQ(S().SelLeft, S().SelRight);
    const QImage& shown = fx.form().Image2->GetBitmap().Image();
    // Equality with WorkBitmap proves more than a red count would: not one pixel was painted.
    EXPECT_EQ(shown, WorkBitmap.Image());
    EXPECT_TRUE(fx.form().Image3->GetBitmap().IsEmpty());
}

TEST(Pointer, ReleaseTrimsExactPixelsAndLeavesOutsideTransparent) {
    FormFixture fx;
    const QImage source = PatternImage(300, 200); // alpha varies per pixel
    fx.Open(source);
    // A picture 300 wide would otherwise get a scale below 1; forcing 1.0 makes the gesture
    // coordinates below image pixels.
    S().ScaleX = 1.0;
    S().ScaleY = 1.0;
    fx.Press(Qt::LeftButton, 250, 150);
    fx.Move(Qt::LeftButton, 340, 230); // 40 x 30 of it lie outside the image
    fx.Release(Qt::LeftButton, 340, 230);
    const QImage trim = fx.form().Image3->GetBitmap().Image();
    // 340 - 250 by 230 - 150: the trim keeps the full selection size even where it runs off the
    // picture.
    ASSERT_EQ(trim.size(), QSize(90, 80));
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 90; ++x) {
            const bool inside = 250 + x < 300 && 150 + y < 200;
            // Source pixels must arrive with their alpha intact, and those past column 299 or row
            // 199 must be wholly transparent.
            const QRgb want = inside ? source.pixel(250 + x, 150 + y) : 0u;
            ASSERT_EQ(trim.pixel(x, y), want) << x << "," << y;
        }
}

TEST(Pointer, ReleaseWithoutPressStillTrims) {
    FormFixture fx;
    fx.Open(PatternImage(720, 553));
    // The trim takes whole pixels: 40 - 10 = 30 wide and 25 - 20 = 5 high, the fractions dropped.
    SetEdges(10, 20, 40.9, 25.5);
    fx.Release(Qt::LeftButton, 0, 0);
    EXPECT_EQ(fx.form().Image3->GetBitmap().Image(), WorkBitmap.Image().copy(10, 20, 30, 5));
    EXPECT_EQ(S().AnchorX.Value(), 10);
}

TEST(Pointer, DeepImagesAreTrimmedWithoutLosingDepth) {
    FormFixture fx;
    // Sixteen bits per channel, with values that differ in their low bits, so a detour through an
    // 8-bit format would show in the comparison.
    QImage deep(64, 48, QImage::Format_RGBA64);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            deep.setPixelColor(x, y,
                               QColor::fromRgba64(quint16(x * 1000 + 7), quint16(y * 1300 + 3),
                                                  quint16(x * y + 11), quint16(65535 - x)));
    fx.Open(deep);
    // Makes sure the depth survived saving and opening; otherwise the trim check would say nothing
    // about trimming.
    ASSERT_EQ(WorkBitmap.Image().format(), QImage::Format_RGBA64);
    SetEdges(5, 6, 25, 16);
    fx.Release(Qt::LeftButton, 0, 0);
    EXPECT_EQ(fx.form().Image3->GetBitmap().Image(), deep.copy(5, 6, 20, 10));
}

TEST(Wheel, StepFromWholeNotchesTimesTheField) {
    struct Case {
        int delta;
        const char* text;
        int32_t step;
    };
    // The delta is divided by 120 toward zero and then multiplied by the field: -119 gives 0, -240
    // with 3 gives -2 * 3 = -6, and -121 with 7 gives -7.
    const Case cases[] = {{60, "1", 0},      {-119, "1", 0}, {-240, "3", -6},
                          {360, "100", 300}, {120, "0", 0},  {-121, "7", -7}};
    FormFixture fx;
    fx.Open(PatternImage(720, 553));
    for (const Case& c : cases) {
        fx.form().NumberBox1->SetText(c.text);
        fx.Wheel(c.delta);
        EXPECT_EQ(S().WheelStep.Value(), c.step) << c.delta << " x " << c.text;
    }
    // Switched off: nothing else moves and neither view changes.
    EXPECT_EQ(S().SelRight.Value(), 0.0f);
    EXPECT_TRUE(fx.form().Image3->GetBitmap().IsEmpty());
    EXPECT_TRUE(fx.errors.isEmpty());
}

TEST(Wheel, MovesTheCheckedEdges) {
    struct Case {
        // A pointer to member, because each case builds a new form and the table exists before any
        // of them.
        ui::CheckBox* TForm1::*box;
        int delta;
        int32_t left;
        float right;
        int32_t anchorX;
    };
    // One notch times 10 moves an edge by 10, outward when positive. In the last case 300 - 250 =
    // 50 falls before the anchor at 100, so left becomes 50 and right 100, while the anchor stays
    // at 100. Moving the left edge takes the anchor with it.
    const Case cases[] = {
        {&TForm1::CheckBox2, 120, 90, 300.0f, 90},   // left edge out
        {&TForm1::CheckBox5, 120, 100, 310.0f, 100}, // right edge out
        {&TForm1::CheckBox2, -120, 110, 300.0f, 110},
        {&TForm1::CheckBox5, -120 * 25, 50, 100.0f, 100}, // right pushed past the left: swapped
    };
    for (const Case& c : cases) {
        FormFixture fx;
        TForm1& f = fx.form();
        fx.Open(PatternImage(720, 553));
        fx.Drag(Qt::LeftButton, 100, 100, 300, 200);
        f.CheckBox1->SetChecked(true);
        (f.*c.box)->SetChecked(true);
        f.NumberBox1->SetText("10");
        fx.Wheel(c.delta);
        EXPECT_EQ(S().SelLeft.Value(), c.left) << c.delta;
        EXPECT_EQ(S().SelRight.Value(), c.right) << c.delta;
        EXPECT_EQ(S().AnchorX.Value(), c.anchorX) << c.delta;
        EXPECT_EQ(S().SelTop.Value(), 100);
        EXPECT_EQ(S().SelBottom.Value(), 200.0f);
        EXPECT_TRUE(ShowsLiteralRendering(f));
    }
}

// The wheel's trim holds the photo's pixels and nothing else, as ImageMagick crops the same
// rectangle: the red frame stays on the work view.
TEST(Wheel, TrimsTheCleanPicture) {
    if (QStandardPaths::findExecutable("convert").isEmpty())
        KADREL_CANNOT_RUN("ImageMagick is not installed");
    FormFixture fx;
    TForm1& f = fx.form();
    const QImage photo = PatternImage(727, 651, QImage::Format_RGB32);
    const QString source = fx.TempPath("photo.png");
    ASSERT_TRUE(photo.save(source));
    fx.Open(photo, "photo.png");
    fx.Drag(Qt::LeftButton, 100, 100, 300, 200);
    f.CheckBox1->SetChecked(true);
    f.CheckBox5->SetChecked(true);
    f.NumberBox1->SetText(QStringLiteral("20"));
    for (int notch = 0; notch < 3; ++notch)
        fx.Wheel(120);
    const auto& s = sel::SelectionState;
    // The rectangle as the trim takes it: each far edge less the near one, toward zero.
    const QRect rect(s.SelLeft.Value(), s.SelTop.Value(),
                     int(double(s.SelRight.Value()) - s.SelLeft.Value()),
                     int(double(s.SelBottom.Value()) - s.SelTop.Value()));
    ASSERT_GT(rect.width(), 0);
    QProcess magick;
    magick.start(QStandardPaths::findExecutable("convert"), {source, "-crop",
                                                             QStringLiteral("%1x%2+%3+%4")
                                                                 .arg(rect.width())
                                                                 .arg(rect.height())
                                                                 .arg(rect.x())
                                                                 .arg(rect.y()),
                                                             "+repage", "png:-"});
    ASSERT_TRUE(magick.waitForFinished(60000));
    const QImage theirs = QImage::fromData(magick.readAllStandardOutput());
    EXPECT_TRUE(SamePixels(f.Image3->GetBitmap().Image(), theirs, QImage::Format_RGB32));
    // The frame is still drawn in the work view.
    EXPECT_TRUE(ShowsLiteralRendering(f));
}

TEST(Wheel, TextThatIsNoIntegerIsReportedAndChangesNothing) {
    FormFixture fx;
    TForm1& f = fx.form();
    fx.Open(PatternImage(720, 553));
    f.CheckBox1->SetChecked(true);
    f.CheckBox5->SetChecked(true);
    // Values no failed turn would produce, so a partial update before the error would be noticed.
    S().WheelStep = 4;
    S().SelRight = 50.0;
    for (const char* text : {"", "-", "1.5", "x"}) {
        f.NumberBox1->SetText(text);
        fx.Wheel(120);
    }
    // One report for each of the four texts, with no event swallowed or reported twice.
    EXPECT_EQ(fx.errors.size(), 4);
    EXPECT_EQ(fx.errors.first(), "'' is not a valid integer value");
    EXPECT_EQ(S().WheelStep.Value(), 4);
    EXPECT_EQ(S().SelRight.Value(), 50.0f);
    // The window takes the next event.
    f.NumberBox1->SetText("2");
    fx.Wheel(120);
    // 50 plus one notch times 2: the earlier failures left nothing behind.
    EXPECT_EQ(S().SelRight.Value(), 52.0f);
}

TEST(Wheel, GrowingPastTheLargestBitmapIsAClearError) {
    FormFixture fx;
    TForm1& f = fx.form();
    fx.Open(PatternImage(720, 553));
    fx.Drag(Qt::LeftButton, 10, 10, 20, 20);
    f.CheckBox1->SetChecked(true);
    f.CheckBox2->SetChecked(true);
    f.CheckBox5->SetChecked(true);
    // Each turn below is 1,000,000 notches times 100, or 100,000,000 pixels. Forty of them make
    // 4,000,000,000, beyond the 2,147,483,648 that a 32-bit left edge can go below zero.
    f.NumberBox1->SetText("100");
    // Far past any bitmap and past the 32-bit range: defined results, no crash.
    for (int i = 0; i < 40; ++i)
        fx.Wheel(120 * 1000000);
    // Stops the test here if nothing was reported, since first() needs a list that is not empty.
    ASSERT_FALSE(fx.errors.isEmpty());
    EXPECT_TRUE(fx.errors.first().startsWith("Bitmap size too big"))
        << fx.errors.first().toStdString();
    // The left edge carries the anchor down and ends on the lowest value instead of wrapping round
    // to a positive one.
    EXPECT_EQ(S().AnchorX.Value(), std::numeric_limits<int32_t>::min());
    EXPECT_TRUE(ShowsLiteralRendering(f));
}

TEST(Wheel, ChangingTheEnableBoxClearsTheDirections) {
    FormFixture fx;
    TForm1& f = fx.form();
    // The first click turns CheckBox1 on and the second turns it off. The four boxes are ticked
    // afresh each time, or the second pass would find them already clear.
    for (bool on : {true, false}) {
        for (ui::CheckBox* b : {f.CheckBox2, f.CheckBox3, f.CheckBox4, f.CheckBox5})
            b->SetChecked(true);
        QTest::mouseClick(f.CheckBox1, Qt::LeftButton);
        EXPECT_EQ(f.CheckBox1->IsChecked(), on);
        for (ui::CheckBox* b : {f.CheckBox2, f.CheckBox3, f.CheckBox4, f.CheckBox5})
            EXPECT_FALSE(b->IsChecked());
    }
}

TEST(Overlay, ScreenCopyIsDrawnAtDevicePixels) {
    FormFixture fx;
    fx.Open(PatternImage(1500, 1000));
    ui::ImageView* v = fx.form().Image2;
    const double dpr = v->devicePixelRatioF();
    // The expected ratio is known only when the variable sets it; otherwise the checks below use
    // whatever the screen reports.
    if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR")) {
        EXPECT_EQ(dpr, qEnvironmentVariable("QT_SCALE_FACTOR").toDouble());
    }
    const QImage& screen = v->ScreenImage();
    // As many pixels as the screen shows, not a logical-size copy blown up.
    EXPECT_EQ(screen.size(), v->DeviceFitRect().size());
    // Rounding to whole device pixels may cost up to one pixel, hence the tolerance.
    EXPECT_NEAR(screen.width(), v->FitRect().width() * dpr, 1.0);
    EXPECT_NEAR(screen.width(), 720 * dpr, 1.0);
}

TEST(Overlay, ViewEqualsLiteralRenderingThroughAWholeSession) {
    FormFixture fx;
    TForm1& f = fx.form();
    fx.Open(PatternImage(1500, 1000));
    f.CheckBox1->SetChecked(true);
    f.CheckBox3->SetChecked(true);
    f.CheckBox5->SetChecked(true);
    f.NumberBox1->SetText("7");
    // Run after each step, so that a remnant is pinned to the gesture that left it and not covered
    // by a later redraw.
    auto check = [&](const char* step) { EXPECT_TRUE(ShowsLiteralRendering(f)) << step; };
    fx.Press(Qt::LeftButton, 400, 300);
    check("press");
    // Grows the selection left and down from the press toward (50, 540), where the release
    // follows.
    for (double t = 0; t < 1; t += 0.1) {
        fx.Move(Qt::LeftButton, 400 - 350 * t, 300 + 240 * t);
        check("select");
    }
    fx.Release(Qt::LeftButton, 50, 540);
    fx.Press(Qt::RightButton, 100, 400);
    for (double t = 0; t < 1; t += 0.1) {
        fx.Move(Qt::RightButton, 100 + 500 * t, 400 - 390 * t);
        check("move");
    }
    fx.Release(Qt::RightButton, 600, 10);
    // Notches of 1, 2, -3, -40 and 80, times 7, move the checked edges by 7, 14, -21, -280 and
    // 560, enough for edges to cross and to leave the picture.
    for (int d : {120, 240, -360, -120 * 40, 120 * 80}) {
        fx.Wheel(d);
        check("wheel");
    }
    // Collapses the selection to a point, so the whole previous frame has to vanish from both the
    // bitmap and the screen copy.
    fx.Press(Qt::LeftButton, 700, 500);
    check("new press");
    // Resizing the window makes a new screen copy; it must match too.
    f.resize(1400, 900);
    // Delivers the resize before the next gesture, whose view coordinates depend on the new size.
    QApplication::processEvents();
    fx.Move(Qt::LeftButton, 10, 10);
    check("after resize");
    EXPECT_TRUE(fx.errors.isEmpty());
}
