#include "Photos.h"

#include <QImage>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <map>

namespace bench {

const QString& PhotoJpeg(int megapixels) {
    static QTemporaryDir dir;
    static std::map<int, QString> made;
    QString& path = made[megapixels];
    if (!path.isEmpty())
        return path;
    const int h = int(std::lround(std::sqrt(megapixels * 1e6 / 1.5)));
    const int w = h * 3 / 2;
    QImage img(w, h, QImage::Format_RGB32);
    uint32_t seed = 12345;
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int grain = int(seed >> 28) - 8;
            line[x] = qRgb(std::clamp(x * 250 / w + grain, 0, 255),
                           std::clamp(y * 250 / h + grain, 0, 255),
                           std::clamp((x + y) * 250 / (w + h) + grain, 0, 255));
        }
    }
    path = dir.filePath(QStringLiteral("photo-%1mp.jpg").arg(megapixels));
    img.save(path, "JPEG", 92);
    return path;
}

} // namespace bench
