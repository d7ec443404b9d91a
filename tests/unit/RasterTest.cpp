// The drawing layer: the screen copy's box scaling, a trim's own pixels, and the frame
// painted in pieces as it is painted whole.
#include "raster/Bitmap.h"
#include "raster/BoxScale.h"

#include <gtest/gtest.h>

#include <QPainter>
#include <QRegion>
#include <cmath>
#include <limits>
#include <random>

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

// Means of long cells whose sums fall on, just below and just above a half and a whole
// level: rounded half up, as `(2 sum + n) / 2n` gives in integers, opaque or with alpha.
TEST(BoxScale, MeansRoundAtEveryCount) {
    for (const int n : {2, 3, 4, 6, 7, 14, 255, 256, 4096, 4097, 65535, 65536}) {
        for (const QImage::Format f : {QImage::Format_RGB32, QImage::Format_ARGB32}) {
            for (const int level : {0, 100, 254}) {
                for (const int64_t extra : {int64_t{0}, int64_t{n / 2 - 1}, int64_t{n / 2},
                                            int64_t{n / 2 + 1}, int64_t{n - 1}}) {
                    if (extra < 0)
                        continue;
                    SCOPED_TRACE(testing::Message()
                                 << n << " pixels, level " << level << " + " << extra << "/" << n);
                    QImage cell(n, 1, f);
                    for (int x = 0; x < n; ++x) {
                        const int v = level + (x < extra ? 1 : 0);
                        cell.setPixel(x, 0, qRgba(v, 255 - v, v, 255));
                    }
                    const int64_t sum = int64_t{level} * n + extra, rest = int64_t{255} * n - sum;
                    const QRgb mean = ui::BoxScaler({n, 1}, {1, 1}).ScaleAll(cell).pixel(0, 0);
                    EXPECT_EQ(qRed(mean), (2 * sum + n) / (2 * n));
                    EXPECT_EQ(qGreen(mean), (2 * rest + n) / (2 * n));
                    EXPECT_EQ(qAlpha(mean), 255);
                }
            }
        }
    }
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

namespace {

QImage Noise(int w, int h, QImage::Format format, uint32_t seed) {
    QImage image(w, h, format);
    std::mt19937 rng(seed);
    const QRgb opaque = format == QImage::Format_RGB32 ? 0xFF000000u : 0;
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x)
            line[x] = opaque | static_cast<QRgb>(rng());
    }
    return image;
}

ui::RoundedFrame Frame(QRectF rect) {
    ui::RoundedFrame f;
    f.rect = rect;
    f.rx = f.ry = 20;
    f.width = 5;
    f.color = 0xFFFF0000;
    return f;
}

// Frames as a drag makes them: whole-pixel left and top, fractional right and bottom, some
// reaching past the picture, some too small for straight stretches.
const QRectF kFrames[] = {
    {QPointF(40, 30), QPointF(700.5, 411.25)},  {QPointF(-30, -12), QPointF(350.7, 260.2)},
    {QPointF(500, 380), QPointF(820.5, 530.9)}, {QPointF(100, 100), QPointF(130.5, 118.1)},
    {QPointF(3, 200), QPointF(797.3, 201.0)},   {QPointF(250, 5), QPointF(251.75, 590.5)},
};

} // namespace

// The work view paints its frame piece by piece where it changed; the pieces must add up to
// the stroke painted on the whole picture, to the bit.
TEST(FrameStroke, PaintedInPiecesEqualsPaintedWhole) {
    for (const QImage::Format format : {QImage::Format_RGB32, QImage::Format_ARGB32}) {
        const QImage clean = Noise(800, 600, format, 7);
        for (const QRectF& rect : kFrames) {
            const ui::RoundedFrame f = Frame(rect);
            QImage whole = clean;
            f.Paint(whole, whole.rect());
            QImage pieces = clean;
            std::mt19937 rng(11);
            for (int x = 0; x < 800;) {
                const int w = std::min(800 - x, 1 + int(rng() % 97));
                for (int y = 0; y < 600;) {
                    const int h = std::min(600 - y, 1 + int(rng() % 89));
                    f.Paint(pieces, QRect(x, y, w, h));
                    y += h;
                }
                x += w;
            }
            EXPECT_EQ(pieces, whole) << format << " " << rect.left() << "," << rect.top();
            // And nothing outside its bands changes.
            QRegion bands;
            for (const QRect& r : f.Bands(clean.rect()))
                bands += r;
            QImage outside = whole;
            QPainter p(&outside);
            p.setCompositionMode(QPainter::CompositionMode_Source);
            for (const QRect& r : bands)
                p.drawImage(r.topLeft(), clean.copy(r));
            p.end();
            EXPECT_EQ(outside, clean) << rect.left() << "," << rect.top();
        }
    }
}

