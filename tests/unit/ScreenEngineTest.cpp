// The views' screen engine on its own, with no widget: its picture and screen copy against
// the literal rendering (a fresh copy of the clean picture with the frame drawn on it, then
// scaled whole), whatever it kept or skipped on the way.
#include "Fixtures.h"
#include "MatrixConversion.h"

#include "pixels/PhotoData.h"
#include "raster/BoxScale.h"
#include "ui/ScreenEngine.h"

#include <QColorSpace>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace {

using ui::Bitmap;
using ui::ScreenEngine;

// A frame as the program draws one: opaque red, 5 wide, corners of radius 20.
void DrawFrame(ui::Canvas& canvas, const ui::TRectF& r) {
    canvas.Stroke.Color = 0xFFFF0000;
    canvas.Stroke.Thickness = 5.0f;
    canvas.DrawRect(r, 20.0f, 20.0f, 1.0f, ui::TCornerType::Round);
}

std::function<void(ui::Canvas&)> Frame(std::optional<ui::TRectF> r) {
    if (!r)
        return {};
    return [r](ui::Canvas& canvas) { DrawFrame(canvas, *r); };
}

Bitmap Literal(const Bitmap& clean, std::optional<ui::TRectF> r) {
    Bitmap copy;
    copy.Assign(clean);
    if (r) {
        ui::Canvas canvas(copy);
        canvas.BeginScene();
        DrawFrame(canvas, *r);
        canvas.EndScene();
    }
    return copy;
}

QImage LiteralScreen(const Bitmap& picture, QSize target) {
    return ui::BoxScaler(QSize(picture.Width(), picture.Height()), target)
        .ScaleAll(picture.Image());
}

// An engine in a view of `size` widget units at device pixel ratio 1, noting what it asks
// to repaint.
struct Engine {
    explicit Engine(QSize size) {
        e.GetViewport = [size] { return ScreenEngine::Viewport{size, 1.0}; };
        e.OnRepaint = [this](const QRect& r) { repainted.push_back(r); };
    }
    ScreenEngine e;
    std::vector<QRect> repainted;
};

Bitmap Picture(int w, int h, bool inverted = false) {
    QImage image = PatternImage(w, h, QImage::Format_RGB32);
    if (inverted)
        image.invertPixels();
    return Bitmap(image);
}

bool WaitUntilRefined(ScreenEngine& e) {
    QElapsedTimer t;
    t.start();
    while (e.IsRefining() && t.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return !e.IsRefining();
}

} // namespace

// Frames drawn, moved, overlapping, reaching past the edges and taken away: the picture is
// each time the clean one with just that frame, and the screen copy that picture scaled
// whole.
TEST(ScreenEngine, MarksComeAndGoExactly) {
    const Bitmap clean = Picture(400, 300);
    const QSize view(200, 150);
    Engine en(view);
    const std::optional<ui::TRectF> frames[] = {
        ui::TRectF{40, 30, 200, 180},      ui::TRectF{60, 50, 220, 200}, // moved a little
        ui::TRectF{-30, 250, 450, 340},                                  // past three edges
        ui::TRectF{100, 100, 100.5f, 160}, std::nullopt,
        ui::TRectF{10, 10, 390, 290},
    };
    for (const auto& f : frames) {
        SCOPED_TRACE(f ? QString("%1,%2 %3,%4")
                             .arg(f->Left)
                             .arg(f->Top)
                             .arg(f->Right)
                             .arg(f->Bottom)
                             .toStdString()
                       : std::string("none"));
        en.e.ShowMarked(clean, Frame(f));
        const Bitmap literal = Literal(clean, f);
        EXPECT_TRUE(SamePixels(en.e.GetBitmap().Image(), literal.Image()));
        EXPECT_TRUE(SamePixels(en.e.ScreenImage(), LiteralScreen(literal, view)));
    }
    // The clean picture itself untouched by all of it.
    EXPECT_TRUE(SamePixels(clean.Image(), Picture(400, 300).Image()));
}

