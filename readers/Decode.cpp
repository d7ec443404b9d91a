#include "Readers.h"

#include "Formats.h"
#include "handover/HandOver.h"
#include "pixels/ImageMemory.h"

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

namespace imageio {

namespace {

using ui::Exception;

// The extension of the name's last component, lower case, without its dot.
QString Extension(const QString& path) {
    return ui::ExtractFileExt(path).mid(1).toLower();
}

enum class Kind { Bmp, Jpeg, Png, Gif, Tiff, Ico, Jxr, Tga, Webp, Heif, Avif, Jxl, Unknown };

// A HEIF container by the brands of its file-type box: AVIF where AV1 is named, HEIF where
// HEVC or the generic image brands are.
Kind HeifKind(const uchar* d, size_t n) {
    if (n < 16 || std::memcmp(d + 4, "ftyp", 4) != 0)
        return Kind::Unknown;
    const size_t box =
        std::min<size_t>(n, size_t(d[0]) << 24 | size_t(d[1]) << 16 | size_t(d[2]) << 8 | d[3]);
    bool heif = false;
    for (size_t at = 8; at + 4 <= box; at += at == 8 ? 8 : 4) {
        const auto brand = std::string_view(reinterpret_cast<const char*>(d + at), 4);
        if (brand == "avif" || brand == "avis")
            return Kind::Avif;
        heif = heif || brand == "heic" || brand == "heix" || brand == "heim" || brand == "heis" ||
               brand == "hevc" || brand == "hevx" || brand == "mif1" || brand == "msf1";
    }
    return heif ? Kind::Heif : Kind::Unknown;
}

// The kind from the first bytes; only where they say nothing does the extension decide.
Kind KindOf(const uchar* d, size_t n, const QString& path) {
    auto starts = [&](const char* magic, size_t len) {
        return n >= len && std::memcmp(d, magic, len) == 0;
    };
    if (starts("\xFF\xD8\xFF", 3))
        return Kind::Jpeg;
    if (starts("\x89PNG", 4))
        return Kind::Png;
    if (starts("GIF8", 4))
        return Kind::Gif;
    if (starts("BM", 2))
        return Kind::Bmp;
    if (starts("II*\0", 4) || starts("MM\0*", 4))
        return Kind::Tiff;
    if (starts("II\xBC", 3))
        return Kind::Jxr;
    if (n >= 12 && starts("RIFF", 4) && std::memcmp(d + 8, "WEBP", 4) == 0)
        return Kind::Webp;
    if (const Kind k = HeifKind(d, n); k != Kind::Unknown)
        return k;
    if (starts("\xFF\x0A", 2) || starts("\0\0\0\x0CJXL \r\n\x87\n", 12))
        return Kind::Jxl;
    // A cursor's first bytes are also those of an ordinary true-colour TGA.
    if ((starts("\0\0\1\0", 4) || starts("\0\0\2\0", 4)) && IconDirectoryLooksRight(d, n))
        return Kind::Ico;
    if (TgaLooksRight(d, n))
        return Kind::Tga;
    const QString ext = Extension(path);
    if (ext == u"jxr" || ext == u"hdp" || ext == u"wdp")
        return Kind::Jxr;
    return Kind::Unknown;
}

// A kind's name in a reason.
const char* NameOf(Kind k) {
    switch (k) {
    case Kind::Bmp:
        return "BMP";
    case Kind::Jpeg:
        return "JPEG";
    case Kind::Png:
        return "PNG";
    case Kind::Gif:
        return "GIF";
    case Kind::Tiff:
        return "TIFF";
    case Kind::Ico:
        return "ICO";
    case Kind::Jxr:
        return "JPEG XR";
    case Kind::Tga:
        return "TGA";
    case Kind::Webp:
        return "WebP";
    case Kind::Heif:
        return "HEIF";
    case Kind::Avif:
        return "AVIF";
    case Kind::Jxl:
        return "JPEG XL";
    default:
        return nullptr;
    }
}

// The plugin for the kinds that go to Qt's reader (JPEG, PNG, TGA and JPEG XR have readers
// of their own).
const char* QtFormat(Kind k) {
    switch (k) {
    case Kind::Bmp:
        return "bmp";
    case Kind::Gif:
        return "gif";
    case Kind::Tiff:
        return "tiff";
    case Kind::Ico:
        return "ico";
    case Kind::Webp:
        return "webp";
    default:
        return nullptr;
    }
}

thread_local QString reason;

QString Megabytes(int64_t bytes) {
    return QString::number((bytes + (1 << 20) - 1) >> 20);
}

// What a file is, where its first bytes say so, for a kind nothing here reads.
QString UnreadKind(const uchar* d, size_t n) {
    auto starts = [&](size_t at, std::string_view magic) {
        return n >= at + magic.size() && std::memcmp(d + at, magic.data(), magic.size()) == 0;
    };
    using namespace std::string_view_literals;
    if (starts(0, "8BPS"))
        return QStringLiteral("Photoshop (PSD) の画像で、読めない形式です。");
    if (starts(0, "%PDF"))
        return QStringLiteral("PDF の文書で、画像ではありません。");
    if (starts(0, "PK\x03\x04"sv) || starts(0, "\x1F\x8B"sv) || starts(0, "7z\xBC\xAF"sv))
        return QStringLiteral("圧縮された書庫で、画像ではありません。");
    // Text: no control character but tab and line ends in its first bytes.
    const size_t look = std::min<size_t>(n, 512);
    bool text = look > 0;
    for (size_t i = 0; i < look && text; ++i)
        text = d[i] >= 0x20 || d[i] == '\t' || d[i] == '\n' || d[i] == '\r';
    if (text)
        return QStringLiteral("テキストで、画像ではありません。");
    return QStringLiteral("読める画像の形式ではありません。");
}

QImage FitToLargest(QImage image, int maxSide) {
    const QSize fit = FitSize(image.size(), maxSide);
    if (fit == image.size())
        return image;
    return image.scaled(fit, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// Any other kind through Qt's plugins, admitted by the size their header gives: read here
// where Qt's plugin would allocate for it to tell (WebP makes its canvas), else by the
// plugin from the header alone. A kind whose size cannot be known is not opened.
QImage DecodeWithQt(QIODevice& device, Kind kind, const QString& path, Budget& budget,
                    std::optional<QSize> told = std::nullopt, const QString& unread = {}) {
    // Nothing a plugin allocates before the budget has heard of it may pass the largest
    // final picture.
    const int side = std::min(budget.MaxSide(), 65535); // no largest side overflows the product
    QImageReader::setAllocationLimit(
        int(std::min(PictureBytes(QSize(side, side), true), DecodeBudgetBytes) >> 20));
    QImageReader reader(&device, QtFormat(kind));
    if (!QtFormat(kind)) {
        // No known signature: let the plugins look at the content, then trust the extension.
        reader.setDecideFormatFromContent(true);
        if (reader.format().isEmpty())
            SayWhy(unread); // whatever the name says, the content is no kind of picture read here
        if (reader.format().isEmpty() && !Extension(path).isEmpty())
            reader.setFormat(Extension(path).toLatin1());
        // Not opened: SVG is a drawing, not a photo, that can pull in other files and
        // inflate without bound before its size is known; MNG's libmng is unmaintained and
        // allocates what its header claims.
        const QByteArray format = reader.format().toLower();
        if (format == "svg" || format == "svgz") {
            SayWhy(QStringLiteral("SVG の図面で、開かない形式です (写真ではなく、ほかのファイル"
                                  "を読み込むことがあります)。"));
            return {};
        }
        if (format == "mng") {
            SayWhy(QStringLiteral("MNG のアニメーションで、開かない形式です (そのライブラリは"
                                  "保守されていません)。"));
            return {};
        }
        if (format == "icns") {
            SayWhy(QStringLiteral("macOS のアイコン (ICNS) で、開かない形式です。"));
            return {};
        }
        // An icon directory not recognised as one (its first entry is wrong) is no better
        // for the name.
        if (format == "ico" || format == "cur") {
            SayWhy(DamagedWhy("ICO", QStringLiteral("アイコンの目録が正しくありません")));
            return {};
        }
    }
    reader.setAutoTransform(true);
    // A top-down BMP's height comes as stored, negative.
    const QSize said = told ? *told : reader.size();
    const QSize claimed(std::abs(said.width()), std::abs(said.height()));
    if (said == QSize() || claimed.isEmpty()) {
        // No size told: no budget can hold it.
        if (!reader.canRead())
            SayWhy(DamagedWhy(reader.format().toUpper().constData()));
        return {};
    }
    const bool deep = IsDeepFormat(reader.imageFormat());
    const QSize fit = FitSize(claimed, budget.MaxSide());
    // Decoded whole, then either turned to a kept format or shrunk (a premultiplied copy,
    // then the shrunk picture).
    const int64_t whole = PictureBytes(claimed, deep), out = PictureBytes(fit, deep);
    if (!budget.Admit(claimed, deep, whole + (fit == claimed ? whole : 2 * out)))
        return {};
    // Qt's own check on what a plugin allocates, as a second bound (in MiB).
    QImageReader::setAllocationLimit(int(std::min(whole, DecodeBudgetBytes) >> 20) + 1);
    QImage image = reader.read();
    if (image.isNull())
        SayWhy(DamagedWhy(reader.format().toUpper().constData(), reader.errorString()));
    return image;
}

} // namespace

Budget::Budget(int maxSide, std::function<void(int64_t)> grant)
    : maxSide_(maxSide), grant_(std::move(grant)) {}

int64_t Budget::Cap(QSize out, bool deep) {
    return kTimesTheFinalPicture * PictureBytes(out, deep) + kAllowance;
}

bool Budget::Admit(QSize claimed, QSize out, bool deep, int64_t need) {
    const QString size =
        QStringLiteral("%1 × %2 ピクセル").arg(claimed.width()).arg(claimed.height());
    if (claimed.width() <= 0 || claimed.height() <= 0 || out.width() <= 0 || out.height() <= 0) {
        SayWhy(QStringLiteral("画像の大きさが %1とされていて、正しくありません。").arg(size));
        return false;
    }
    if (int64_t{claimed.width()} * claimed.height() > kMostPixels || out.width() > maxSide_ ||
        out.height() > maxSide_) {
        SayWhy(QStringLiteral("大きすぎます: %1で、上限の %2 メガピクセルを超えます。")
                   .arg(size)
                   .arg(kMostPixels / 1000000));
        return false;
    }
    const int64_t cap = Cap(out, deep);
    if (need < 0 || need > cap) {
        SayWhy(
            QStringLiteral("大きすぎます: %1を読むには %2 MiB が要り、上限の %3 MiB を超えます。")
                .arg(size, Megabytes(need), Megabytes(cap)));
        return false;
    }
    // A fallback decoder of the same file reuses what the first let go of.
    if (cap > granted_) {
        if (grant_)
            grant_(cap - granted_);
        granted_ = cap;
    }
    return true;
}

bool Budget::Admit(QSize claimed, bool deep, int64_t need) {
    return Admit(claimed, FitSize(claimed, maxSide_), deep, need);
}

QSize FitSize(QSize s, int maxSide) {
    if (s.width() <= maxSide && s.height() <= maxSide)
        return s;
    const double f = std::min(double(maxSide) / s.width(), double(maxSide) / s.height());
    return {std::clamp(int(std::lround(s.width() * f)), 1, maxSide),
            std::clamp(int(std::lround(s.height() * f)), 1, maxSide)};
}

void SayWhy(const QString& why) {
    if (reason.isEmpty())
        reason = why;
}

QString DamagedWhy(const char* kind, const QString& what) {
    return what.isEmpty()
               ? QStringLiteral("%1 のデータが壊れています。").arg(QLatin1String(kind))
               : QStringLiteral("%1 のデータが壊れています (%2)。").arg(QLatin1String(kind), what);
}

QString CutShortWhy(const char* kind) {
    return QStringLiteral("%1 のデータが途中で切れています。").arg(QLatin1String(kind));
}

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
    const Kind kind = KindOf(data, n, path);
    reason.clear();

    QImage image;
    try {
        const ImageAllocator fresh = [](int w, int h, QImage::Format f) {
            return NewImage(QSize(w, h), f);
        };
        if (kind == Kind::Jpeg) {
            image = DecodeJpeg(data, n, budget, false, allocate ? allocate : fresh, rowsDone);
        } else if (kind == Kind::Png) {
            image = DecodePng(data, n, budget, allocate ? allocate : fresh, rowsDone);
        } else if (kind == Kind::Tga) {
            image = DecodeTga(data, n, budget);
        } else if (kind == Kind::Heif) {
            image = DecodeHeif(data, n, budget);
        } else if (kind == Kind::Avif) {
            image = DecodeAvif(data, n, budget);
        } else if (kind == Kind::Jxl) {
            image = DecodeJxl(data, n, budget);
        } else if (kind == Kind::Jxr) {
            image = DecodeJxr(data, n, budget);
        } else if (kind == Kind::Tiff) {
            image = DecodeTiff(device, budget,
                               [&] { return DecodeWithQt(device, kind, path, budget); });
        } else if (kind == Kind::Bmp) {
            if (!BmpLooksWhole(data, n)) {
                SayWhy(CutShortWhy("BMP"));
            } else {
                QByteArray plain = BmpWithPlainHeader(data, n);
                QBuffer rewritten(&plain);
                rewritten.open(QIODevice::ReadOnly);
                image = DecodeWithQt(plain.isEmpty() ? device : rewritten, kind, path, budget);
            }
        } else if (kind == Kind::Gif) {
            if (GifLooksWhole(data, n))
                image = DecodeWithQt(device, kind, path, budget);
            else
                SayWhy(DamagedWhy("GIF",
                                  QStringLiteral("途中で切れているか、終わりの印がありません")));
        } else if (kind == Kind::Webp) {
            if (const std::optional<QSize> canvas = WebpCanvas(data, n))
                image = DecodeWithQt(device, kind, path, budget, canvas);
            else
                SayWhy(DamagedWhy("WebP"));
        } else if (kind == Kind::Ico) {
            if (IconEntriesLookRight(data, n))
                image = DecodeWithQt(device, kind, path, budget);
            else
                SayWhy(DamagedWhy("ICO", QStringLiteral("画像の位置が目録の中かファイルの外です")));
        } else if (n == 0) {
            SayWhy(QStringLiteral("空のファイルです。"));
        } else {
            image = DecodeWithQt(device, kind, path, budget, std::nullopt, UnreadKind(data, n));
        }
    } catch (const std::bad_alloc&) {
        image = QImage();
        SayWhy(QStringLiteral("メモリが足りません。"));
    }
    if (image.isNull() && NameOf(kind))
        SayWhy(DamagedWhy(NameOf(kind)));
    if (image.isNull()) {
        const QString why = std::exchange(reason, QString());
        ThrowUndecodable(
            path, why.isEmpty() ? QStringLiteral("データが壊れているか、読めない形式です。") : why);
    }
    return FitToLargest(std::move(image), budget.MaxSide());
}

std::optional<QImage> DecodePreview(const uchar* data, size_t n, const QString& path) {
    Budget budget(INT_MAX);
    return DecodePreview(data, n, path, budget);
}

std::optional<QImage> DecodePreview(const uchar* data, size_t n, const QString& path,
                                    Budget& budget) {
    if (KindOf(data, n, path) != Kind::Jpeg)
        return std::nullopt;
    try {
        QImage preview = DecodeJpeg(data, n, budget, true);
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
    if (size == 0)
        return FileBytes{};
    void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED)
        return std::nullopt;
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
    const int code = errno;
    ::close(fd);
    if (!bytes)
        ThrowUndecodable(
            path,
            QStringLiteral("読めません: %1").arg(QString::fromLocal8Bit(std::strerror(code))));
    Budget budget(maxSide);
    return DecodeBytes(*bytes, path, budget);
}

} // namespace imageio
