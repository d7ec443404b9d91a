#include "ScreenEngine.h"

#include "pixels/PhotoData.h"

#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

namespace ui {

namespace {

// Pictures this large are first shown as a likeness: their exact rescale takes tens of
// milliseconds and more.
constexpr int64_t kQuickPixels = 6'000'000;
// The exact copy is started a frame after the likeness: on all the cores, reading the whole
// picture, it would slow the display server taking the likeness to the screen.
constexpr int kRefineAfterMs = 16;

} // namespace

struct ScreenEngine::Refining {
    std::atomic<bool> cancel{false};
    std::function<void()> work; // on `thread`, once started
    std::thread thread;
    QImage result;
    qint64 key = 0; // of the picture it is made from
};

ScreenEngine::ScreenEngine() {
    s_.bitmap.SetEditedInPlace(); // the marks are drawn straight into it
}

ScreenEngine::~ScreenEngine() {
    StopRefining();
}

ScreenEngine::Viewport ScreenEngine::View() const {
    return GetViewport ? GetViewport() : Viewport{};
}

void ScreenEngine::Repaint(const QRect& area) {
    if (OnRepaint)
        OnRepaint(area);
}

void ScreenEngine::SetBitmap(const Bitmap& source, Likeness likeness) {
    SetBitmap(source);
    if (s_.screenStale)
        likeness_ = std::move(likeness);
}

ScreenEngine::Likeness ScreenEngine::LikenessOf(const Bitmap& picture, const QRect& rect) const {
    const qint64 clean =
        s_.markedKey != 0 && s_.bitmap.Key() == s_.markedKey ? s_.markedCleanKey : s_.bitmap.Key();
    const QSize size(picture.Width(), picture.Height());
    if (s_.rows >= 0 || s_.cleanScreen.isNull() || picture.Key() != clean ||
        s_.cleanScreenKey != clean || s_.cleanScreen.size() != s_.scaler.Target() ||
        s_.scaler.Source() != size || rect.isEmpty() || !QRect(QPoint(), size).contains(rect))
        return {};
    Likeness l{s_.cleanScreen, s_.scaler.TargetRect(rect), {}, {}};
    if (displayedCleanKey_ == clean && displayedClean_.size() == s_.cleanScreen.size() &&
        displayedCleanColours_) {
        l.displayed = displayedClean_;
        l.colours = displayedCleanColours_;
    }
    return l;
}

namespace {

// `area` of `screen` at `want` (device pixels); null where it would be coarse. Each pixel
// is one of the screen's, so the pixels converted come out as the converted pixels would.
QImage Resampled(const QImage& screen, const QRect& area, const QSize& want) {
    if (screen.isNull() || area.isEmpty() || !screen.rect().contains(area) ||
        area.width() * 2 < want.width() || area.height() * 2 < want.height())
        return {};
    // Picked, not filtered: the screen pixels are already means of their cells, and the
    // exact copy follows within a few frames. Filtering them again cost as much as all the
    // rest of a release, four times that at twice the screen's ratio.
    if (area.size() == want) // own pixels: the view's own screen copy may go first
        return screen.copy(area).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage part(screen.constScanLine(area.top()) + qsizetype{area.left()} * 4, area.width(),
                      area.height(), screen.bytesPerLine(), screen.format());
    return part.scaled(want, Qt::IgnoreAspectRatio, Qt::FastTransformation)
        .convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

} // namespace

void ScreenEngine::SetBitmap(const Bitmap& source) {
    likeness_ = {};
    likenessDisplayed_ = QImage();
    // The same unchanged pixels again (the original view on every press) need no new
    // screen copy.
    const bool same =
        source.Key() == s_.sourceKey && s_.bitmap.Key() == s_.assignedKey && s_.rows < 0;
    // A stand-in counts once its screen copy is made whole.
    const bool standIn = std::exchange(standIn_, false) && !same && ScreenIsCurrent() &&
                         (s_.rows < 0 || s_.screenRows >= s_.scaler.Target().height());
    s_.rows = -1;
    s_.bitmap.Assign(source);
    s_.sourceKey = source.Key();
    s_.assignedKey = s_.bitmap.Key();
    if (same)
        return;
    StopRefining();
    standInScreen_ = standIn ? s_.screen : QImage();
    // The clean picture again (the work view on every press) has its screen copy kept.
    if (!s_.cleanScreen.isNull() && source.Key() == s_.cleanScreenKey && ScreenSizeMatches()) {
        s_.screen = s_.cleanScreen;
        s_.screenStale = false;
    } else {
        s_.screenStale = true;
    }
    Touched();
    Repaint();
}

void ScreenEngine::ShowPreview(const Bitmap& preview) {
    SetBitmap(preview);
    standIn_ = true;
}

void ScreenEngine::ShowRows(const Bitmap& picture, int rows) {
    const int height = picture.Height();
    rows = std::clamp(rows, 0, height);
    standIn_ = rows >= height;
    if (s_.rows >= 0 && picture.Key() == s_.sourceKey && s_.bitmap.Key() == s_.assignedKey) {
        if (rows <= s_.rows)
            return;
        s_.rows = rows;
    } else {
        StopRefining();
        s_.bitmap.Assign(picture);
        s_.sourceKey = picture.Key();
        s_.assignedKey = s_.bitmap.Key();
        s_.markedKey = s_.markedCleanKey = 0;
        s_.marked.clear();
        s_.frames.clear();
        s_.markedRegion = QRegion();
        s_.markedClean = Bitmap();
        s_.cleanScreen = QImage();
        s_.cleanScreenKey = 0;
        cleanSums_.Clear();
        s_.rows = rows;
        s_.screenStale = true;
        standInScreen_ = QImage();
        likeness_ = {};
        likenessDisplayed_ = QImage();
    }
    if (ScreenIsCurrent())
        ScaleShownRows();
    Repaint();
}

void ScreenEngine::ScaleShownRows() {
    const QSize target = s_.scaler.Target();
    const int height = s_.bitmap.Height();
    // The screen rows before the first whose cell meets a row not yet shown.
    const int covered = s_.rows >= height
                            ? target.height()
                            : s_.scaler.TargetRect(QRect(0, s_.rows, s_.bitmap.Width(), 1)).top();
    if (covered <= s_.screenRows)
        return;
    // A large picture's rows as a likeness (nothing is drawn on them): the exact copy
    // follows with the whole picture.
    const bool sampled =
        int64_t{s_.bitmap.Width()} * height >= kQuickPixels &&
        s_.scaler.ScaleSampled(s_.bitmap.Image(), 4, s_.screen, s_.screenRows, covered);
    if (!sampled)
        s_.scaler.Scale(s_.bitmap.Image(), s_.screen,
                        QRect(0, s_.screenRows, target.width(), covered - s_.screenRows));
    Touched(QRect(0, s_.screenRows, target.width(), covered - s_.screenRows));
    s_.screenRows = covered;
}

void ScreenEngine::ShowMarked(const Bitmap& clean, const std::function<void(Canvas&)>& paint) {
    const bool current = s_.markedKey != 0 && s_.bitmap.Key() == s_.markedKey &&
                         clean.Key() == s_.markedCleanKey && !clean.IsEmpty();
    s_.markedKey = 0; // unknown until this call has finished
    if (!current) {
        SetBitmap(clean);
        s_.bitmap.Detach(); // the one full copy, made once per picture
        s_.marked.clear();
        s_.frames.clear();
    }
    // The marks are recorded first, so that only where they change anything is painted.
    std::vector<QRect> bands;
    std::vector<RoundedFrame> frames;
    if (paint) {
        Canvas canvas(s_.bitmap, Canvas::Record);
        canvas.BeginScene();
        paint(canvas);
        canvas.EndScene();
        bands = canvas.Touched();
        frames = canvas.Frames();
    }
    QRegion changed;
    for (const QRect& r : s_.marked)
        changed += r;
    QRegion region;
    for (const QRect& r : bands)
        region += r;
    changed += region;
    if (frames.size() == 1 && s_.frames.size() == 1)
        for (const QRect& r : frames.front().SameAs(s_.frames.front()))
            changed -= r;
    // Put back, then stroked: each pixel is written before it is read, so a copy-on-write
    // picture copies just these pages (a read first would map its neighbours as well).
    for (const QRect& r : changed)
        s_.bitmap.CopyFromBitmap(clean, {r.left(), r.top(), r.right() + 1, r.bottom() + 1},
                                 r.left(), r.top());
    const QRegion paintAt = changed.intersected(region);
    if (!frames.empty() && !paintAt.isEmpty()) {
        QImage& image = s_.bitmap.EditImage();
        for (const QRect& r : paintAt)
            for (const RoundedFrame& f : frames)
                f.Paint(image, r);
    }
    s_.marked = std::move(bands);
    s_.frames = std::move(frames);
    s_.markedRegion = region;
    s_.bitmap.SetDiffersOnlyIn(region); // everything else was put back from `clean`
    s_.markedCleanKey = clean.Key();
    s_.markedClean = clean; // shares the pixels
    s_.markedKey = s_.bitmap.Key();
    Rescale(changed); // after a new copy the whole screen copy is redone anyway
}

void ScreenEngine::Restore(State state) {
    StopRefining();
    standIn_ = false;
    standInScreen_ = QImage();
    likeness_ = {};
    likenessDisplayed_ = QImage();
    s_ = std::move(state);
    cleanSums_.Clear();
    // Saved while its exact copy was still being made: what was shown stands in again
    // while it is made anew.
    const qint64 clean =
        s_.markedKey != 0 && s_.bitmap.Key() == s_.markedKey ? s_.markedCleanKey : s_.bitmap.Key();
    if (s_.rows < 0 && !s_.screenStale && !s_.screen.isNull() && s_.cleanScreenKey != clean) {
        standInScreen_ = s_.screen;
        s_.screenStale = true;
    }
    Touched();
    Repaint();
}

void ScreenEngine::Rescale(const QRegion& changed) {
    if (!ScreenIsCurrent()) {
        s_.screenStale = true;
        Repaint();
        return;
    }
    const QRectF fit = FitRect();
    const double dpr = View().devicePixelRatio;
    // Overlapping changes (the old and the new frame) are rescaled once.
    QRegion cells;
    for (const QRect& r : changed)
        cells += s_.scaler.TargetRect(r);
    for (const QRect& t : cells) {
        RescaleCells(t);
        // Target pixels back to widget coordinates, padded for rounding.
        const QRectF w(fit.left() + t.left() / dpr, fit.top() + t.top() / dpr, t.width() / dpr,
                       t.height() / dpr);
        Repaint(w.toAlignedRect().adjusted(-1, -1, 1, 1));
    }
}

void ScreenEngine::RescaleCells(const QRect& t) {
    const QImage& image = s_.bitmap.Image();
    const QImage& clean = s_.markedClean.Image();
    const QImage::Format f = image.format();
    const bool exact = !s_.cleanScreen.isNull() && s_.cleanScreenKey == s_.markedCleanKey &&
                       s_.markedKey != 0 && s_.cleanScreen.size() == s_.scaler.Target() &&
                       clean.size() == image.size() && clean.format() == f &&
                       (f == QImage::Format_RGB32 || f == QImage::Format_ARGB32);
    if (exact)
        s_.scaler.ScaleMarked(image, clean, s_.markedRegion, s_.cleanScreen, cleanSums_, s_.screen,
                              t);
    else
        s_.scaler.Scale(image, s_.screen, t);
    Touched(t);
}

QRect ScreenEngine::DeviceFitRect() const {
    const Viewport v = View();
    if (s_.bitmap.IsEmpty() || v.size.width() <= 0 || v.size.height() <= 0)
        return {};
    // Whole device pixels, so the screen copy is blitted as it is, never resampled again.
    const double dpr = v.devicePixelRatio;
    const double vw = v.size.width() * dpr, vh = v.size.height() * dpr;
    const double s = std::min(vw / s_.bitmap.Width(), vh / s_.bitmap.Height());
    const int w = std::max(1, int(std::lround(s_.bitmap.Width() * s)));
    const int h = std::max(1, int(std::lround(s_.bitmap.Height() * s)));
    return QRect(int(std::lround((vw - w) / 2)), int(std::lround((vh - h) / 2)), w, h);
}

QRectF ScreenEngine::FitRect() const {
    const QRect d = DeviceFitRect();
    const double dpr = View().devicePixelRatio;
    return QRectF(d.x() / dpr, d.y() / dpr, d.width() / dpr, d.height() / dpr);
}

bool ScreenEngine::ScreenSizeMatches() const {
    return DeviceFitRect().size() == s_.scaler.Target() &&
           QSize(s_.bitmap.Width(), s_.bitmap.Height()) == s_.scaler.Source();
}

bool ScreenEngine::ScreenIsCurrent() const {
    if (s_.screenStale || s_.screen.isNull())
        return false;
    return ScreenSizeMatches();
}

void ScreenEngine::RebuildScreen() {
    StopRefining();
    s_.screenStale = false;
    Touched();
    const QSize want = DeviceFitRect().size();
    if (s_.rows >= 0) {
        s_.screen = QImage();
        s_.screenRows = 0;
        if (want.isEmpty())
            return;
        // Nothing where no row has come yet: the background shows there.
        s_.scaler = BoxScaler(QSize(s_.bitmap.Width(), s_.bitmap.Height()), want);
        s_.screen = AtRatio(QImage(want, QImage::Format_ARGB32_Premultiplied));
        s_.screen.fill(Qt::transparent);
        ScaleShownRows();
        return;
    }
    if (want.isEmpty()) {
        s_.screen = s_.cleanScreen = QImage();
        s_.cleanScreenKey = 0;
        s_.scaler = BoxScaler();
        cleanSums_.Clear();
        return;
    }
    const BoxScaler scaler(QSize(s_.bitmap.Width(), s_.bitmap.Height()), want);
    // Showing a clean picture with marks: the clean one scaled whole, then the cells under
    // the marks from the view's own pixels. Every other cell holds the same pixels in both,
    // so this is the full rescale to the bit, and the view's copy is read only under marks.
    const bool marked = s_.markedKey != 0 && s_.bitmap.Key() == s_.markedKey &&
                        !s_.markedClean.IsEmpty() && s_.markedClean.Key() == s_.markedCleanKey &&
                        s_.markedClean.Width() == s_.bitmap.Width() &&
                        s_.markedClean.Height() == s_.bitmap.Height();
    const Bitmap& base = marked ? s_.markedClean : s_.bitmap;
    const bool large = int64_t{base.Width()} * base.Height() >= kQuickPixels;
    const bool made = s_.cleanScreenKey == base.Key();
    // What stood in for this picture as it came is shown until its exact copy is made:
    // drawn on or not, the view then has its first look at no cost.
    QImage standIn = std::exchange(standInScreen_, QImage());
    const Likeness likeness = std::exchange(likeness_, Likeness{});
    if (large && !made && !standIn.isNull() && standIn.size() == want) {
        Refine(base, scaler, std::move(standIn));
        if (marked)
            RescaleMarkedCells();
        return;
    }
    if (!marked && quickFirstLook_ && large && !made) {
        QImage quick = Resampled(likeness.screen, likeness.area, want);
        if (!quick.isNull() && likeness.colours) {
            likenessDisplayed_ = Resampled(likeness.displayed, likeness.area, want);
            likenessColours_ = likeness.colours;
        }
        if (quick.isNull())
            quick = scaler.ScaleSampled(base.Unpatched(), 4);
        if (!quick.isNull()) {
            Refine(base, scaler, std::move(quick));
            return;
        }
    }
    if (s_.cleanScreen.isNull() || s_.cleanScreenKey != base.Key() ||
        s_.cleanScreen.size() != want || s_.scaler.Source() != scaler.Source()) {
        s_.cleanScreen = AtRatio(scaler.ScaleAll(base.Image()));
        s_.cleanScreenKey = base.Key();
        cleanSums_.Clear();
    }
    s_.scaler = scaler;
    s_.screen = s_.cleanScreen;
    if (marked)
        RescaleMarkedCells();
}

QImage ScreenEngine::AtRatio(QImage screen) const {
    // Set while no one else holds the image: set on a shared one, it copies every pixel.
    screen.setDevicePixelRatio(View().devicePixelRatio);
    return screen;
}

void ScreenEngine::RescaleMarkedCells() {
    QRegion cells;
    for (const QRect& r : s_.marked)
        cells += s_.scaler.TargetRect(r);
    for (const QRect& t : cells)
        RescaleCells(t);
}

void ScreenEngine::Refine(const Bitmap& base, const BoxScaler& scaler, QImage quick) {
    s_.scaler = scaler;
    s_.screen = AtRatio(std::move(quick));
    s_.cleanScreen = QImage();
    s_.cleanScreenKey = 0;
    cleanSums_.Clear();
    auto job = std::make_shared<Refining>();
    job->key = base.Key();
    // The likeness leaves out a trim's frame pixels; the exact copy has them.
    // The thread holds its own reference to the pixels, and the view waits for it to end
    // before it lets go of anything, so nothing it reads goes away or changes meanwhile.
    job->work = [this, job = std::weak_ptr<Refining>(job), rows = base.Unpatched(),
                 patches = base.Patches(), scaler, ratio = View().devicePixelRatio] {
        const std::shared_ptr<Refining> held = job.lock();
        if (!held)
            return;
        Refining* const r = held.get();
        // A trim carrying the frame's pixels is put together here, off the window's thread.
        const QImage source = patches.empty() ? rows : Bitmap::Composed(rows, patches, &r->cancel);
        if (!source.isNull()) {
            r->result = scaler.ScaleAll(source, &r->cancel);
            r->result.setDevicePixelRatio(ratio);
        }
        if (!r->cancel.load())
            QMetaObject::invokeMethod(
                this,
                [this, job] {
                    if (const std::shared_ptr<Refining> done = job.lock();
                        done && refining_ == done)
                        TakeRefined();
                },
                Qt::QueuedConnection);
    };
    QTimer::singleShot(kRefineAfterMs, this, [this, job = std::weak_ptr<Refining>(job)] {
        if (const std::shared_ptr<Refining> r = job.lock();
            r && refining_ == r && !r->thread.joinable())
            r->thread = std::thread(r->work);
    });
    refining_ = std::move(job);
}

void ScreenEngine::TakeRefined() {
    const std::shared_ptr<Refining> job = std::move(refining_);
    if (job->thread.joinable())
        job->thread.join();
    else
        job->work(); // asked for before it was started: made here
    s_.screen = s_.cleanScreen = job->result;
    s_.cleanScreenKey = job->key;
    // Marks drawn meanwhile go on the exact copy too.
    if (s_.markedKey != 0 && s_.bitmap.Key() == s_.markedKey && s_.markedCleanKey == job->key)
        RescaleMarkedCells();
    Touched();
    Repaint();
}

void ScreenEngine::StopRefining() {
    if (!refining_)
        return;
    refining_->cancel = true;
    if (refining_->thread.joinable())
        refining_->thread.join();
    refining_.reset();
}

const QImage& ScreenEngine::ShownScreen() {
    if (!ScreenIsCurrent())
        RebuildScreen();
    return Displayed();
}

const QImage& ScreenEngine::ScreenImage() {
    ShownScreen();
    if (refining_)
        TakeRefined();
    return Displayed();
}

void ScreenEngine::Touched(const QRect& area) {
    // Nothing is kept to bring up to date where the screen copy is shown as it is.
    if (area.isEmpty() || !colours_)
        displayedAll_ = true;
    else if (!displayedAll_)
        displayedStale_ += area;
}

const QImage& ScreenEngine::Displayed() {
    // Looked at anew only for another picture: marks leave its profile as it is.
    const QImage& picture = s_.bitmap.Image();
    if (coloursOf_ != s_.sourceKey || !coloursKnown_) {
        const QByteArray conversion = imageio::ScreenConversionBytes(picture);
        if (conversion != conversion_) {
            colours_ = ScreenColours::For(conversion);
            conversion_ = conversion;
            displayedAll_ = true;
        }
        coloursOf_ = s_.sourceKey;
        coloursKnown_ = true;
    }
    if (!colours_ || s_.screen.isNull()) {
        displayedClean_ = QImage();
        displayedCleanKey_ = 0;
        displayed_ = QImage();
        displayedStale_ = QRegion();
        displayedAll_ = true;
        return s_.screen;
    }
    // A picture without alpha has an opaque screen copy, but for rows still to come.
    const bool opaque = !s_.bitmap.Image().hasAlphaChannel() && s_.rows < 0;
    if (displayedAll_ || displayed_.size() != s_.screen.size() ||
        displayed_.format() != s_.screen.format()) {
        // The clean picture, or a likeness of it, shown again: converted before.
        const bool clean = opaque && !s_.cleanScreen.isNull() &&
                           s_.screen.constBits() == s_.cleanScreen.constBits();
        const QImage likeness = std::exchange(likenessDisplayed_, QImage());
        if (clean && displayedCleanKey_ == s_.cleanScreenKey &&
            displayedCleanColours_ == colours_ && displayedClean_.size() == s_.screen.size()) {
            displayed_ = displayedClean_;
        } else if (opaque && likenessColours_ == colours_ && likeness.size() == s_.screen.size()) {
            displayed_ = likeness;
        } else {
            displayed_ = s_.screen.copy();
            colours_->Convert(displayed_, displayed_.rect(), opaque);
            if (clean) {
                displayedClean_ = displayed_; // shared until a mark is converted into it
                displayedCleanKey_ = s_.cleanScreenKey;
                displayedCleanColours_ = colours_;
            }
        }
    } else {
        // Only what changed since: the screen copy's own rows into ours, then converted.
        for (const QRect& r : displayedStale_) {
            const QRect in = r.intersected(s_.screen.rect());
            for (int y = in.top(); y <= in.bottom(); ++y)
                std::memcpy(displayed_.scanLine(y) + in.left() * 4,
                            s_.screen.constScanLine(y) + in.left() * 4, size_t(in.width()) * 4);
            colours_->Convert(displayed_, in, opaque);
        }
    }
    displayedAll_ = false;
    displayedStale_ = QRegion();
    return displayed_;
}

} // namespace ui
