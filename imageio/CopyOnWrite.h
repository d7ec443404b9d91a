#pragma once

#include <QImage>

namespace imageio {

// A copy of an image handed over by the decoder program that costs nothing until it is
// written, and then a page at a time (a private mapping of the same memory); a null image
// for any other.
QImage CopyOnWrite(const QImage& image);

} // namespace imageio
