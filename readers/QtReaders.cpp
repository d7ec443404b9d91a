// The kinds Qt's plugins decode (BMP, GIF, WebP, ICO, and TIFF's rarer layouts), each
// checked first where the plugin would show a damaged file as a picture, and the fallback
// for files no reader recognises, with the kinds it refuses.
#include "Reader.h"

#include "Formats.h"
#include "base/SysUtils.h"

#include <QBuffer>
#include <QImageReader>
#include <cstring>
#include <string_view>

namespace imageio {

// The extension of the name's last component, lower case, without its dot.
QString Extension(const QString& path) {
    return ui::ExtractFileExt(path).mid(1).toLower();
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

// Any other kind through Qt's plugins, admitted by the size their header gives: read here
// where Qt's plugin would allocate for it to tell (WebP makes its canvas), else by the
// plugin from the header alone. A kind whose size cannot be known is not opened.
QImage DecodeWithQt(QIODevice& device, const char* format, const QString& path, Budget& budget,
                    std::optional<QSize> told, const QString& unread) {
    // Nothing a plugin allocates before the budget has heard of it may pass the largest
    // final picture.
    const int side = std::min(budget.MaxSide(), 65535); // no largest side overflows the product
    QImageReader::setAllocationLimit(
        int(std::min(PictureBytes(QSize(side, side), true), DecodeBudgetBytes) >> 20));
    QImageReader reader(&device, format);
    if (!format) {
        // No known signature: let the plugins look at the content, then trust the extension.
        reader.setDecideFormatFromContent(true);
        if (reader.format().isEmpty())
            budget.Say(
                unread); // whatever the name says, the content is no kind of picture read here
        if (reader.format().isEmpty() && !Extension(path).isEmpty())
            reader.setFormat(Extension(path).toLatin1());
        // Not opened: SVG is a drawing, not a photo, that can pull in other files and
        // inflate without bound before its size is known; MNG's libmng is unmaintained and
        // allocates what its header claims.
        const QByteArray plugin = reader.format().toLower();
        if (plugin == "svg" || plugin == "svgz") {
            budget.Say(QStringLiteral("SVG の図面で、開かない形式です (写真ではなく、ほかのファイル"
                                      "を読み込むことがあります)。"));
            return {};
        }
        if (plugin == "mng") {
            budget.Say(QStringLiteral("MNG のアニメーションで、開かない形式です (そのライブラリは"
                                      "保守されていません)。"));
            return {};
        }
        if (plugin == "icns") {
            budget.Say(QStringLiteral("macOS のアイコン (ICNS) で、開かない形式です。"));
            return {};
        }
        // An icon directory not recognised as one (its first entry is wrong) is no better
        // for the name.
        if (plugin == "ico" || plugin == "cur") {
            budget.Say(DamagedWhy("ICO", QStringLiteral("アイコンの目録が正しくありません")));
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
            budget.Say(DamagedWhy(reader.format().toUpper().constData()));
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
        budget.Say(DamagedWhy(reader.format().toUpper().constData(), reader.errorString()));
    return image;
}

namespace {

bool StartsWith(const uchar* d, size_t n, std::string_view magic) {
    return n >= magic.size() && std::memcmp(d, magic.data(), magic.size()) == 0;
}

} // namespace

const Reader kBmpReader = {"BMP", [](const uchar* d, size_t n) { return StartsWith(d, n, "BM"); },
                           [](const Source& s, Budget& budget) {
                               if (!BmpLooksWhole(s.data, s.size)) {
                                   budget.Say(CutShortWhy("BMP"));
                                   return QImage();
                               }
                               // The 56-byte header Qt does not know, rewritten.
                               QByteArray plain = BmpWithPlainHeader(s.data, s.size);
                               QBuffer rewritten(&plain);
                               rewritten.open(QIODevice::ReadOnly);
                               return DecodeWithQt(plain.isEmpty() ? s.device : rewritten, "bmp",
                                                   s.path, budget);
                           }};

const Reader kGifReader = {
    "GIF", [](const uchar* d, size_t n) { return StartsWith(d, n, "GIF8"); },
    [](const Source& s, Budget& budget) {
        if (GifLooksWhole(s.data, s.size))
            return DecodeWithQt(s.device, "gif", s.path, budget);
        budget.Say(DamagedWhy("GIF", QStringLiteral("途中で切れているか、終わりの印がありません")));
        return QImage();
    }};

const Reader kWebpReader = {"WebP",
                            [](const uchar* d, size_t n) {
                                return n >= 12 && StartsWith(d, n, "RIFF") &&
                                       std::memcmp(d + 8, "WEBP", 4) == 0;
                            },
                            [](const Source& s, Budget& budget) {
                                // Qt's plugin makes its canvas to tell the size: taken from the
                                // first chunk instead.
                                if (const std::optional<QSize> canvas = WebpCanvas(s.data, s.size))
                                    return DecodeWithQt(s.device, "webp", s.path, budget, canvas);
                                budget.Say(DamagedWhy("WebP"));
                                return QImage();
                            }};

// A cursor's first bytes are also those of an ordinary true-colour TGA: this row comes first.
const Reader kIcoReader = {
    "ICO",
    [](const uchar* d, size_t n) {
        using namespace std::string_view_literals;
        return (StartsWith(d, n, "\0\0\1\0"sv) || StartsWith(d, n, "\0\0\2\0"sv)) &&
               IconDirectoryLooksRight(d, n);
    },
    [](const Source& s, Budget& budget) {
        if (IconEntriesLookRight(s.data, s.size))
            return DecodeWithQt(s.device, "ico", s.path, budget);
        budget.Say(DamagedWhy("ICO", QStringLiteral("画像の位置が目録の中かファイルの外です")));
        return QImage();
    }};

} // namespace imageio
