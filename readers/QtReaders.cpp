// The kinds Qt's plugins decode (BMP, GIF, ICO, a WebP animation, and TIFF's rarer layouts), each
// checked first where the plugin would show a damaged file as a picture, and the fallback
// for files no reader recognises, with the kinds it refuses.
#include "Reader.h"

#include "base/SysUtils.h"

#include <QBuffer>
#include <QImageReader>
#include <cstring>
#include <string_view>

namespace decoder {

using namespace imageio; // the kept formats, the hand-over

// The extension of the name's last component, lower case, without its dot.
QString Extension(const QString& path) {
    return base::ExtractFileExt(path).mid(1).toLower();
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

// Admitted by the size the plugin's header gives: read here where Qt's plugin would
// allocate for it to tell (WebP makes its canvas), else by the plugin from the header
// alone. A kind whose size cannot be known is not opened.
QtReading::QtReading(QIODevice& device, const char* format, const QString& path,
                     std::optional<QSize> told, QString unread)
    : guessed_(!format), path_(path), told_(told), unread_(std::move(unread)) {
    device.seek(0);
    reader_.setDevice(&device);
    if (format)
        reader_.setFormat(format);
}

std::optional<Header> QtReading::ReadHeader(Budget& budget) {
    // Nothing a plugin allocates before the budget has heard of it may pass the largest
    // final picture.
    const int side = std::min(budget.MaxSide(), 65535); // no largest side overflows the product
    QImageReader::setAllocationLimit(
        int(std::min(PictureBytes(QSize(side, side), true), DecodeBudgetBytes) >> 20));
    if (guessed_) {
        // No known signature: let the plugins look at the content, then trust the extension.
        reader_.setDecideFormatFromContent(true);
        if (reader_.format().isEmpty())
            budget.Say(unread_); // whatever the name says, the content is no kind read here
        if (reader_.format().isEmpty() && !Extension(path_).isEmpty())
            reader_.setFormat(Extension(path_).toLatin1());
        // Not opened: SVG is a drawing, not a photo, that can pull in other files and
        // inflate without bound before its size is known; MNG's libmng is unmaintained and
        // allocates what its header claims.
        const QByteArray plugin = reader_.format().toLower();
        if (plugin == "svg" || plugin == "svgz") {
            budget.Say(QStringLiteral("SVG の図面で、開かない形式です (写真ではなく、ほかのファイル"
                                      "を読み込むことがあります)。"));
            return std::nullopt;
        }
        if (plugin == "mng") {
            budget.Say(QStringLiteral("MNG のアニメーションで、開かない形式です (そのライブラリは"
                                      "保守されていません)。"));
            return std::nullopt;
        }
        if (plugin == "icns") {
            budget.Say(QStringLiteral("macOS のアイコン (ICNS) で、開かない形式です。"));
            return std::nullopt;
        }
        // An icon directory not recognised as one (its first entry is wrong) is no better
        // for the name.
        if (plugin == "ico" || plugin == "cur") {
            budget.Say(DamagedWhy("ICO", QStringLiteral("アイコンの目録が正しくありません")));
            return std::nullopt;
        }
    }
    // Turned by the dispatch, which keeps the colour space, not by Qt.
    reader_.setAutoTransform(false);
    // A top-down BMP's height comes as stored, negative.
    const QSize said = told_ ? *told_ : reader_.size();
    const QSize claimed(std::abs(said.width()), std::abs(said.height()));
    if (said == QSize() || claimed.isEmpty()) {
        // No size told: no budget can hold it.
        if (!reader_.canRead())
            budget.Say(DamagedWhy(reader_.format().toUpper().constData()));
        return std::nullopt;
    }
    Header h;
    h.orientation = ExifOrientationOf(reader_.transformation());
    h.size = claimed;
    h.out = FitSize(claimed, budget.MaxSide());
    h.deep = IsDeepFormat(reader_.imageFormat());
    // Decoded whole, then either turned to a kept format or shrunk (a premultiplied copy,
    // then the shrunk picture).
    const int64_t whole = PictureBytes(claimed, h.deep), out = PictureBytes(h.out, h.deep);
    h.need = whole + (h.out == claimed ? whole : 2 * out);
    return h;
}

QImage QtReading::Decode(const Header& header, Budget& budget) {
    // Qt's own check on what a plugin allocates, as a second bound (in MiB).
    QImageReader::setAllocationLimit(
        int(std::min(PictureBytes(header.size, header.deep), DecodeBudgetBytes) >> 20) + 1);
    QImage image = reader_.read();
    if (image.isNull())
        budget.Say(DamagedWhy(reader_.format().toUpper().constData(), reader_.errorString()));
    return image;
}

namespace {

bool StartsWith(const uchar* d, size_t n, std::string_view magic) {
    return n >= magic.size() && std::memcmp(d, magic.data(), magic.size()) == 0;
}

// A check of the file's structure, which says why where it fails.
using Check = bool (*)(const Source&, Budget&);

// A Qt reading behind such a check.
class CheckedReading : public Reading {
public:
    CheckedReading(const Source& s, const char* format, Check check)
        : source_(s), check_(check), qt_(s.device, format, s.path) {}
    std::optional<Header> ReadHeader(Budget& budget) override {
        if (!check_(source_, budget))
            return std::nullopt;
        return qt_.ReadHeader(budget);
    }
    QImage Decode(const Header& header, Budget& budget) override {
        return qt_.Decode(header, budget);
    }

private:
    const Source& source_;
    Check check_;
    QtReading qt_;
};

class BmpReading : public Reading {
public:
    explicit BmpReading(const Source& s)
        : source_(s), plain_(BmpWithPlainHeader(s.data, s.size)), rewritten_(&plain_) {
        rewritten_.open(QIODevice::ReadOnly);
        // The 56-byte header Qt does not know, rewritten.
        qt_.emplace(plain_.isEmpty() ? s.device : rewritten_, "bmp", s.path);
    }
    std::optional<Header> ReadHeader(Budget& budget) override {
        if (!BmpLooksWhole(source_.data, source_.size)) {
            budget.Say(CutShortWhy("BMP"));
            return std::nullopt;
        }
        return qt_->ReadHeader(budget);
    }
    QImage Decode(const Header& header, Budget& budget) override {
        return qt_->Decode(header, budget);
    }

private:
    const Source& source_;
    QByteArray plain_;
    QBuffer rewritten_;
    std::optional<QtReading> qt_;
};

bool GifWhole(const Source& s, Budget& budget) {
    if (GifLooksWhole(s.data, s.size))
        return true;
    budget.Say(DamagedWhy("GIF", QStringLiteral("途中で切れているか、終わりの印がありません")));
    return false;
}

bool IconEntriesRight(const Source& s, Budget& budget) {
    if (IconEntriesLookRight(s.data, s.size))
        return true;
    budget.Say(DamagedWhy("ICO", QStringLiteral("画像の位置が目録の中かファイルの外です")));
    return false;
}

} // namespace

const Reader kBmpReader = {"BMP", [](const uchar* d, size_t n) { return StartsWith(d, n, "BM"); },
                           &Open<BmpReading>};

const Reader kGifReader = {"GIF", [](const uchar* d, size_t n) { return StartsWith(d, n, "GIF8"); },
                           [](const Source& s) -> std::unique_ptr<Reading> {
                               return std::make_unique<CheckedReading>(s, "gif", &GifWhole);
                           }};

// A cursor's first bytes are also those of an ordinary true-colour TGA: this row comes first.
const Reader kIcoReader = {"ICO",
                           [](const uchar* d, size_t n) {
                               using namespace std::string_view_literals;
                               return (StartsWith(d, n, "\0\0\1\0"sv) ||
                                       StartsWith(d, n, "\0\0\2\0"sv)) &&
                                      IconDirectoryLooksRight(d, n);
                           },
                           [](const Source& s) -> std::unique_ptr<Reading> {
                               return std::make_unique<CheckedReading>(s, "ico", &IconEntriesRight);
                           }};

} // namespace decoder
