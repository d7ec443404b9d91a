/*
 * Loads and saves image files through Qt's reader and writer, turning each failure into an
 * exception that names the path.
 */
#include "Codecs.h"

#include "Exception.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QSaveFile>

namespace ui {

QImage LoadImageFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw EFileError(
            QStringLiteral("Cannot open file \"%1\". %2").arg(path, file.errorString()));
    QImageReader reader(&file);
    // Turns the picture as its orientation metadata asks, so width and height may be swapped from
    // the stored ones.
    reader.setAutoTransform(true);
    QImage image = reader.read();
    if (image.isNull())
        throw Exception(QStringLiteral("ビットマップの読み込みに失敗しました (%1)。").arg(path));
    return image;
}

void SaveImageFile(const QImage& image, const QString& path) {
    const QByteArray format = QFileInfo(path).suffix().toLower().toLatin1();
    QSaveFile file(path);
    if (image.isNull() || !file.open(QIODevice::WriteOnly))
        throw Exception(QStringLiteral("Cannot save \"%1\"").arg(path));
    QImageWriter writer(&file, format);
    // The data goes to a temporary file that replaces the target only at commit; a failed write
    // throws before that and discards it.
    if (!writer.write(image) || !file.commit())
        throw Exception(QStringLiteral("Cannot save \"%1\"").arg(path));
}

} // namespace ui
