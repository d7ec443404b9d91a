#pragma once

// Real Qt mouse and wheel events on an image view, at positions in its logical units: the
// one sender that tests, fuzz targets, benchmarks and the soak program share.

#include "ui/ImageView.h"

#include <QEvent>
#include <QPointF>

namespace gestures {

// The widget position that the view reports as logical (x, y).
QPointF WidgetPoint(const ui::ImageView& view, double x, double y);
void Mouse(ui::ImageView& view, QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons held,
           double x, double y);
void Press(ui::ImageView& view, Qt::MouseButton b, double x, double y);
void Move(ui::ImageView& view, Qt::MouseButtons held, double x, double y);
void Release(ui::ImageView& view, Qt::MouseButton b, double x, double y);
// A wheel turn of `delta` (120 a notch) over logical (x, y); returns whether it was taken.
bool Wheel(ui::ImageView& view, int delta, double x = 10, double y = 10);

// As the platform delivers a pointer: through the view's window at `device`, a position in the
// window's device pixels, which Qt itself turns into the window's logical units (keeping
// the fraction on a scaled screen) and then hands to the widget under it.
QPointF DevicePoint(const ui::ImageView& view, double x, double y);
void WindowMouse(const ui::ImageView& view, QEvent::Type type, Qt::MouseButton button,
                 Qt::MouseButtons held, QPointF device);
void WindowPress(const ui::ImageView& view, Qt::MouseButton b, QPointF device);
void WindowMove(const ui::ImageView& view, Qt::MouseButtons held, QPointF device);
void WindowRelease(const ui::ImageView& view, Qt::MouseButton b, QPointF device);
// A wheel turn sent to the window at `device`; Qt picks the widget under it.
void WindowWheel(const ui::ImageView& view, int delta, QPointF device);

} // namespace gestures
