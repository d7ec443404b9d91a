// Bytes in, through the decoder program and the hand-over of its pixels: a file the child
// refuses or a picture within the largest bitmap, never a crash of the window, nor of the
// child in the project's code. The child is built with the same sanitizers; its report ends
// it with an exit code of its own. JPEG XR is the exception: jxrlib (unmaintained, not
// instrumented) faults on crafted files that no cheap check can tell, and a child it ends by
// a signal is contained, as in the window.
#include "base/Exception.h"
#include "open/DecoderProgram.h"
#include "open/Decoding.h"
#include "raster/Bitmap.h"

#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static int argc = 1;
    static char name[] = "fuzz_decoder";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // A sanitizer's finding in the child, told apart from a refusal (exit code 1).
    // A fault in an uninstrumented library ends the child by its signal.
    qputenv("ASAN_OPTIONS",
            "exitcode=86:detect_leaks=0:allocator_may_return_null=1:handle_segv=0:handle_sigbus=0");
    qputenv("UBSAN_OPTIONS", "halt_on_error=1:exitcode=87");
    new QGuiApplication(argc, argv);
    opening::SetDecoderProgram(QStringLiteral(KADREL_DECODER));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const kExtensions[] = {"", ".jpg", ".png", ".hdp", ".tga"};
    if (size == 0)
        return 0;
    const int fd = ::memfd_create("fuzz-input", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, data + 1, size - 1) != ssize_t(size - 1))
        __builtin_trap();
    // A link named with the extension: the content decides first, the name only after.
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("input%1").arg(kExtensions[data[0] % 5]));
    QFile::remove(path);
    QFile::link(QStringLiteral("/proc/self/fd/%1").arg(fd), path);
    try {
        opening::Decoding decoding(path, ui::MaxBitmapSide, true);
        for (;;) {
            const opening::Decoding::News news = decoding.Read(true);
            if (!news.preview.isNull() && (news.preview.width() > ui::MaxBitmapSide ||
                                           news.preview.height() > ui::MaxBitmapSide))
                __builtin_trap();
            if (news.finished)
                break;
        }
        const bool jxr = size >= 4 && std::memcmp(data + 1, "II\xBC", 3) == 0;
        if (decoding.ChildCrashed() && !(jxr && decoding.ChildSignalled()))
            __builtin_trap();
        const ui::Bitmap bitmap(decoding.Result());
        if (bitmap.Width() > ui::MaxBitmapSide || bitmap.Height() > ui::MaxBitmapSide)
            __builtin_trap();
    } catch (const base::Exception&) {
    }
    ::close(fd);
    return 0;
}
