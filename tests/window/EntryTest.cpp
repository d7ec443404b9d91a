#include "app/Entry.h"
#include "base/Exception.h"
#include "mainform/Unit1.h"
#include "ui/Hooks.h"

#include <QApplication>
#include <QProcess>
#include <QStyle>
#include <gtest/gtest.h>

namespace {

int RunEntry(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return KadrelMain(static_cast<int>(args.size()), argv.data());
}

} // namespace

// Each case starts and ends the whole application, so they run one after another in order.
TEST(Entry, ArgumentsChangeNothingAndExitCodeIsZero) {
    bool shown = false;
    Qt::LayoutDirection direction = Qt::RightToLeft;
    QString style;
    ui::Hooks().mainFormShown = [&](QWidget* main) {
        shown = true;
        direction = main->layoutDirection();
        style = QApplication::style()->name();
        EXPECT_EQ(main, Form1);
        EXPECT_EQ(main->windowTitle(), "Kadrel 20220107");
        main->close();
    };
    const int code =
        RunEntry({"kadrel", "-reverse", "-style", "windows", "--platform", "xcb", "photo.jpg"});
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(shown);
    EXPECT_EQ(direction, Qt::LeftToRight);
    EXPECT_NE(style.toLower(), "windows");
    ui::Hooks() = {};
}

TEST(Entry, StartupErrorIsReportedAndExitCodeIsZero) {
    QStringList reported;
    ui::Hooks().showException = [&](const QString& m, const QString&) { reported << m; };
    ui::Hooks().formCreated = [](QWidget*) { throw base::Exception("cannot start"); };
    EXPECT_EQ(RunEntry({"kadrel"}), 0);
    ui::Hooks().formCreated = [](QWidget*) { throw 7; };
    EXPECT_EQ(RunEntry({"kadrel"}), 0);
    EXPECT_EQ(reported, QStringList({"cannot start", ""}));
    ui::Hooks() = {};
}

// Without a display the program says so in a line and fails with 1: Qt alone would abort
// and dump core (134), and 0 would report the failure as success.
TEST(Entry, NoDisplayIsAClearFailure) {
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(KADREL_PROGRAM), {"photo.jpg"});
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 1);
    EXPECT_EQ(QString::fromLocal8Bit(program.readAllStandardError()).trimmed(),
              "Kadrel needs a graphical display: neither DISPLAY nor WAYLAND_DISPLAY is set");
}

// Qt's own texts, its dialogs' buttons among them, follow the system's language.
TEST(Entry, QtTextsFollowTheSystemLanguage) {
    qputenv("LANG", "ja_JP.UTF-8");
    qputenv("LANGUAGE", "ja_JP");
    QString cancel, open;
    ui::Hooks().mainFormShown = [&](QWidget* main) {
        cancel = QCoreApplication::translate("QPlatformTheme", "Cancel");
        open = QCoreApplication::translate("QFileDialog", "&Open");
        main->close();
    };
    EXPECT_EQ(RunEntry({"kadrel"}), 0);
    ui::Hooks() = {};
    // As Debian's qt6-translations-l10n has them.
    EXPECT_EQ(cancel, "キャンセル");
    EXPECT_EQ(open, "開く(&O)");
}
