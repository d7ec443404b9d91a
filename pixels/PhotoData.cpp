/*
 * Carries a photo's profile, camera data, XMP packet and screen conversion inside the QImage
 * itself as base64, since image text holds strings rather than raw bytes. The profile alone has a
 * second home, the image's colour space, which wins over the text when both are present. Setters
 * ignore empty or oversized input and leave the picture as it was; getters check the decoded size
 * again and give an empty array when it is over the bound.
 */
#include "PhotoData.h"

#include "ScreenConversion.h"

#include <QColorSpace>

namespace imageio {

namespace {

// Kept as the image's text, which every copy and conversion of it keeps: no other file of
// ours reads or writes text under these keys.
const QString kKey = QStringLiteral("kadrel-exif");
const QString kProfileKey = QStringLiteral("kadrel-icc");
const QString kScreenKey = QStringLiteral("kadrel-screen");
const QString kXmpKey = QStringLiteral("kadrel-xmp");

} // namespace

QByteArray ProfileBytes(const QImage& picture) {
    if (picture.colorSpace().isValid())
        return picture.colorSpace().iccProfile();
    const QByteArray icc = QByteArray::fromBase64(picture.text(kProfileKey).toLatin1());
    return icc.size() <= MaxIccBytes ? icc : QByteArray();
}

void SetProfileBytes(QImage& picture, const QByteArray& icc) {
    if (icc.isEmpty() || icc.size() > MaxIccBytes)
        return;
    // An invalid result is how Qt reports a profile it cannot describe; only then do the raw bytes
    // go into the text, where HasUndescribedProfile finds them.
    const QColorSpace described = QColorSpace::fromIccProfile(icc);
    if (described.isValid())
        picture.setColorSpace(described);
    else
        picture.setText(kProfileKey, QString::fromLatin1(icc.toBase64()));
}

void KeepProfileBytes(QImage& picture, const QByteArray& icc) {
    if (icc.isEmpty() || icc.size() > MaxIccBytes)
        return;
    // Cleared first because ProfileBytes asks the colour space before the text: one left in place
    // would hide the bytes stored here.
    picture.setColorSpace(QColorSpace());
    picture.setText(kProfileKey, QString::fromLatin1(icc.toBase64()));
}

QByteArray ScreenConversionBytes(const QImage& picture) {
    const QByteArray bytes = QByteArray::fromBase64(picture.text(kScreenKey).toLatin1());
    return bytes.size() <= kMostScreenConversionBytes ? bytes : QByteArray();
}

void SetScreenConversionBytes(QImage& picture, const QByteArray& conversion) {
    if (conversion.isEmpty() || conversion.size() > kMostScreenConversionBytes)
        return;
    picture.setText(kScreenKey, QString::fromLatin1(conversion.toBase64()));
}

void KeepPhotoData(const QImage& from, QImage& to) {
    // Set even when invalid, so a colour space `to` already had does not outlive its old pixels.
    to.setColorSpace(from.colorSpace());
    // Texts move in their base64 form, undecoded. A new kind of carried data needs its key in this
    // list, or it is lost whenever an image is rebuilt.
    for (const QString& key : {kKey, kProfileKey, kScreenKey, kXmpKey})
        if (const QString text = from.text(key); !text.isEmpty())
            to.setText(key, text);
}

bool HasUndescribedProfile(const QImage& picture) {
    return !picture.colorSpace().isValid() && !picture.text(kProfileKey).isEmpty();
}

QByteArray CameraData(const QImage& picture) {
    const QByteArray block = QByteArray::fromBase64(picture.text(kKey).toLatin1());
    return block.size() <= kMostCameraDataBytes ? block : QByteArray();
}

void SetCameraData(QImage& picture, const QByteArray& block) {
    if (block.isEmpty() || block.size() > kMostCameraDataBytes)
        return;
    picture.setText(kKey, QString::fromLatin1(block.toBase64()));
}

QByteArray Xmp(const QImage& picture) {
    const QByteArray packet = QByteArray::fromBase64(picture.text(kXmpKey).toLatin1());
    return packet.size() <= kMostXmpBytes ? packet : QByteArray();
}

void SetXmp(QImage& picture, const QByteArray& packet) {
    if (packet.isEmpty() || packet.size() > kMostXmpBytes)
        return;
    picture.setText(kXmpKey, QString::fromLatin1(packet.toBase64()));
}

} // namespace imageio
