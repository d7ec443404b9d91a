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

} // namespace gestures
