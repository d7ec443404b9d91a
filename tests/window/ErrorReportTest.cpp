/*
 * Checks that an exception leaving an event handler is reported through the hook and that later
 * events still arrive. The first test sends custom events straight to an object that throws on
 * demand; the second drives the real form, where an unreadable number fails the wheel handler and
 * a corrected one then works. The hooks are shared state, so the first test clears what it
 * installed.
 */
#include "Support.h"

#include "base/Exception.h"
#include "selection/SelectionState.h"

#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// An object whose event handler throws what the test gives it; a custom event, so nothing
// of Qt's input handling lies between the dispatch and the throw.
class Thrower : public QObject {
public:
    std::function<void()> onEvent;
    int events = 0;

    bool event(QEvent* e) override {
        if (e->type() != QEvent::User)
            return QObject::event(e);
        // Counted before the callback runs, so an event that throws still counts: three throws and
        // one quiet event make 4.
        ++events;
        if (onEvent)
            onEvent();
        return true;
    }
};

void Send(Thrower& t) {
    QEvent e(QEvent::User);
    QApplication::sendEvent(&t, &e);
}

} // namespace

TEST(ErrorReport, EscapedErrorShowsItsMessageAndTheLoopGoesOn) {
    QStringList shown;
    ui::Hooks().showException = [&](const QString& m, const QString&) { shown << m; };
    Thrower t;
    t.onEvent = [] { throw base::Exception("読み込めません"); };
    Send(t);
    t.onEvent = [] { throw 42; };
    Send(t);
    t.onEvent = [] { throw std::runtime_error("not ours"); };
    Send(t);
    t.onEvent = nullptr;
    Send(t);
    EXPECT_EQ(t.events, 4);
    // Only base::Exception brings its text along; the int and the std::runtime_error are each
    // reported with an empty message.
    EXPECT_EQ(shown, QStringList({"読み込めません", "", ""}));
    ui::Hooks() = {};
}

TEST(ErrorReport, HandlerErrorIsReportedAndTheWindowTakesTheNextEvent) {
    FormFixture fx;
    TForm1& f = fx.form();
    f.CheckBox1->SetChecked(true);
    f.CheckBox5->SetChecked(true);
    f.NumberBox1->SetText("abc");
    fx.Wheel(120);
    ASSERT_EQ(fx.errors, QStringList({"'abc' is not a valid integer value"}));
    QTest::mouseClick(f.CheckBox2, Qt::LeftButton);
    EXPECT_TRUE(f.CheckBox2->IsChecked());
    f.NumberBox1->SetText("3");
    fx.Wheel(120);
    EXPECT_EQ(fx.errors.size(), 1);
    EXPECT_EQ(sel::SelectionState.WheelStep.Value(), 3);
}
