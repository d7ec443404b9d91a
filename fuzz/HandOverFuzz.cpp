// The window's side of the hand-over: whatever a hostile child leaves in a memory file (a
// header with any sizes and format, pixels, a colour profile of any length and content, a
// screen conversion) is sealed, checked and mapped as the window does it, and the picture
// read whole; and read as a failed child's reason. A file that does not hold exactly what its
// header says is refused; nothing crashes.
#include "handover/HandOver.h"
#include "open/DecoderProgram.h"
#include "open/HandedMemory.h"
#include "pixels/PhotoData.h"
#include "pixels/ScreenConversion.h"
#include "raster/Bitmap.h"

#include <QGuiApplication>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static int argc = 1;
    static char name[] = "fuzz_handover";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    new QGuiApplication(argc, argv);
    return 0;
}

// The input: a header's fields, then what follows it in the file. The first bytes choose
// whether the header's sizes are made to fit the file, so that mapping and the profile's
// parse are reached as often as the refusals.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    imageio::DecodedHeader h{};
    if (size < 2 + sizeof h)
        return 0;
    const uint8_t how = data[0], side = data[1];
    std::memcpy(&h, data + 2, sizeof h);
    const uint8_t* rest = data + 2 + sizeof h;
    const size_t restSize = size - 2 - sizeof h;
    if (how & 1) { // a consistent header around the bytes given
        h.magic = imageio::DecodedHeader::kMagic;
        h.width = 1 + side % 64;
        h.height = 1 + (how >> 2) % 64;
        const QImage::Format formats[] = {QImage::Format_RGB32, QImage::Format_ARGB32,
                                          QImage::Format_RGBX64, QImage::Format_RGBA64};
        h.format = formats[(how >> 1) & 3];
        h.bytesPerLine = int64_t{h.width} * ((how >> 1) & 2 ? 8 : 4);
        h.pixelsAt = 4096;
        h.iccAt = h.pixelsAt + h.bytesPerLine * h.height;
        h.iccBytes = int64_t(restSize % 8192);
        h.cameraAt = h.iccAt + h.iccBytes;
        h.cameraBytes = int64_t(restSize % 4096);
        h.screenAt = h.cameraAt + h.cameraBytes;
        h.screenBytes = int64_t(restSize % 4000); // the matrix kind's 3152 among them
        h.xmpAt = h.screenAt + h.screenBytes;
        h.xmpBytes = int64_t(restSize % 2048);
    }
    const int fd = ::memfd_create("fuzz-handover", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        __builtin_trap();
    // The file: the header, then the rest laid from the pixels on, or at the profile when the
    // header was made consistent; its length the header's end where that is sane.
    const bool shaped = (how & 1) && h.iccAt > 0;
    const off_t length = shaped ? off_t(h.xmpAt + h.xmpBytes) : off_t(4096 + restSize);
    if (::ftruncate(fd, length) != 0 || ::pwrite(fd, &h, sizeof h, 0) != ssize_t(sizeof h))
        __builtin_trap();
    const off_t restAt = shaped ? off_t(h.iccAt) : 4096;
    const size_t fits = size_t(length - restAt) < restSize ? size_t(length - restAt) : restSize;
    if (fits > 0 && ::pwrite(fd, rest, fits, restAt) != ssize_t(fits))
        __builtin_trap();
    // A failed child's reason, read from the same bytes: text of its bound, or nothing.
    if (imageio::HandedFailure(fd).toUtf8().size() > qsizetype(imageio::kMostReasonBytes) * 3)
        __builtin_trap();
    if (how & 2)
        (void)::fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL); // sealed first: must be refused
    const QImage image = opening::MapHandedOver(fd, ui::MaxBitmapSide);
    if (!image.isNull()) {
        if ((how & 2) || image.width() > ui::MaxBitmapSide || image.height() > ui::MaxBitmapSide)
            __builtin_trap();
        // Every pixel read, as a view's screen copy would.
        uint64_t sum = 0;
        for (int y = 0; y < image.height(); ++y) {
            const uchar* row = image.constScanLine(y);
            for (qsizetype x = 0; x < qsizetype(image.width()) * (image.depth() / 8); ++x)
                sum += row[x];
        }
        // The screen's conversion read as the window reads it: whole and in range, or none.
        const auto conversion =
            imageio::ScreenConversion::From(imageio::ScreenConversionBytes(image));
        if (conversion && conversion->kind == imageio::ScreenConversion::Kind::Grid &&
            conversion->grid.size() != size_t(imageio::ScreenConversion::kGridValues))
            __builtin_trap();
        const ui::Bitmap bitmap(image);
        if (bitmap.Width() != image.width() || sum == UINT64_MAX)
            __builtin_trap();
    }
    ::close(fd);
    return 0;
}
