/*
 * Writes a picture or a failure reason into a memory file, and reads either back without relying
 * on what the file claims. On the writing side the parts lie end to end after the pixels, each
 * offset being the previous one plus its length, and the header is written last. On the reading
 * side CheckedHeader bounds each length before adding any, then requires the same chain of offsets
 * to end exactly at the file's size. The two sides must change together: a part added to Write
 * alone makes CheckedHeader refuse the file.
 */
#include "Picture.h"

#include "HandOver.h"
#include "pixels/ScreenConversion.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace imageio {

namespace {} // namespace

bool DecodedWriter::WriteRows(const uchar* bits, qsizetype bytesPerLine, int from, int to) {
    // Copied by the kernel rather than through a shared mapping: a memory file's pages
    // cannot be huge here, and each first touch of one from this side costs more than
    // the copy.
    return to <= from ||
           WriteAllAt(fd_, bits + bytesPerLine * from, size_t(bytesPerLine) * size_t(to - from),
                      off_t(kPixelsAt + int64_t{bytesPerLine} * from));
}

bool DecodedWriter::Write(const QImage& image, int rowsWritten) {
    DecodedHeader h{};
    h.magic = DecodedHeader::kMagic;
    h.width = image.width();
    h.height = image.height();
    h.format = int32_t(image.format());
    h.bytesPerLine = image.bytesPerLine();
    h.pixelsAt = kPixelsAt;
    // Computed in 64 bits, as bytesPerLine is. An image of 100 by 50 pixels with 400 bytes a line
    // has its profile at 4096 + 20000 = 24096.
    h.iccAt = kPixelsAt + h.bytesPerLine * h.height;
    // Checked before the file is touched, so an unsupported format leaves it as it was.
    if (PixelBytes(int32_t(image.format())) == 0)
        return false;
    QByteArray icc = ProfileBytes(image);
    // A profile larger than any the window takes goes, rather than the picture with it.
    if (icc.size() > MaxIccBytes)
        icc.clear();
    h.iccBytes = icc.size();
    const QByteArray camera = CameraData(image);
    h.cameraAt = h.iccAt + h.iccBytes;
    h.cameraBytes = camera.size();
    const QByteArray screen = ScreenConversionBytes(image);
    h.screenAt = h.cameraAt + h.cameraBytes;
    h.screenBytes = screen.size();
    const QByteArray xmp = Xmp(image);
    h.xmpAt = h.screenAt + h.screenBytes;
    h.xmpBytes = xmp.size();
    // Clamped so that a count outside the image cannot move the copy outside its pixels; a count
    // equal to the height writes no rows.
    const int done = std::clamp(rowsWritten, 0, image.height());
    return ::ftruncate(fd_, h.xmpAt + h.xmpBytes) == 0 &&
           WriteRows(image.constBits(), image.bytesPerLine(), done, image.height()) &&
           WriteAllAt(fd_, icc.constData(), size_t(icc.size()), off_t(h.iccAt)) &&
           WriteAllAt(fd_, camera.constData(), size_t(camera.size()), off_t(h.cameraAt)) &&
           WriteAllAt(fd_, screen.constData(), size_t(screen.size()), off_t(h.screenAt)) &&
           WriteAllAt(fd_, xmp.constData(), size_t(xmp.size()), off_t(h.xmpAt)) &&
           WriteAllAt(fd_, &h, sizeof h, 0);
}

bool DecodedWriter::WriteFailure(const QString& why) {
    QByteArray text = why.toUtf8();
    if (size_t(text.size()) > kMostReasonBytes) {
        // Cut at a character's start, so that the text stays UTF-8.
        qsizetype end = qsizetype(kMostReasonBytes);
        // Bytes of the form 10xxxxxx continue a character, so the cut moves back to the byte that
        // starts it and may leave up to three bytes fewer than the limit.
        while (end > 0 && (uchar(text[end]) & 0xC0) == 0x80)
            --end;
        text.truncate(end);
    }
    const FailureHeader h{FailureHeader::kMagic, uint32_t(text.size())};
    return WriteAllAt(fd_, text.constData(), size_t(text.size()), sizeof h) &&
           WriteAllAt(fd_, &h, sizeof h, 0);
}

