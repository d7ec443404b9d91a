#include "Gestures.h"

#include "ui/Layout.h"

#include <QApplication>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWindow>

// Qt's own entry for a platform's mouse event (QtGui exports it for QTest): the position is
// in the window's logical units, multiplied by the scale factor into native pixels and
// mapped back as a platform plugin's event would be.
Q_GUI_EXPORT void qt_handleMouseEvent(QWindow* window, const QPointF& local, const QPointF& global,
                                      Qt::MouseButtons state, Qt::MouseButton button,
                                      QEvent::Type type, Qt::KeyboardModifiers mods, int timestamp);

namespace gestures {

QPointF WidgetPoint(const ui::ImageView& view, double x, double y) {
    if (const auto* layout = qobject_cast<const ui::ScaledLayout*>(view.parentWidget()))
        return layout->FromDesign(&view, {x, y}) - QPointF(view.pos());
    return {x * view.width() / view.Width(), y * view.height() / view.Height()};
}

// Fractional positions, as a high-resolution pointer gives them.
void Mouse(ui::ImageView& view, QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons held,
           double x, double y) {
    const QPointF local = WidgetPoint(view, x, y);
    QMouseEvent e(type, local, view.mapToGlobal(local), button, held, {});
    QApplication::sendEvent(&view, &e);
}

void Press(ui::ImageView& view, Qt::MouseButton b, double x, double y) {
    Mouse(view, QEvent::MouseButtonPress, b, b, x, y);
}

void Move(ui::ImageView& view, Qt::MouseButtons held, double x, double y) {
    Mouse(view, QEvent::MouseMove, Qt::NoButton, held, x, y);
}

void Release(ui::ImageView& view, Qt::MouseButton b, double x, double y) {
    Mouse(view, QEvent::MouseButtonRelease, b, Qt::NoButton, x, y);
}

bool Wheel(ui::ImageView& view, int delta, double x, double y) {
    const QPointF local = WidgetPoint(view, x, y);
    QWheelEvent e(local, view.mapToGlobal(local), QPoint(), QPoint(0, delta), Qt::NoButton, {},
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(&view, &e);
    return e.isAccepted();
}

namespace {

QWindow* WindowOf(const ui::ImageView& view) {
    QWindow* w = view.window()->windowHandle();
    Q_ASSERT(w);
    return w;
}

// Far enough apart that no two presses make a double click.
int NextTimestamp() {
    static int t = 0;
    return t += 1000;
}

} // namespace

QPointF DevicePoint(const ui::ImageView& view, double x, double y) {
    const QPointF inWindow = WidgetPoint(view, x, y) + QPointF(view.mapTo(view.window(), QPoint()));
    return inWindow * WindowOf(view)->devicePixelRatio();
}

void WindowMouse(const ui::ImageView& view, QEvent::Type type, Qt::MouseButton button,
                 Qt::MouseButtons held, QPointF device) {
    QWindow* w = WindowOf(view);
    const QPointF local = device / w->devicePixelRatio();
    qt_handleMouseEvent(w, local, w->mapToGlobal(local), held, button, type, {}, NextTimestamp());
}

void WindowPress(const ui::ImageView& view, Qt::MouseButton b, QPointF device) {
    WindowMouse(view, QEvent::MouseButtonPress, b, b, device);
}

void WindowMove(const ui::ImageView& view, Qt::MouseButtons held, QPointF device) {
    WindowMouse(view, QEvent::MouseMove, Qt::NoButton, held, device);
}

void WindowRelease(const ui::ImageView& view, Qt::MouseButton b, QPointF device) {
    WindowMouse(view, QEvent::MouseButtonRelease, b, Qt::NoButton, device);
}

// The window picks the widget under the pointer, as it does for a platform's wheel event.
void WindowWheel(const ui::ImageView& view, int delta, QPointF device) {
    QWindow* w = WindowOf(view);
    const QPointF local = device / w->devicePixelRatio();
    QWheelEvent e(local, w->mapToGlobal(local), QPoint(), QPoint(0, delta), Qt::NoButton, {},
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &e);
}

} // namespace gestures
