#include "CameraData.h"

namespace imageio {

namespace {

// Kept as the image's text, which every copy and conversion of it keeps: no other file of
// ours reads or writes text under this key.
const QString kKey = QStringLiteral("kadrel-exif");

} // namespace

QByteArray CameraData(const QImage& picture) {
    const QByteArray block = QByteArray::fromBase64(picture.text(kKey).toLatin1());
    return block.size() <= kMostCameraDataBytes ? block : QByteArray();
}

void SetCameraData(QImage& picture, const QByteArray& block) {
    if (block.isEmpty() || block.size() > kMostCameraDataBytes)
        return;
    picture.setText(kKey, QString::fromLatin1(block.toBase64()));
}

} // namespace imageio
