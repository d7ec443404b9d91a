// The decoder program: decodes the file open on descriptor 0 into the memory file on
// descriptor 3, and a preview into the one on 4, for the program to map. It limits itself before it
// reads a byte of the file; a crash or a limit reached ends only this process.
#include "base/Exception.h"
#include "imageio/ImageIO.h"
#include "imageio/Sandbox.h"

#include <QColorSpace>
#include <QCoreApplication>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define KADREL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KADREL_UNDER_ASAN 1
#endif
#endif
#ifndef KADREL_UNDER_ASAN
#define KADREL_UNDER_ASAN 0
#endif

namespace {

void Limit() {
    // Never more rights than the program had; no network where a namespace can be had.
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    (void)::unshare(CLONE_NEWNET);
#if !KADREL_UNDER_ASAN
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

} // namespace

int main(int argc, char** argv) {
    Limit();
    if (argc != 4)
        return 2;
    QCoreApplication app(argc, argv); // for the image plugins
    const std::optional<imageio::FileBytes> bytes = imageio::ReadWholeFile(0);
    if (!bytes)
        return 1;
    const QString path = QString::fromUtf8(argv[1]);
    const int maxSide = std::atoi(argv[2]);
    // The preview on the other core while this one decodes in full: it costs the full
    // picture nothing on a machine with two.
    std::atomic<bool> done{false};
    std::thread previewer;
    if (std::strcmp(argv[3], "preview") == 0)
        previewer = std::thread([&] {
            const std::optional<QImage> preview =
                imageio::DecodePreview(bytes->data(), bytes->size, path);
            imageio::DecodedWriter out(4);
            if (preview && !done && out.Write(Kept(*preview)) && !done)
                (void)!::write(5, "P", 1);
        });
    bool ok = false;
    try {
        const QImage image = Kept(imageio::DecodeBytes(*bytes, path, maxSide));
        done = true;
        ok = imageio::DecodedWriter(3).Write(image);
    } catch (const ui::Exception&) {
    } catch (const std::bad_alloc&) {
    }
    // Without waiting for the preview, which nobody needs any more.
    std::fflush(nullptr);
    ::_exit(ok ? 0 : 1);
}
