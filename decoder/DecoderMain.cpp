// The decoder program: decodes the file open on descriptor 0 and writes the pixels into the
// memory file on descriptor 3, for the program to map. It limits itself before it reads a
// byte of the file; a crash or a limit reached ends only this process.
#include "base/Exception.h"
#include "imageio/ImageIO.h"
#include "imageio/Sandbox.h"

#include <QColorSpace>
#include <QCoreApplication>
#include <cstring>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

void Limit() {
    // Never more rights than the program had; no network where a namespace can be had.
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    (void)::unshare(CLONE_NEWNET);
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer reserves terabytes of address space for its shadow.
    const rlimit space{rlim_t(imageio::ChildAddressSpace), rlim_t(imageio::ChildAddressSpace)};
    ::setrlimit(RLIMIT_AS, &space);
#endif
    const rlimit cpu{rlim_t(imageio::ChildCpuSeconds), rlim_t(imageio::ChildCpuSeconds)};
    ::setrlimit(RLIMIT_CPU, &cpu);
    const rlimit core{0, 0};
    ::setrlimit(RLIMIT_CORE, &core);
}

QImage Kept(QImage image) {
    const bool deep = image.depth() > 32;
    const bool alpha = image.hasAlphaChannel();
    const QImage::Format f = deep ? (alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64)
                                  : (alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (image.format() != f)
        image.convertTo(f);
    return image;
}

bool Write(const QImage& image) {
    const QByteArray icc =
        image.colorSpace().isValid() ? image.colorSpace().iccProfile() : QByteArray();
    imageio::DecodedHeader h{};
    h.magic = imageio::DecodedHeader::kMagic;
    h.width = image.width();
    h.height = image.height();
    h.format = int32_t(image.format());
    h.bytesPerLine = image.bytesPerLine();
    h.iccBytes = icc.size();
    h.pixelsAt = (int64_t(sizeof h) + h.iccBytes + 4095) / 4096 * 4096;
    const int64_t size = h.pixelsAt + h.bytesPerLine * h.height;
    if (::ftruncate(3, size) != 0)
        return false;
    void* map = ::mmap(nullptr, size_t(size), PROT_WRITE, MAP_SHARED, 3, 0);
    if (map == MAP_FAILED)
        return false;
    auto* bytes = static_cast<char*>(map);
    std::memcpy(bytes, &h, sizeof h);
    std::memcpy(bytes + sizeof h, icc.constData(), size_t(icc.size()));
    std::memcpy(bytes + h.pixelsAt, image.constBits(), size_t(h.bytesPerLine * h.height));
    return ::munmap(map, size_t(size)) == 0;
}

} // namespace

int main(int argc, char** argv) {
    Limit();
    if (argc != 3)
        return 2;
    QCoreApplication app(argc, argv); // for the image plugins
    const std::optional<QByteArray> bytes = imageio::ReadWholeFile(0);
    if (!bytes)
        return 1;
    try {
        const QImage image =
            Kept(imageio::DecodeBytes(*bytes, QString::fromUtf8(argv[1]), std::atoi(argv[2])));
        return Write(image) ? 0 : 1;
    } catch (const ui::Exception&) {
        return 1;
    } catch (const std::bad_alloc&) {
        return 1;
    }
}
