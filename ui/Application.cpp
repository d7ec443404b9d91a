#include "Application.h"

#include "Hooks.h"
#include "base/Exception.h"

#include <QIcon>
#include <QMessageBox>
#include <QTimer>
#include <cstdio>

namespace ui {

void ShowException(const QString& message) {
    if (Hooks().showException) {
        Hooks().showException(message);
        return;
    }
    if (!qApp) {
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
        return;
    }
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Kadrel"), message, QMessageBox::Ok,
                    QApplication::activeWindow());
    box.exec();
}

void ShowCurrentException() {
    try {
        throw;
    } catch (const Exception& e) {
        ShowException(e.Message());
    } catch (...) {
        ShowException(QString());
    }
}

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
    // No display name: Qt would append it to every window's caption.
    setApplicationName(QStringLiteral("kadrel"));
    setDesktopFileName(QStringLiteral("kadrel"));
    setWindowIcon(QIcon(QStringLiteral(":/kadrel/kadrel.svg")));
}

bool Application::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        ShowCurrentException();
        return true;
    }
}

void TApplication::Initialize() {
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
    if (Hooks().mainFormShown)
        QTimer::singleShot(0, main, [main] { Hooks().mainFormShown(main); });
    QApplication::setQuitOnLastWindowClosed(true);
    QApplication::exec();
}

TApplication::~TApplication() {
    forms_.clear();
}

} // namespace ui
