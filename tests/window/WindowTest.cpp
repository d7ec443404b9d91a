#include "Support.h"

#include "selection/SelectionState.h"

#include <QApplication>
#include <QBackingStore>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

using ui::Anchor;

namespace {

struct ControlCase {
    const char* name;
    QRect geometry;
    ui::Anchors anchors;
    QString text;
};

QWidget* Find(TForm1& f, const QString& name) {
    const std::map<QString, QWidget*> all = {
        {"GroupBox1", f.GroupBox1},   {"CheckBox1", f.CheckBox1},
        {"CheckBox2", f.CheckBox2},   {"CheckBox3", f.CheckBox3},
        {"CheckBox4", f.CheckBox4},   {"CheckBox5", f.CheckBox5},
        {"NumberBox1", f.NumberBox1}, {"Button1", f.Button1},
        {"Button3", f.Button3},       {"ScaledLayout1", f.ScaledLayout1},
        {"Image1", f.Image1},         {"Image2", f.Image2},
        {"Image3", f.Image3},         {"Label8", f.Label8},
        {"Label9", f.Label9},         {"Label10", f.Label10},
        {"Label11", f.Label11}};
    return all.at(name);
}

QString TextOf(QWidget* w) {
    if (auto* b = qobject_cast<QAbstractButton*>(w))
        return b->text();
    if (auto* l = qobject_cast<QLabel*>(w))
        return l->text();
    if (auto* g = qobject_cast<QGroupBox*>(w))
        return g->title();
    return {};
}

const ui::Anchors TL = ui::DefaultAnchors;

// Positions relative to the parent in the window's design units.
const ControlCase kControls[] = {
    {"GroupBox1", {828, 0, 193, 65}, ui::Anchors(Anchor::Top) | Anchor::Right, "拡大"},
    {"CheckBox1", {16, 16, 49, 19}, TL, "有効"},
    {"CheckBox2", {88, 24, 41, 19}, TL, "左"},
    {"CheckBox3", {120, 8, 41, 19}, TL, "上"},
    {"CheckBox4", {120, 40, 33, 19}, TL, "下"},
    {"CheckBox5", {160, 24, 41, 19}, TL, "右"},
    {"NumberBox1", {16, 40, 41, 22}, TL, ""},
    {"Button1", {16, 8, 80, 22}, TL, "開く"},
    {"Button3", {120, 8, 80, 22}, TL, "保存"},
    {"ScaledLayout1",
     {8, 72, 1015, 569},
     ui::Anchors(Anchor::Left) | Anchor::Top | Anchor::Right | Anchor::Bottom,
     ""},
    {"Image1", {8, 32, 273, 193}, TL, ""},
    {"Image2", {289, 8, 720, 553}, ui::Anchors(Anchor::Top) | Anchor::Right | Anchor::Bottom, ""},
    {"Label9", {16, 9, 120, 17}, TL, "Original"},
    {"Label8", {24, 257, 120, 17}, TL, "Triming"},
    {"Label10", {256, 8, 489, 17}, TL, "Label10"},
    {"Label11", {256, 32, 120, 17}, TL, "Label11"},
};

} // namespace

TEST(MainWindow, ControlsAsDescribed) {
    FormFixture fx;
    TForm1& f = fx.form();
    EXPECT_EQ(f.windowTitle(), "Kadrel 20220107");
    EXPECT_EQ(f.size(), QSize(1028, 646));
    for (const ControlCase& c : kControls) {
        SCOPED_TRACE(c.name);
        QWidget* w = Find(f, c.name);
        EXPECT_EQ(w->geometry(), c.geometry);
        EXPECT_EQ(ui::AnchorsOf(w), c.anchors);
        EXPECT_EQ(TextOf(w), c.text);
        EXPECT_TRUE(w->isVisible());
    }
    for (ui::CheckBox* c : {f.CheckBox1, f.CheckBox2, f.CheckBox3, f.CheckBox4, f.CheckBox5})
        EXPECT_FALSE(c->IsChecked());
    EXPECT_EQ(f.NumberBox1->minimum(), 0);
    EXPECT_EQ(f.NumberBox1->maximum(), 100);
    EXPECT_EQ(f.NumberBox1->Text(), "1");
    EXPECT_EQ(f.NumberBox1->findChild<QLineEdit*>()->cursor().shape(), Qt::IBeamCursor);
}