// An unknown format gives 0 bytes a pixel and fails at once. A 32-bit picture 100 pixels wide
// needs at least 400 bytes a line, while the upper bound allows 8 bytes for each pixel of the
// widest picture plus 64 of padding.
bool GeometryIsSane(int32_t width, int32_t height, int32_t format, int64_t bytesPerLine,
                    QSize most) {
    const int64_t pixelBytes = PixelBytes(format);
    return pixelBytes > 0 && width > 0 && height > 0 && width <= most.width() &&
           height <= most.height() && bytesPerLine >= width * pixelBytes && bytesPerLine % 4 == 0 &&
           bytesPerLine <= int64_t{most.width()} * 8 + 64;
}

std::optional<DecodedHeader> CheckedHeader(int fd, QSize most) {
    struct stat st {};
    DecodedHeader h{};
    if (::fstat(fd, &st) != 0 || st.st_size < off_t(sizeof h) ||
        ::pread(fd, &h, sizeof h, 0) != ssize_t(sizeof h))
        return std::nullopt;
    // These bounds come before the sums below, which would otherwise add arbitrary 64-bit numbers
    // from the file.
    const bool sane = h.magic == DecodedHeader::kMagic &&
                      GeometryIsSane(h.width, h.height, h.format, h.bytesPerLine, most) &&
                      h.pixelsAt == kPixelsAt && h.iccBytes >= 0 && h.iccBytes <= MaxIccBytes &&
                      h.cameraBytes >= 0 && h.cameraBytes <= kMostCameraDataBytes &&
                      h.screenBytes >= 0 && h.screenBytes <= kMostScreenConversionBytes &&
                      h.xmpBytes >= 0 && h.xmpBytes <= kMostXmpBytes;
    if (!sane)
        return std::nullopt;
    // No gap, overlap or trailing byte passes. With 10 rows of 40 bytes the pixels end at 4496,
    // and if the other parts are empty the file must be 4496 bytes long.
    const int64_t pixelsEnd = h.pixelsAt + h.bytesPerLine * h.height;
    if (h.iccAt != pixelsEnd || h.cameraAt != h.iccAt + h.iccBytes ||
        h.screenAt != h.cameraAt + h.cameraBytes || h.xmpAt != h.screenAt + h.screenBytes ||
        int64_t(st.st_size) != h.xmpAt + h.xmpBytes)
        return std::nullopt;
    // The caller gets the copy that was checked; reading the header from the file again could give
    // other values.
    return h;
}

// Only the magic number is checked, so the sides returned may be negative or huge.
QSize ClaimedSize(int fd) {
    DecodedHeader h{};
    if (::pread(fd, &h, sizeof h, 0) != ssize_t(sizeof h) || h.magic != DecodedHeader::kMagic)
        return {};
    return {h.width, h.height};
}

QString HandedFailure(int fd) {
    FailureHeader h{};
    if (::pread(fd, &h, sizeof h, 0) != ssize_t(sizeof h) || h.magic != FailureHeader::kMagic ||
        h.bytes > kMostReasonBytes)
        return {};
    // The length was bounded above, so a false claim cannot ask for a large buffer; a file shorter
    // than it claims gives an empty reason.
    QByteArray text(qsizetype(h.bytes), '\0');
    if (::pread(fd, text.data(), h.bytes, sizeof h) != ssize_t(h.bytes))
        return {};
    QString why = QString::fromUtf8(text);
    // Tabs and carriage returns are control characters as well and go with the rest.
    why.removeIf([](QChar c) { return c.category() == QChar::Other_Control && c != u'\n'; });
    return why;
}

} // namespace imageio
