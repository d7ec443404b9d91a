/*
 * Turns a file's bytes into an upright picture with its colour profile, screen conversion, camera
 * data and XMP attached, or says why it cannot. ReaderOf picks the reader, and Read takes it
 * through header, budget and pixels in that order. DecodeImage ends in a picture or an exception,
 * while DecodePreview returns nothing when a picture does not decode. The Budget carries limits,
 * grants and the failure reason through it all, so one can serve a preview and then the full
 * decode.
 */
#include "Decode.h"

#include "Reader.h"
#include "handover/HandOver.h"
#include "pixels/ImageMemory.h"
#include "pixels/PhotoData.h"

#include "base/Exception.h"
#include "base/SysUtils.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QScopeGuard>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace decoder {

using namespace imageio; // the kept formats, the hand-over

namespace {

// In the order the first bytes are tried.
const Reader* const kReaders[] = {
    &kJpegReader, &kPngReader,  &kGifReader,  &kBmpReader, &kTiffReader, &kJxrReader,
    &kWebpReader, &kHeifReader, &kAvifReader, &kJxlReader, &kIcoReader,  &kTgaReader,
};

// The reader by the first bytes; only where they say nothing does the extension decide.
const Reader* ReaderOf(const uchar* d, size_t n, const QString& path) {
    for (const Reader* r : kReaders)
        if (r->recognises(d, n))
            return r;
    // byName holds extensions separated by spaces, and the file's must equal one of them whole. A
    // reader without byName can be chosen by its bytes alone.
    const QString ext = Extension(path);
    for (const Reader* r : kReaders)
        if (r->byName && !ext.isEmpty() && QString::fromLatin1(r->byName).split(u' ').contains(ext))
            return r;
    return nullptr;
}

QImage FitToLargest(QImage image, int maxSide) {
    const QSize fit = FitSize(image.size(), maxSide);
    if (fit == image.size())
        return image;
    return image.scaled(fit, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// Header, admission, pixels; then the header's colours and orientation.
QImage Read(Reading& reading, Budget& budget) {
    const std::optional<Header> header = reading.ReadHeader(budget);
    // Admit has to pass before Decode runs, because the claimed sizes come straight from the file.
    // A refusal leaves its reason in the budget, and the null image carries the failure up.
    if (!header || !budget.Admit(header->size, header->out, header->deep, header->need))
        return {};
    // Worked out beside the decode from what the header says; again only where the decoder
    // found another profile.
    const QByteArray told = header->profile.isEmpty() && header->colours.isValid()
                                ? header->colours.iccProfile()
                                : header->profile;
    ScreenConversionAhead screen(told);
    QImage image = reading.Decode(*header, budget);
    if (image.isNull())
        return {};
    SetProfileBytes(image, header->profile);
    // The header's colours are a last resort: they apply only when the image has neither a valid
    // colour space nor an undescribed profile, so they do not replace what is already there.
    if (!image.colorSpace().isValid() && !HasUndescribedProfile(image) && header->colours.isValid())
        image.setColorSpace(header->colours);
    image = ApplyOrientation(std::move(image), header->orientation);
    const QByteArray icc = ProfileBytes(image);
    // The conversion begun earlier fits only if the image ended up with the very profile bytes it
    // was started from; otherwise one is made from the profile the image now has.
    SetScreenConversionBytes(image,
                             icc == told ? screen.Take() : ScreenConversionAhead(icc).Take());
    SetCameraData(image,
                  RebuiltCameraData(reinterpret_cast<const uchar*>(header->camera.constData()),
                                    size_t(header->camera.size())));
    SetXmp(image, header->xmp);
    return image;
}

const ImageAllocator& Fresh() {
    static const ImageAllocator fresh = [](int w, int h, QImage::Format f, Writers) {
        return NewImage(QSize(w, h), f);
    };
    return fresh;
}

} // namespace

QImage DecodeImage(const uchar* data, size_t n, const QString& path, int maxSide,
                   const ImageAllocator& allocate, const RowsDecoded& rowsDone) {
    Budget budget(maxSide);
    return DecodeImage(data, n, path, budget, allocate, rowsDone);
}

QImage DecodeImage(const uchar* data, size_t n, const QString& path, Budget& budget,
                   const ImageAllocator& allocate, const RowsDecoded& rowsDone) {
    // Device-based readers get the same bytes, without a copy.
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(n));
    QBuffer device(&bytes);
    device.open(QIODevice::ReadOnly);
    const Reader* reader = ReaderOf(data, n, path);
    // Say keeps the first reason, so one left by an earlier attempt on this budget, such as a
    // failed preview, would otherwise be reported for this decode.
    budget.TakeWhy();

    QImage image;
    try {
        const Source source{data, n, device, path, allocate ? allocate : Fresh(), rowsDone};
        if (reader) {
            image = Read(*reader->open(source), budget);
        } else if (n == 0) {
            budget.Say(QStringLiteral("空のファイルです。"));
        } else {
            QtReading any(device, nullptr, path, std::nullopt, UnreadKind(data, n));
            image = Read(any, budget);
        }
    } catch (const std::bad_alloc&) {
        image = QImage();
        budget.Say(QStringLiteral("メモリが足りません。"));
    }
    // Takes effect only if nothing more exact was said before, such as a refusal by Admit or the
    // lack of memory.
    if (image.isNull() && reader)
        budget.Say(DamagedWhy(reader->name));
    if (image.isNull()) {
        const QString why = budget.TakeWhy();
        ThrowUndecodable(
            path, why.isEmpty() ? QStringLiteral("データが壊れているか、読めない形式です。") : why);
    }
    return FitToLargest(std::move(image), budget.MaxSide());
}

std::optional<QImage> DecodePreview(const uchar* data, size_t n, const QString& path) {
    // INT_MAX turns off shrinking and the side limit; Admit still holds the claim to kMostPixels
    // and kMostBytes.
    Budget budget(INT_MAX);
    return DecodePreview(data, n, path, budget);
}

std::optional<QImage> DecodePreview(const uchar* data, size_t n, const QString& path,
                                    Budget& budget) {
    const Reader* reader = ReaderOf(data, n, path);
    if (!reader || !reader->preview)
        return std::nullopt;
    try {
        QByteArray bytes =
            QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(n));
        QBuffer device(&bytes);
        device.open(QIODevice::ReadOnly);
        const RowsDecoded none;
        const Source source{data, n, device, path, Fresh(), none};
        QImage preview = Read(*reader->preview(source), budget);
        // Failure stays quiet here, and a reason already said remains in the budget until it is
        // taken, as DecodeImage does at its start.
        if (preview.isNull())
            return std::nullopt;
        return preview;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::optional<FileBytes> ReadWholeFile(int fd) {
    struct stat st {};
    if (!IsReadableImageFile(fd) || ::fstat(fd, &st) != 0)
        return std::nullopt;
    FileBytes bytes{NewBuffer(size_t(st.st_size)), size_t(st.st_size)};
    if (!bytes.memory)
        return std::nullopt;
    size_t got = 0;
    // One read may return fewer bytes than asked for, so this goes on until the size fstat gave is
    // reached. Bytes appended meanwhile are left out, as the buffer has no room for them.
    while (got < bytes.size) {
        const ssize_t n = ::read(fd, bytes.memory.get() + got, bytes.size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break; // it shrank: what is there is decoded, and judged whole or not
        got += size_t(n);
    }
    bytes.size = got;
    return bytes;
}

std::optional<FileBytes> MapWholeFile(int fd) {
    struct stat st {};
    if (!IsReadableImageFile(fd) || ::fstat(fd, &st) != 0)
        return std::nullopt;
    const auto size = size_t(st.st_size);
    // mmap refuses a length of zero, so an empty file is answered here with null memory, which
    // DecodeBytes replaces by a real address.
    if (size == 0)
        return FileBytes{};
    void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED)
        return std::nullopt;
    // The mapping outlasts the descriptor, so the caller may close fd. The deleter keeps the size
    // because munmap needs it, and runs when the last copy of the pointer goes.
    return FileBytes{
        std::shared_ptr<unsigned char[]>(static_cast<unsigned char*>(at),
                                         [size](unsigned char* p) { ::munmap(p, size); }),
        size};
}

QImage DecodeBytes(const FileBytes& bytes, const QString& path, Budget& budget,
                   const ImageAllocator& allocate, const RowsDecoded& rowsDone) {
    static const uchar none = 0;
    const uchar* data = bytes.size == 0 ? &none : bytes.data();
    return DecodeImage(data, bytes.size, path, budget, allocate, rowsDone);
}

QImage LoadImageFile(const QString& path, int maxSide) {
    const int fd = OpenImageFile(path);
    const std::optional<FileBytes> bytes = ReadWholeFile(fd);
    // Saved before close, which may overwrite errno.
    const int code = errno;
    ::close(fd);
    if (!bytes)
        ThrowUndecodable(
            path,
            QStringLiteral("読めません: %1").arg(QString::fromLocal8Bit(std::strerror(code))));
    Budget budget(maxSide);
    return DecodeBytes(*bytes, path, budget);
}

} // namespace decoder
