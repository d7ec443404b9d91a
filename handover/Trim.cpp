/*
 * Writes and reads back the memory file that describes a trim: a TrimHeader at 0, then profile,
 * camera data and XMP with no gaps. The pixels stay in their own memory file, and just their
 * offset is recorded. WriteTrimHeader keeps to the bounds and offsets that ReadTrimHeader demands,
 * so a change to one needs the same change in the other.
 */
#include "Trim.h"

#include "HandOver.h"
#include "Picture.h"
#include "pixels/PhotoData.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace imageio {

namespace {

QByteArray ReadAt(int fd, int64_t at, int64_t bytes) {
    QByteArray out(qsizetype(bytes), '\0');
    return bytes == 0 || ::pread(fd, out.data(), size_t(bytes), off_t(at)) == ssize_t(bytes)
               ? out
               : QByteArray();
}

} // namespace

bool WriteTrimHeader(int fd, const QImage& trim, SavedKind kind, int64_t pixelsAt) {
    TrimHeader h{};
    h.magic = TrimHeader::kMagic;
    h.kind = int32_t(kind);
    h.width = trim.width();
    h.height = trim.height();
    h.format = int32_t(trim.format());
    h.bytesPerLine = trim.bytesPerLine();
    h.pixelsAt = pixelsAt;
    // A part over its bound is left out, since ReadTrimHeader would refuse the whole trim for it.
    QByteArray icc = ProfileBytes(trim);
    if (icc.size() > MaxIccBytes)
        icc.clear();
    QByteArray camera = CameraData(trim);
    if (camera.size() > kMostCameraDataBytes)
        camera.clear();
    QByteArray xmp = Xmp(trim);
    if (xmp.size() > kMostXmpBytes)
        xmp.clear();
    // The header takes 88 bytes, so a profile of 3000 and camera data of 500 start at 88 and 3088,
    // and the XMP at 3588.
    h.iccAt = sizeof h;
    h.iccBytes = icc.size();
    h.cameraAt = h.iccAt + h.iccBytes;
    h.cameraBytes = camera.size();
    h.xmpAt = h.cameraAt + h.cameraBytes;
    h.xmpBytes = xmp.size();
    return WriteAllAt(fd, &h, sizeof h, 0) &&
           WriteAllAt(fd, icc.constData(), size_t(icc.size()), off_t(h.iccAt)) &&
           WriteAllAt(fd, camera.constData(), size_t(camera.size()), off_t(h.cameraAt)) &&
           WriteAllAt(fd, xmp.constData(), size_t(xmp.size()), off_t(h.xmpAt));
}

std::optional<Trim> ReadTrimHeader(int fd) {
    struct stat st {};
    Trim t;
    TrimHeader& h = t.head;
    if (::fstat(fd, &st) != 0 || ::pread(fd, &h, sizeof h, 0) != ssize_t(sizeof h))
        return std::nullopt;
    const QSize most(kMostTrimSide, kMostTrimSide);
    // Each length is bounded before the next offset is summed from it, and the file must end
    // exactly after the XMP: extra bytes are refused as missing ones are.
    const bool sane = h.magic == TrimHeader::kMagic && h.kind >= 0 && h.kind < kSavedKinds &&
                      GeometryIsSane(h.width, h.height, h.format, h.bytesPerLine, most) &&
                      h.pixelsAt >= 0 && h.iccAt == sizeof h && h.iccBytes >= 0 &&
                      h.iccBytes <= MaxIccBytes && h.cameraAt == h.iccAt + h.iccBytes &&
                      h.cameraBytes >= 0 && h.cameraBytes <= kMostCameraDataBytes &&
                      h.xmpAt == h.cameraAt + h.cameraBytes && h.xmpBytes >= 0 &&
                      h.xmpBytes <= kMostXmpBytes && int64_t(st.st_size) == h.xmpAt + h.xmpBytes;
    if (!sane)
        return std::nullopt;
    t.icc = ReadAt(fd, h.iccAt, h.iccBytes);
    t.camera = ReadAt(fd, h.cameraAt, h.cameraBytes);
    t.xmp = ReadAt(fd, h.xmpAt, h.xmpBytes);
    // A failed read gives an empty array, which passes only where the header says that part is
    // empty.
    if (t.icc.size() != h.iccBytes || t.camera.size() != h.cameraBytes ||
        t.xmp.size() != h.xmpBytes)
        return std::nullopt;
    return t;
}

} // namespace imageio