// A frame moved: only the view over the old and the new frame is asked to repaint, and no
// screen pixel elsewhere changes.
TEST(ScreenEngine, OnlyTheChangedCellsAreRescaled) {
    const Bitmap clean = Picture(800, 600);
    const QSize view(400, 300); // two bitmap pixels a screen pixel
    Engine en(view);
    const ui::TRectF a{100, 100, 300, 260}, b{120, 110, 330, 270};
    en.e.ShowMarked(clean, Frame(a));
    const QImage before = en.e.ScreenImage().copy();
    en.repainted.clear();
    en.e.ShowMarked(clean, Frame(b));
    const QImage after = en.e.ScreenImage();

    // Each frame's box in view units, padded by its stroke and a cell's rounding.
    QRegion allowed;
    for (const ui::TRectF& r : {a, b})
        allowed += QRect(QPoint(int(r.Left / 2) - 6, int(r.Top / 2) - 6),
                         QPoint(int(r.Right / 2) + 6, int(r.Bottom / 2) + 6));
    ASSERT_FALSE(en.repainted.empty());
    for (const QRect& r : en.repainted) {
        EXPECT_FALSE(r.isEmpty()) << "the whole view";
        EXPECT_TRUE((QRegion(r) - allowed).isEmpty())
            << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
    }
    QRegion repainted;
    for (const QRect& r : en.repainted)
        repainted += r;
    int changedOutside = 0;
    for (int y = 0; y < after.height(); ++y)
        for (int x = 0; x < after.width(); ++x)
            if (before.pixel(x, y) != after.pixel(x, y) && !repainted.contains(QPoint(x, y)))
                ++changedOutside;
    EXPECT_EQ(changedOutside, 0);
    EXPECT_TRUE(SamePixels(after, LiteralScreen(Literal(clean, b), view)));
}

// A large picture is refined beside; a new picture abandons that refining, and only the new
// picture's exact screen copy ever arrives.
TEST(ScreenEngine, ANewPictureAbandonsTheRefining) {
    const Bitmap first = Picture(3000, 2100), second = Picture(3000, 2100, true);
    const QSize view(300, 210);
    Engine en(view);
    en.e.SetQuickFirstLook();
    en.e.SetBitmap(first);
    en.e.ShownScreen();
    ASSERT_TRUE(en.e.IsRefining()) << "a picture of 6.3 MP is refined beside";
    en.e.SetBitmap(second);
    EXPECT_FALSE(en.e.IsRefining());
    en.e.ShownScreen();
    ASSERT_TRUE(WaitUntilRefined(en.e));
    const QImage exact = LiteralScreen(second, view);
    EXPECT_TRUE(SamePixels(en.e.ShownScreen(), exact));
    // Nothing of the first picture's refining comes late.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    EXPECT_TRUE(SamePixels(en.e.ScreenImage(), exact));
}

// What stood in for a large picture as it came (a preview, or all of its rows) is shown
// while the picture's exact screen copy is made beside, marks drawn meanwhile included; then
// the exact copy, with the marks as they are by then.
TEST(ScreenEngine, AStandInIsShownUntilTheExactCopyWithTheMarksOfTheTime) {
    const Bitmap clean = Picture(3000, 2100);
    const QSize view(300, 210);
    const ui::TRectF a{400, 300, 2000, 1800}, b{800, 600, 2400, 1500};
    for (const bool rows : {false, true}) {
        SCOPED_TRACE(rows ? "all the rows" : "a preview");
        Engine en(view);
        const Bitmap standIn = rows ? clean : Picture(300, 210, true);
        if (rows)
            en.e.ShowRows(standIn, standIn.Height());
        else
            en.e.ShowPreview(standIn);
        const QImage standInScreen = en.e.ShownScreen().copy();
        ASSERT_FALSE(en.e.IsRefining());

        en.e.ShowMarked(clean, Frame(a));
        const QImage first = en.e.ShownScreen().copy();
        ASSERT_TRUE(en.e.IsRefining()) << "the exact copy is made beside";
        const QImage exactA = LiteralScreen(Literal(clean, a), view);
        // The frame's cells are exact at once; elsewhere the stand-in shows.
        const QRect frameCells = ui::BoxScaler(QSize(3000, 2100), view)
                                     .TargetRect(QRect(400, 300, 1600, 5)); // its top edge
        EXPECT_EQ(first.pixel(frameCells.center()), exactA.pixel(frameCells.center()));
        EXPECT_EQ(first.pixel(10, 10), standInScreen.pixel(10, 10));
        if (!rows) {
            EXPECT_NE(first.pixel(10, 10), exactA.pixel(10, 10)) << "the preview is inverted";
        }

        en.e.ShowMarked(clean, Frame(b)); // the frame moves before the exact copy is there
        ASSERT_TRUE(WaitUntilRefined(en.e));
        EXPECT_TRUE(SamePixels(en.e.ShownScreen(), LiteralScreen(Literal(clean, b), view)));
    }
}

