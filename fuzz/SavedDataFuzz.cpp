// The encoder program's side of a save: whatever camera block, XMP packet and profile a
// hostile decoder program (or a crafted file through it) left with a picture is checked,
// rebuilt for a trim and written into each kind that carries it, as the encoder program does;
// and a TIFF's own camera data taken out of any bytes. Nothing crashes, and what is written
// is a sound block or nothing.
#include "pixels/TiffBlock.h"
#include "writers/SavedData.h"
#include "writers/Writers.h"

#include <QBuffer>
#include <QGuiApplication>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static int argc = 1;
    static char name[] = "fuzz_saveddata";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    new QGuiApplication(argc, argv);
    return 0;
}

// The input: a byte choosing the kind, two lengths, then the camera block, the XMP packet and
// the profile.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5)
        return 0;
    const uint8_t kind = data[0];
    const size_t cameraBytes = std::min<size_t>(size - 5, size_t(data[1]) << 8 | data[2]);
    const size_t xmpBytes =
        std::min<size_t>(size - 5 - cameraBytes, size_t(data[3]) << 8 | data[4]);
    const auto* at = reinterpret_cast<const char*>(data) + 5;
    const QByteArray camera(at, qsizetype(cameraBytes));
    const QByteArray xmp(at + cameraBytes, qsizetype(xmpBytes));
    const QByteArray icc(at + cameraBytes + xmpBytes, qsizetype(size - 5 - cameraBytes - xmpBytes));

    (void)imageio::CameraBlockOfTiff(data, size, 65527);

    QImage trim(7, 5, QImage::Format_RGB32);
    trim.fill(qRgb(40, 90, 160));
    const encoder::SavedData saved = encoder::SavedDataFor(trim, icc, camera, xmp);
    if (!saved.camera.isEmpty() && !encoder::CameraDataIsSound(saved.camera))
        __builtin_trap();
    // The kinds whose writers place the data themselves.
    static constexpr imageio::SavedKind kinds[] = {
        imageio::SavedKind::Jpeg, imageio::SavedKind::Png, imageio::SavedKind::Tiff,
        imageio::SavedKind::Webp};
    QByteArray out;
    QBuffer device(&out);
    device.open(QIODevice::WriteOnly);
    QString why;
    (void)encoder::Encode(trim, kinds[kind % std::size(kinds)], saved, device, why);
    return 0;
}
