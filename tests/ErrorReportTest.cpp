/*
 * Checks that an exception thrown inside an event handler ends at the showException hook and
 * leaves the event loop usable. One test uses a bare widget and the other the real form.
 */
#include "Support.h"

#include "ui/Exception.h"

#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// A widget whose click handler throws what the test gives it.
class Thrower : public QWidget {
public:
    // May be empty, in which case a press is only counted.
    std::function<void()> onPress;
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent*) override {
        // Counted before the callback, so presses that throw are included.
        ++presses;
        if (onPress)
            onPress();
    }
};

} // namespace

TEST(ErrorReport, HandlerErrorShowsItsMessageAndTheLoopGoesOn) {
    QStringList shown;
    ui::Hooks().showException = [&](const QString& m) { shown << m; };
    Thrower w;
    w.resize(50, 50);
    w.show();
    w.onPress = [] { throw ui::Exception("読み込めません"); };
    QTest::mouseClick(&w, Qt::LeftButton);
    w.onPress = [] { throw 42; };
    QTest::mouseClick(&w, Qt::LeftButton);
    w.onPress = [] { throw std::runtime_error("not ours"); };
    QTest::mouseClick(&w, Qt::LeftButton);
    w.onPress = nullptr;
    QTest::mouseClick(&w, Qt::LeftButton);
    EXPECT_EQ(w.presses, 4);
    // Only a ui::Exception brings its text; other types are reported with an empty one.
    EXPECT_EQ(shown, QStringList({"読み込めません", "", ""}));
    // The hook refers to a local list, so it must not outlive this test.
    ui::Hooks() = {};
}

TEST(ErrorReport, FormStaysUsableAfterAnError) {
    FormFixture fx;
    TForm1& f = fx.form();
    // A button handler that throws, then the window takes the next event.
    QObject::connect(f.Button3, &QPushButton::clicked, [] { throw ui::Exception("boom"); });
    // No dialog answer is queued, so a save dialog opened by this click is cancelled.
    QTest::mouseClick(f.Button3, Qt::LeftButton);
    ASSERT_EQ(fx.errors, QStringList({"boom"}));
    QTest::mouseClick(f.CheckBox1, Qt::LeftButton);
    EXPECT_TRUE(f.CheckBox1->IsChecked());
}
