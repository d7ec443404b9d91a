/*
 * Starts the program's windows under Qt and turns an exception that escapes an event handler into
 * a message. Initialize has to come before Run, which builds the forms, shows the first and stays
 * in the event loop. Hooks, where set, replace the message box and hear of each form made and of
 * the main one shown.
 */
#include "Application.h"

#include "Hooks.h"
#include "base/Exception.h"

#include <QClipboard>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QTimer>
#include <QTranslator>
#include <cstdio>

namespace ui {

// Judges by the environment alone, so it can run before the Qt application, which aborts when it
// cannot reach a display. An unset platform counts as needing one, offscreen does not, and an
// empty variable counts as unset.
bool HaveDisplay(QString* why) {
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    const bool needsDisplay =
        platform.isEmpty() || platform.startsWith("xcb") || platform.startsWith("wayland");
    if (!needsDisplay || !qEnvironmentVariableIsEmpty("DISPLAY") ||
        !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return true;
    if (why)
        *why = QStringLiteral(
            "Kadrel needs a graphical display: neither DISPLAY nor WAYLAND_DISPLAY is set");
    return false;
}

void CopyToClipboard(const QImage& image) {
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        QGuiApplication::clipboard()->setImage(image);
}

void ShowException(const QString& message, const QString& detail) {
    if (Hooks().showException) {
        Hooks().showException(message, detail);
        return;
    }
    // A message box cannot exist without an application, so the message goes to standard error,
    // without its detail.
    if (!qApp) {
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
        return;
    }
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Kadrel"), message, QMessageBox::Ok,
                    QApplication::activeWindow());
    if (!detail.isEmpty())
        box.setDetailedText(detail);
    box.exec();
}

void ShowCurrentException() {
    try {
        // Rethrows the exception being handled to learn its type, so this must be called from
        // within a catch block; elsewhere it would terminate the program.
        throw;
    } catch (const base::Exception& e) {
        ShowException(e.Message(), e.Detail());
    } catch (...) {
        ShowException(QString());
    }
}

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
    // No display name: Qt would append it to every window's caption.
    setApplicationName(QStringLiteral("kadrel"));
    setDesktopFileName(QStringLiteral("org.kadrel.Kadrel"));
    setWindowIcon(QIcon(QStringLiteral(":/kadrel/kadrel.svg")));
    // Qt's own texts (the file dialogs, the message boxes' buttons) in the system's
    // language, where Debian's translations are installed; the program's own are Japanese.
    auto* qt = new QTranslator(this);
    // The application owns the translator, which must live as long as it is installed.
    if (qt->load(QLocale(), QStringLiteral("qt"), QStringLiteral("_"),
                 QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        installTranslator(qt);
    else
        delete qt;
}

bool Application::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        ShowCurrentException();
        // Exceptions must not pass through Qt's event loop; true tells it that the event is dealt
        // with.
        return true;
    }
}

void TApplication::Initialize() {
    // An application that already exists is kept, and app_ does not own it.
    if (!qApp)
        app_ = std::make_unique<Application>(argc_, argv_);
}

void TApplication::Run() {
    for (auto& make : factories_) {
        forms_.emplace_back(make());
        if (Hooks().formCreated)
            Hooks().formCreated(forms_.back().get());
    }
    factories_.clear();
    if (forms_.empty())
        return;
    QWidget* main = forms_.front().get();
    main->show();
    // Runs from the event loop, so after exec has begun, and not at all if the window is destroyed
    // first.
    if (Hooks().mainFormShown)
        QTimer::singleShot(0, main, [main] { Hooks().mainFormShown(main); });
    QApplication::setQuitOnLastWindowClosed(true);
    QApplication::exec();
}

TApplication::~TApplication() {
    // Widgets must be destroyed before the QApplication, whatever the order of the members.
    forms_.clear();
}

} // namespace ui
