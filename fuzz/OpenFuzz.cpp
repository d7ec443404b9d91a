// Bytes in, through kind recognition and every reader, to a bitmap or a clean error.
// The first byte picks the name's extension, which only matters when the content has no
// signature of its own.
#include "base/Exception.h"
#include "raster/Bitmap.h"
#include "readers/Decode.h"

#include <QGuiApplication>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static int argc = 1;
    static char name[] = "fuzz_open";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    new QGuiApplication(argc, argv); // lives until the process ends
    return 0;
}

namespace {

// A decode admitted for more than this is not run here. The budget admits up to 5 GiB for a
// file that claims a huge picture, which the decoder program may hold under its own limit,
// but this process shares the fuzzer's 4 GiB; such decodes are run by the decoder's target.
constexpr int64_t kMostHeldHere = int64_t{1} << 30;
struct HeldTooMuchHere {};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const kNames[] = {"fuzz",      "fuzz.jpg", "fuzz.png", "fuzz.gif",
                                         "fuzz.bmp",  "fuzz.tif", "fuzz.ico", "fuzz.hdp",
                                         "fuzz.webp", "fuzz.tga"};
    if (size == 0)
        return 0;
    const QString name = QString::fromLatin1(kNames[data[0] % std::size(kNames)]);
    int64_t held = 0;
    decoder::Budget budget(ui::MaxBitmapSide, [&held](int64_t more) {
        held += more;
        if (held > kMostHeldHere)
            throw HeldTooMuchHere{};
    });
    try {
        const ui::Bitmap bitmap(decoder::DecodeImage(data + 1, size - 1, name, budget));
        if (bitmap.Width() > ui::MaxBitmapSide || bitmap.Height() > ui::MaxBitmapSide)
            __builtin_trap();
    } catch (const base::Exception&) {
    } catch (const HeldTooMuchHere&) {
    }
    return 0;
}
