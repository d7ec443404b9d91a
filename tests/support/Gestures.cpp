#include "Gestures.h"

#include "ui/Layout.h"

#include <QApplication>
#include <QMouseEvent>
#include <QWheelEvent>

namespace gestures {

QPointF WidgetPoint(const ui::ImageView& view, double x, double y) {
    if (const auto* layout = qobject_cast<const ui::ScaledLayout*>(view.parentWidget()))
        return layout->FromDesign(&view, {x, y});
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

} // namespace gestures