// Where the screen has room, the window opens at its design size; where it has less (1600 x
// 1000 at scale 2 leaves 800 x 500), it opens inside the available area, every control on
// the screen, the layout scaled to fit.
TEST(MainWindow, OpensAtItsSizeOrFittedToTheScreen) {
    FormFixture fx;
    TForm1& f = fx.form();
    const QRect room = f.screen()->availableGeometry();
    const QSize design(1028, 646);
    if (room.width() >= 1200 && room.height() >= 800) {
        EXPECT_EQ(f.size(), design);
        return;
    }
    ASSERT_LT(room.width(), design.width()) << "the small screen has less room";
    EXPECT_TRUE(room.contains(f.frameGeometry()))
        << "frame inside " << room.width() << "x" << room.height();
    EXPECT_LT(f.width(), design.width());
    for (QWidget* w :
         std::initializer_list<QWidget*>{f.GroupBox1, f.Image1, f.Image2, f.Button1, f.Button3}) {
        const QRect on(w->mapTo(&f, QPoint(0, 0)), w->size());
        EXPECT_TRUE(f.rect().contains(on)) << w->objectName().toStdString();
    }
}

TEST(MainWindow, ParentsAndResultViewOutsideItsOwner) {
    FormFixture fx;
    TForm1& f = fx.form();
    for (QWidget* w : std::vector<QWidget*>{f.CheckBox1, f.CheckBox2, f.CheckBox3, f.CheckBox4,
                                            f.CheckBox5, f.NumberBox1})
        EXPECT_EQ(w->parentWidget(), f.GroupBox1);
    for (QWidget* w : std::vector<QWidget*>{f.GroupBox1, f.Button1, f.Button3, f.ScaledLayout1,
                                            f.Label10, f.Label11})
        EXPECT_EQ(w->parentWidget(), &f);
    EXPECT_EQ(f.ScaledLayout1->OwnerOf(f.Image3), f.Image1);
    EXPECT_EQ(f.ScaledLayout1->OwnerOf(f.Image2), f.ScaledLayout1);
    // 0, 248 from the original view, wholly below it and still on screen.
    EXPECT_EQ(f.Image3->geometry(), QRect(8, 280, 273, 257));
    EXPECT_TRUE(f.Image3->isVisible());
    EXPECT_FALSE(f.Image1->geometry().intersects(f.Image3->geometry()));
    EXPECT_EQ(f.Image2->Width(), 720.0f);
    EXPECT_EQ(f.Image2->Height(), 553.0f);
}

TEST(MainWindow, ResizeGrowsContainerMovesGroupAndScalesViews) {
    FormFixture fx;
    TForm1& f = fx.form();
    f.resize(1028 + 203, 646 + 114);
    QApplication::processEvents();
    EXPECT_EQ(f.ScaledLayout1->geometry(), QRect(8, 72, 1015 + 203, 569 + 114));
    EXPECT_EQ(f.GroupBox1->geometry(), QRect(828 + 203, 0, 193, 65));
    EXPECT_EQ(f.Button1->geometry(), QRect(16, 8, 80, 22));
    EXPECT_EQ(f.Label10->geometry(), QRect(256, 8, 489, 17));
    // 1.2 across and 1.2 down: every child grows by its own axis factor.
    EXPECT_EQ(f.Image2->geometry(), QRect(347, 10, 864, 663));
    EXPECT_EQ(f.Image1->geometry(), QRect(10, 38, 327, 232));
    // The logical size does not change.
    EXPECT_EQ(f.Image2->Width(), 720.0f);
    EXPECT_EQ(f.Image2->Height(), 553.0f);
}

// The container (at 8, 72 in the window, 13 narrower and 77 lower than it) scales its
// children from 1015 x 569, each axis by its own factor; the work view's design origin is
// (289, 8). A press at window pixel (wx, wy) must reach the handler as
//   x = (wx - 8) / ((W - 13) / 1015) - 289,   y = (wy - 72) / ((H - 77) / 569) - 8
// at every window size, whatever whole pixels the view's widget was rounded to.
TEST(MainWindow, PointerPositionsFollowTheContainersExactTransform) {
    FormFixture fx;
    TForm1& f = fx.form();
    std::vector<QPointF> seen;
    auto forward = f.Image2->OnMouseDown;
    f.Image2->OnMouseDown = [&](ui::TMouseButton b, ui::TShiftState s, float x, float y) {
        seen.emplace_back(x, y);
        forward(b, s, x, y);
    };
    const QSize sizes[] = {{1028, 646}, {1280, 800}, {1500, 900}};
    const QPoint presses[] = {{918, 463}, {300, 90}, {1000, 600}, {640, 333}};
    for (const QSize& size : sizes) {
        f.resize(size);
        QApplication::processEvents();
        const QPoint origin = f.Image2->mapTo(&f, QPoint(0, 0));
        for (const QPoint& w : presses) {
            SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height() << " at "
                                            << w.x() << "," << w.y());
            seen.clear();
            QTest::mousePress(f.Image2, Qt::LeftButton, {}, w - origin);
            QTest::mouseRelease(f.Image2, Qt::LeftButton, {}, w - origin);
            ASSERT_EQ(seen.size(), 1u);
            const double kx = (size.width() - 13) / 1015.0, ky = (size.height() - 77) / 569.0;
            EXPECT_NEAR(seen[0].x(), (w.x() - 8) / kx - 289, 1e-4);
            EXPECT_NEAR(seen[0].y(), (w.y() - 72) / ky - 8, 1e-4);
        }
    }

    // The user's case: 1280 x 800, an image of scale 2.0, a press at (918, 463) is view x
    // 440.0055, so the left edge is 2 * 440 = 880 (not 878).
    f.resize(1280, 800);
    QApplication::processEvents();
    fx.Open(PatternImage(1440, 1106), "scale2.png");
    const QPoint origin = f.Image2->mapTo(&f, QPoint(0, 0));
    QTest::mousePress(f.Image2, Qt::LeftButton, {}, QPoint(918, 463) - origin);
    EXPECT_EQ(sel::SelectionState.SelLeft.Value(), 880);
    QTest::mouseRelease(f.Image2, Qt::LeftButton, {}, QPoint(918, 463) - origin);
}