// Shown again while its exact copy was still being made (an open that fails puts back what
// was shown before it): the exact copy is made anew, not the stand-in kept.
TEST(ScreenEngine, RestoredBeforeItsExactCopyIsMadeAnew) {
    const Bitmap clean = Picture(3000, 2100), other = Picture(300, 210);
    const QSize view(300, 210);
    const ui::TRectF a{400, 300, 2000, 1800};
    Engine en(view);
    en.e.ShowPreview(Picture(300, 210, true));
    en.e.ShownScreen();
    en.e.ShowMarked(clean, Frame(a));
    en.e.ShownScreen();
    ASSERT_TRUE(en.e.IsRefining());
    const ScreenEngine::State saved = en.e.Save();
    en.e.SetBitmap(other);
    en.e.ShownScreen();
    en.e.Restore(saved);
    en.e.ShownScreen();
    ASSERT_TRUE(WaitUntilRefined(en.e));
    EXPECT_TRUE(SamePixels(en.e.ShownScreen(), LiteralScreen(Literal(clean, a), view)));
}

// A preview of another shape stands in for nothing: the exact copy is made at once. So does
// one whose picture came after another picture was shown.
TEST(ScreenEngine, AStandInOfAnotherShapeOrTimeIsNotShown) {
    const Bitmap clean = Picture(3000, 2100);
    const QSize view(300, 210);
    const QImage exact = LiteralScreen(clean, view);
    {
        Engine en(view);
        en.e.ShowPreview(Picture(300, 150, true));
        en.e.ShownScreen();
        en.e.SetBitmap(clean);
        EXPECT_TRUE(SamePixels(en.e.ShownScreen(), exact));
        EXPECT_FALSE(en.e.IsRefining());
    }
    {
        Engine en(view);
        en.e.ShowPreview(Picture(300, 210, true));
        en.e.ShownScreen();
        en.e.SetBitmap(Picture(200, 140));
        en.e.ShownScreen();
        en.e.SetBitmap(clean);
        EXPECT_TRUE(SamePixels(en.e.ShownScreen(), exact));
    }
}

// What was shown, saved and put back after another picture: the same picture and screen
// copy, and the marks go on from there exactly.
TEST(ScreenEngine, SaveAndRestoreRoundTrip) {
    const Bitmap clean = Picture(400, 300), other = Picture(300, 400, true);
    const QSize view(200, 150);
    Engine en(view);
    const ui::TRectF a{40, 30, 200, 180}, b{80, 60, 300, 250};
    en.e.ShowMarked(clean, Frame(a));
    const QImage screen = en.e.ScreenImage().copy();
    const ScreenEngine::State saved = en.e.Save();

    en.e.ShowMarked(other, Frame(ui::TRectF{10, 10, 100, 100}));
    en.e.ScreenImage();
    en.e.Restore(saved);
    EXPECT_TRUE(SamePixels(en.e.GetBitmap().Image(), Literal(clean, a).Image()));
    EXPECT_TRUE(SamePixels(en.e.ScreenImage(), screen));

    en.e.ShowMarked(clean, Frame(b));
    const Bitmap literal = Literal(clean, b);
    EXPECT_TRUE(SamePixels(en.e.GetBitmap().Image(), literal.Image()));
    EXPECT_TRUE(SamePixels(en.e.ScreenImage(), LiteralScreen(literal, view)));
}

