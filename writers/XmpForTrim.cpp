// The XMP packet made true of a trim: what it says of the picture's orientation and size is
// set to the trim's, the rest (ratings, keywords, captions, history) kept byte for byte.
#include "SavedData.h"

#include "pixels/PhotoData.h"

#include <QString>
#include <utility>

namespace encoder {

namespace {

bool NameStartsAt(const QByteArray& p, qsizetype at) {
    if (at == 0)
        return false;
    const char before = p[at - 1];
    return before == ' ' || before == '\t' || before == '\n' || before == '\r' || before == '<';
}

// Every value of `name` (an attribute `name="v"` or an element `<name>v</name>`) set to
// `value`. Properties under other prefixes than the usual ones are left as they are.
void SetProperty(QByteArray& p, const QByteArray& name, const QByteArray& value) {
    for (qsizetype at = 0; (at = p.indexOf(name, at)) >= 0; at += name.size()) {
        if (!NameStartsAt(p, at))
            continue;
        const qsizetype after = at + name.size();
        if (after + 1 < p.size() && p[after] == '=' &&
            (p[after + 1] == '"' || p[after + 1] == '\'')) {
            const qsizetype start = after + 2;
            const qsizetype end = p.indexOf(p[after + 1], start);
            if (end < 0)
                return;
            p.replace(start, end - start, value);
        } else if (p[at - 1] == '<' && after < p.size() && p[after] == '>') {
            const qsizetype start = after + 1;
            const qsizetype end = p.indexOf("</" + name + ">", start);
            if (end < 0)
                return;
            // Only a plain value: an element holding other elements is not one of these.
            if (p.mid(start, end - start).contains('<'))
                continue;
            p.replace(start, end - start, value);
        }
    }
}

} // namespace

QByteArray XmpForTrim(const QByteArray& packet, QSize trim) {
    if (packet.isEmpty() || packet.size() > imageio::kMostXmpBytes)
        return {};
    // XMP is UTF-8 text holding an RDF description.
    const QString text = QString::fromUtf8(packet);
    if (text.contains(QChar::ReplacementCharacter) ||
        (!packet.contains("<x:xmpmeta") && !packet.contains("<rdf:RDF")))
        return {};
    QByteArray p = packet;
    const QByteArray w = QByteArray::number(trim.width()), h = QByteArray::number(trim.height());
    const std::pair<const char*, const QByteArray*> sizes[] = {{"exif:PixelXDimension", &w},
                                                               {"exif:PixelYDimension", &h},
                                                               {"tiff:ImageWidth", &w},
                                                               {"tiff:ImageLength", &h}};
    SetProperty(p, "tiff:Orientation", "1");
    for (const auto& [name, value] : sizes)
        SetProperty(p, name, *value);
    return p.size() <= imageio::kMostXmpBytes ? p : QByteArray();
}

} // namespace encoder
