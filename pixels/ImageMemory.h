#pragma once

#include <QImage>
#include <cstddef>
#include <memory>

namespace imageio {

// An uninitialised image for pixels about to be written whole. A large one lives in memory
// that asks for transparent huge pages (a fault per 2 MiB rather than per 4 KiB, which on a
// virtual machine is most of the cost of first touching a photo's worth of memory) and
// that is kept for the next image of about its size when this one goes. Where huge pages
// are off it is ordinary memory. A null image when there is no memory.
QImage NewImage(QSize size, QImage::Format format);

// Uninitialised bytes on the same terms; null when there is no memory.
std::shared_ptr<unsigned char[]> NewBuffer(size_t bytes);

} // namespace imageio