// The largest difference of any channel between two images of one size.
int WorstLevels(const QImage& a, const QImage& b, int skipColumn = -100) {
    int worst = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            if (std::abs(x - skipColumn) <= 2)
                continue;
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                              std::abs(qBlue(p) - qBlue(q))});
        }
    return worst;
}

// A piece cut from a large picture is first shown from the screen pixels of the view that
// shows the picture, at once and close to its exact copy, which follows; nothing of that
// view is needed once it has gone. On a tagged picture both are the same pixels as Little
// CMS converts them for the screen. A piece that view does not show whole is shown as
// before.
TEST(ScreenEngine, APieceIsFirstShownFromTheViewItWasCutFrom) {
    const QByteArray adobe = QColorSpace(QColorSpace::AdobeRgb).iccProfile();
    QImage plainFirst;
    for (const bool tagged : {false, true}) {
        SCOPED_TRACE(tagged ? "Adobe RGB" : "untagged");
        // Smooth, so that any likeness is near the exact copy, with one sharp edge.
        QImage image(4000, 3000, QImage::Format_RGB32);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                image.setPixel(x, y,
                               x < 2222 ? qRgb(x * 255 / 4000, y * 255 / 3000, 60) : 0xFFFFFFFF);
        if (tagged)
            imageio::SetScreenConversionBytes(image, MatrixConversion(adobe));
        const Bitmap picture(image);
        const QRect rect(400, 300, 3200, 2400); // 7.7 MP
        Bitmap piece(rect.width(), rect.height());
        piece.CopyFromBitmap(picture,
                             {rect.left(), rect.top(), rect.right() + 1, rect.bottom() + 1}, 0, 0);
        const QSize view(300, 225);

        auto work = std::make_unique<Engine>(QSize(400, 300));
        work->e.SetBitmap(picture);
        work->e.ScreenImage();
        ScreenEngine::Likeness likeness = work->e.LikenessOf(picture, rect);
        ASSERT_FALSE(likeness.screen.isNull());
        EXPECT_EQ(likeness.displayed.isNull(), !tagged) << "converted as shown";
        EXPECT_TRUE(work->e.LikenessOf(Picture(4000, 3000), rect).screen.isNull())
            << "another picture";
        EXPECT_TRUE(work->e.LikenessOf(picture, rect.translated(500, 0)).screen.isNull())
            << "not all inside";
        work.reset();

        Engine en(view);
        en.e.SetQuickFirstLook();
        en.e.SetBitmap(piece, std::move(likeness));
        const QImage first = en.e.ShownScreen().copy();
        ASSERT_TRUE(en.e.IsRefining()) << "the exact copy is made beside";
        ASSERT_TRUE(WaitUntilRefined(en.e));
        const QImage exact = en.e.ShownScreen().copy(); // as the screen shows it
        const QImage literal = LiteralScreen(piece, view);
        ASSERT_EQ(first.size(), literal.size());
        if (!tagged) {
            plainFirst = first;
            EXPECT_TRUE(SamePixels(exact, literal));
            // Off by a screen pixel or so: within a few levels on the gradient, and only near
            // the edge (screen column 170.8) more.
            EXPECT_LE(WorstLevels(first, exact, (2222 - rect.left()) * view.width() / rect.width()),
                      3);
        } else {
            EXPECT_LE(WorstLevels(first, LittleCmsToSrgb(plainFirst, adobe)), 1);
            EXPECT_LE(WorstLevels(exact, LittleCmsToSrgb(literal, adobe)), 1);
        }
    }
}