// Long straight stretches are painted from a table of what the stroke does to each level
// (pieces as the view paints them: the bands as one region); the same to the bit.
TEST(FrameStroke, LongStretchesInPiecesEqualPaintedWhole) {
    for (const QImage::Format format : {QImage::Format_RGB32, QImage::Format_ARGB32}) {
        const QImage clean = Noise(300, 1500, format, 13);
        for (const QRectF& rect : {QRectF(QPointF(20, 10), QPointF(280.5, 1490.25)),
                                   QRectF(QPointF(3, -40), QPointF(296.7, 1320.6)),
                                   QRectF(QPointF(-2, 100), QPointF(151.3, 1700.0))}) {
            const ui::RoundedFrame f = Frame(rect);
            QImage whole = clean;
            f.Paint(whole, whole.rect());
            QRegion bands;
            for (const QRect& r : f.Bands(clean.rect()))
                bands += r;
            QImage pieces = clean;
            for (const QRect& r : bands)
                f.Paint(pieces, r);
            EXPECT_EQ(pieces, whole) << format << " " << rect.left() << "," << rect.top();
        }
    }
}

// Where two frames share the position of an edge, its straight stretch holds the same pixels
// whatever the other edges do: the view leaves them as they are from one drag step to the next.
TEST(FrameStroke, SharedStraightStretchesHoldTheSamePixels) {
    const QImage clean = Noise(900, 700, QImage::Format_ARGB32, 3);
    const struct {
        QRectF a, b;
        bool someSame;
    } cases[] = {
        {{QPointF(40, 30), QPointF(700.5, 411.25)}, {QPointF(40, 30), QPointF(733.1, 460.7)}, true},
        {{QPointF(40, 30), QPointF(700.5, 411.25)}, {QPointF(12, 30), QPointF(700.5, 500)}, true},
        {{QPointF(40, 30), QPointF(700.5, 411.25)},
         {QPointF(41, 31), QPointF(700.6, 411.2)},
         false},
        {{QPointF(40, 30), QPointF(90.5, 411.25)}, {QPointF(40, 30), QPointF(95.5, 420)}, false},
    };
    for (const auto& c : cases) {
        QImage a = clean, b = clean;
        Frame(c.a).Paint(a, a.rect());
        Frame(c.b).Paint(b, b.rect());
        const std::vector<QRect> same = Frame(c.b).SameAs(Frame(c.a));
        EXPECT_EQ(!same.empty(), c.someSame) << c.b.right();
        for (const QRect& r : same)
            EXPECT_EQ(a.copy(r), b.copy(r))
                << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
    }
}

// The screen copy under marks, made from sums of the clean picture and the marked pixels
// only, equals a full rescale of the marked picture: small cells and large, opaque and not,
// the same cache used across calls as the view does.
TEST(BoxScale, MarkedCellsMatchAFullRescale) {
    for (const QImage::Format format : {QImage::Format_RGB32, QImage::Format_ARGB32}) {
        for (const QSize target : {QSize(400, 300), QSize(97, 61)}) {
            const QImage clean = Noise(1200, 900, format, 5);
            const ui::BoxScaler scaler(clean.size(), target);
            const QImage cleanTarget = scaler.ScaleAll(clean);
            ui::BoxScaler::CellCache cache;
            std::mt19937 rng(9);
            for (int step = 0; step < 4; ++step) {
                QImage marked = clean;
                QRegion region;
                for (int k = 0; k < 3; ++k) {
                    const QRect r(int(rng() % 1100), int(rng() % 800), 1 + int(rng() % 300),
                                  1 + int(rng() % 12));
                    region += r.intersected(clean.rect());
                    region +=
                        r.transposed().translated(int(rng() % 300), 0).intersected(clean.rect());
                }
                QPainter p(&marked);
                p.setCompositionMode(QPainter::CompositionMode_Source);
                for (const QRect& r : region)
                    p.drawImage(r.topLeft(),
                                Noise(r.width(), r.height(), format, static_cast<uint32_t>(rng())));
                p.end();
                QImage got = cleanTarget;
                for (const QRect& r : region)
                    scaler.ScaleMarked(marked, clean, region, cleanTarget, cache, got,
                                       scaler.TargetRect(r));
                EXPECT_EQ(got, scaler.ScaleAll(marked))
                    << format << " " << target.width() << " step " << step;
            }
        }
    }
}
