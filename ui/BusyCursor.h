#pragma once

#include <QCursor>
#include <QGuiApplication>

namespace ui {

// The busy cursor for as long as it lives: around a decode, an encode or any long step.
// `Working` is the pointer with a spinner, for work in the background while the window
// still takes input.
class BusyCursor {
public:
    enum Shape { Waiting, Working };
    explicit BusyCursor(Shape shape = Waiting)
        : on_(qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
        if (on_)
            QGuiApplication::setOverrideCursor(
                QCursor(shape == Waiting ? Qt::WaitCursor : Qt::BusyCursor));
    }
    ~BusyCursor() {
        if (on_)
            QGuiApplication::restoreOverrideCursor();
    }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;

private:
    bool on_;
};

} // namespace ui
