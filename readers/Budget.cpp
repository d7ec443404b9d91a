/*
 * Decides from the sizes a header claims whether a decode may go on, and keeps the total of memory
 * granted and the sentence explaining a refusal. Both Admit forms meet in the one that takes the
 * final size, which passes growth to the grant callback. FitSize works out the shrunk size, both
 * there and for finished pictures.
 */
#include "Reader.h"

#include <algorithm>
#include <cmath>

namespace decoder {

using namespace imageio; // the kept formats, the hand-over

namespace {

// Rounds up, so that a need just past the limit does not read as equal to it: 4 GiB and one byte
// gives 4097, not 4096.
QString Megabytes(int64_t bytes) {
    return QString::number((bytes + (1 << 20) - 1) >> 20);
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
        Say(QStringLiteral("画像の大きさが %1とされていて、正しくありません。").arg(size));
        return false;
    }
    if (int64_t{claimed.width()} * claimed.height() > kMostPixels || out.width() > maxSide_ ||
        out.height() > maxSide_) {
        Say(QStringLiteral("大きすぎます: %1で、上限の %2 メガピクセルを超えます。")
                .arg(size)
                .arg(kMostPixels / 1000000));
        return false;
    }
    if (need < 0 || need > kMostBytes) {
        Say(QStringLiteral("大きすぎます: %1を読むには %2 MiB が要り、上限の %3 MiB を超えます。")
                .arg(size, Megabytes(need), Megabytes(kMostBytes)));
        return false;
    }
    // What the decoder says it holds, with room for what it does not count, and never less
    // than the rule of thumb of three pictures. A fallback decoder of the same file reuses
    // what the first let go of.
    const int64_t held = std::max(Cap(out, deep), need + need / 4 + kAllowance);
    // Only growth is announced: with 564 MiB granted, a later 600 MiB passes on 36 and a smaller
    // one nothing.
    if (held > granted_) {
        if (grant_)
            grant_(held - granted_);
        granted_ = held;
    }
    return true;
}

bool Budget::Admit(QSize claimed, bool deep, int64_t need) {
    return Admit(claimed, FitSize(claimed, maxSide_), deep, need);
}

QSize FitSize(QSize s, int maxSide) {
    if (s.width() <= maxSide && s.height() <= maxSide)
        return s;
    // The tighter side sets the factor: 4000 × 3000 within 1000 gives 0.25, so 1000 × 750. For
    // 10000 × 3 the height would round to 0, and the clamp makes it 1. maxSide must be at least 1.
    const double f = std::min(double(maxSide) / s.width(), double(maxSide) / s.height());
    return {std::clamp(int(std::lround(s.width() * f)), 1, maxSide),
            std::clamp(int(std::lround(s.height() * f)), 1, maxSide)};
}

QString DamagedWhy(const char* kind, const QString& what) {
    return what.isEmpty()
               ? QStringLiteral("%1 のデータが壊れています。").arg(QLatin1String(kind))
               : QStringLiteral("%1 のデータが壊れています (%2)。").arg(QLatin1String(kind), what);
}

QString CutShortWhy(const char* kind) {
    return QStringLiteral("%1 のデータが途中で切れています。").arg(QLatin1String(kind));
}

} // namespace decoder