TEST(MainWindow, TabOrderAndFocus) {
    FormFixture fx;
    TForm1& f = fx.form();
    const std::vector<QWidget*> order = {f.CheckBox1, f.CheckBox2,  f.CheckBox3, f.CheckBox4,
                                         f.CheckBox5, f.NumberBox1, f.Button1,   f.Button3};
    for (size_t i = 0; i + 1 < order.size(); ++i) {
        // The number field hands focus on from its inner line edit.
        QWidget* next = order[i]->nextInFocusChain();
        while (next->focusPolicy() == Qt::NoFocus || next->parentWidget() == order[i])
            next = next->nextInFocusChain();
        EXPECT_EQ(next, order[i + 1]) << i;
    }
    for (QWidget* w : std::vector<QWidget*>{f.Label8, f.Label9, f.Label10, f.Label11, f.Image1,
                                            f.Image2, f.Image3})
        EXPECT_EQ(w->focusPolicy(), Qt::NoFocus);
}

// The step field shows its whole value, up to 100, at its design size (and, in the dpr2
// run, on a screen of device pixel ratio 2); the arrow keys still step it.
TEST(MainWindow, NumberFieldShowsItsWholeValue) {
    FormFixture fx;
    TForm1& f = fx.form();
    ASSERT_EQ(f.NumberBox1->size(), QSize(41, 22));
    QLineEdit* edit = f.NumberBox1->findChild<QLineEdit*>();
    ASSERT_NE(edit, nullptr);
    for (const char* text : {"0", "7", "42", "100"}) {
        f.NumberBox1->SetText(text);
        // A line edit keeps 2 pixels either side of its text inside its contents.
        const int room = edit->contentsRect().width() - edit->textMargins().left() -
                         edit->textMargins().right() - 4;
        EXPECT_LE(edit->fontMetrics().horizontalAdvance(text), room) << text;
    }
    f.NumberBox1->SetText("99");
    f.NumberBox1->setFocus();
    QTest::keyClick(f.NumberBox1, Qt::Key_Up);
    EXPECT_EQ(f.NumberBox1->Text(), "100");
    QTest::keyClick(f.NumberBox1, Qt::Key_Up); // the top of the range
    EXPECT_EQ(f.NumberBox1->Text(), "100");
}

// After each move the window shows, painted only where the move changed anything, what a
// full repaint of the work view shows: the frame in the screen copy, and on a large picture
// the outline drawn over it, before and after, as it grows, shrinks and turns over.
TEST(Overlay, EachMoveRepaintsAllThatItChanges) {
    for (const int factor : {4, 1}) {
        SCOPED_TRACE(factor);
        FormFixture fx;
        TForm1& f = fx.form();
        fx.Open(PatternImage(720 * factor, 553 * factor, QImage::Format_RGB32));
        fx.Press(Qt::LeftButton, 100, 100);
        const QPointF path[] = {{400, 300}, {420, 303}, {380, 280}, {60, 50},
                                {600, 500}, {602, 501}, {110, 105}, {100, 100}};
        for (const QPointF& to : path) {
            SCOPED_TRACE(testing::Message() << to.x() << ", " << to.y());
            fx.Move(Qt::LeftButton, to.x(), to.y());
            QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
            const double dpr = f.Image2->devicePixelRatioF();
            const QPoint at = f.Image2->mapTo(&f, QPoint(0, 0)) * dpr;
            // The window's own pixels as last painted: on this platform its backing store is
            // an image (of widget units: so this runs on a screen of ratio 1 only).
            const auto* store = dynamic_cast<const QImage*>(f.backingStore()->paintDevice());
            ASSERT_NE(store, nullptr);
            const QImage window = store->convertToFormat(QImage::Format_RGB32);
            const QImage full = f.Image2->grab().toImage().convertToFormat(QImage::Format_RGB32);
            EXPECT_TRUE(SamePixels(window.copy(QRect(at, full.size())), full));
        }
    }
}
