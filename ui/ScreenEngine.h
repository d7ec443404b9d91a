#pragma once

#include "ScreenColours.h"
#include "raster/Bitmap.h"
#include "raster/BoxScale.h"

#include <QObject>
#include <QRegion>
#include <functional>
#include <memory>
#include <vector>

namespace ui {

// What an image view shows, without the widget: the picture, the marks drawn on it, and its
// screen copy (the picture fitted to the view in device pixels), kept up to date with as
// little work as the change allows, refined on a thread of its own for a large picture.
class ScreenEngine : public QObject {
    Q_OBJECT
public:
    ScreenEngine();
    ~ScreenEngine() override;

    // The view's size in widget units and its device pixel ratio, asked for whenever the
    // screen copy's size matters: they change with the window and the screen.
    struct Viewport {
        QSize size;
        double devicePixelRatio = 1;
    };
    std::function<Viewport()> GetViewport;

    const Bitmap& GetBitmap() const { return s_.bitmap; }
    // Deep copy of size and pixels; the screen copy is made anew.
    void SetBitmap(const Bitmap& source);

    // Screen pixels that already show a picture about to be shown elsewhere: `area` of
    // `screen` covers all of it.
    struct Likeness {
        QImage screen;
        QRect area;
        // The same pixels as the screen shows them, converted with `colours` (null where
        // the picture needs no conversion or none is made yet).
        QImage displayed;
        std::shared_ptr<const ScreenColours> colours;
    };
    // Where this view's exact screen copy of `picture` shows its pixels `rect` (a piece to
    // be cut from it); null when the view has no such copy or the piece is not all inside.
    Likeness LikenessOf(const Bitmap& picture, const QRect& rect) const;
    // As SetBitmap; a large picture set with the views' quick first look is first shown as
    // `likeness` resampled, where that is no coarser than half the view's own pixels, not
    // as a likeness sampled from the picture's own pixels.
    void SetBitmap(const Bitmap& source, Likeness likeness);

    // Shows `clean` with marks drawn by `paint` (nothing when it is empty) on an open
    // canvas: afterwards the bitmap equals a fresh copy of `clean` with the marks.
    //
    // Why not a fresh copy each time: on a 24-megapixel photo one copy is about 100 MB per
    // pointer move, and the screen copy would be rescaled whole. When the engine still shows
    // the same `clean` with its own earlier marks, only the pixels where the old and the new
    // marks differ are put back from `clean` and painted, and only the screen pixels over
    // them are redone, from sums of `clean` and the marked pixels alone.
    void ShowMarked(const Bitmap& clean, const std::function<void(Canvas&)>& paint);

    // The first `rows` rows of `picture`, fitted as the whole picture will be, over nothing
    // (the view's background shows below them): for a picture still being decoded, whose
    // rows fill in as it goes. Called again with the same picture and more rows, only the
    // screen rows newly covered are made. Any other call shows whole pictures again.
    void ShowRows(const Bitmap& picture, int rows);
    // A small likeness of the picture coming (a decoder's preview), shown as SetBitmap
    // shows a picture. Until another picture is shown, its screen copy stands in for the
    // coming picture's while that one's is made on a thread, where the two are the same
    // size: so are all of the rows, once ShowRows has shown them.
    void ShowPreview(const Bitmap& preview);
    // How many of the bitmap's rows are shown; all of them but while ShowRows is in use.
    int ShownRows() const { return s_.rows < 0 ? s_.bitmap.Height() : s_.rows; }
    // The screen copy's rows that hold the picture, from the top: all of them but while
    // ShowRows is in use (below them nothing has come yet).
    int ScreenRowsMade() const { return s_.rows < 0 ? s_.screen.height() : s_.screenRows; }
    // Whether those rows cover every pixel they are drawn over: a picture without alpha.
    bool ShownOpaque() const { return !s_.bitmap.Image().hasAlphaChannel(); }

    // All that is shown, to be put back as it was (pixels are shared, not copied): one value,
    // so that nothing is left out of a copy.
    struct State {
        Bitmap bitmap, markedClean;
        // What SetBitmap last took, as keys: the same unchanged pixels need no new screen
        // copy.
        qint64 sourceKey = 0, assignedKey = 0;
        // What ShowMarked last showed: `clean`'s key and the bitmap's key after marking.
        qint64 markedCleanKey = 0, markedKey = 0;
        std::vector<QRect> marked;        // the pixels the marks changed
        std::vector<RoundedFrame> frames; // what the marks drew
        QRegion markedRegion;             // `marked` as one region
        QImage screen;
        // The screen copy of the picture keyed `cleanScreenKey` (the clean one under marks).
        QImage cleanScreen;
        qint64 cleanScreenKey = 0;
        BoxScaler scaler;
        bool screenStale = true;
        // While ShowRows is in use: the bitmap's rows shown, and the screen rows made.
        int rows = -1, screenRows = 0;
    };
    State Save() const { return s_; }
    void Restore(State state);

    // For a picture of many pixels, the screen copy is first a sampled likeness, shown at
    // once, and then the exact one, made on another thread (for views nothing is drawn on).
    void SetQuickFirstLook() { quickFirstLook_ = true; }
    bool IsRefining() const { return refining_ != nullptr; }

    // The screen copy to paint now, in sRGB: made first if the picture or the size changed.
    const QImage& ShownScreen();
    // The exact screen copy, in sRGB: waits for it when the likeness is shown.
    const QImage& ScreenImage();
    // Where the screen copy lies in the view: device pixels, and widget units.
    QRect DeviceFitRect() const;
    QRectF FitRect() const;

    // Asked to repaint this part of the view (widget units); all of it when empty.
    std::function<void(const QRect&)> OnRepaint;

private:
    bool ScreenIsCurrent() const;
    bool ScreenSizeMatches() const;
    void RebuildScreen();
    // The screen rows that the shown rows cover, made where they are not yet.
    void ScaleShownRows();
    // Starts making the exact screen copy of `base` beside, `quick` shown meanwhile.
    void Refine(const Bitmap& base, const BoxScaler& scaler, QImage quick);
    // For a view drawn on: its marked cells on the exact clean copy, from its own pixels.
    void RescaleMarkedCells();
    // A new screen copy, told the screen's device pixel ratio it is made for.
    QImage AtRatio(QImage screen) const;
    void TakeRefined();
    void StopRefining();
    void Rescale(const QRegion& changed);
    // Screen pixels `cells` anew: from the clean screen copy where no mark reaches, else
    // from the clean cell's sums with the marked pixels' difference.
    void RescaleCells(const QRect& cells);
    void Repaint(const QRect& area = {});
    Viewport View() const;
    // The screen copy's pixels in `area` (all of it when empty) changed.
    void Touched(const QRect& area = {});
    // The screen copy as the screen shows it: converted to sRGB where that changes it.
    const QImage& Displayed();

    State s_;
    BoxScaler::CellCache cleanSums_; // the clean cells' sums, as far as they were needed
    bool quickFirstLook_ = false;
    // The screen copy shows a preview, or all the rows, of the picture to come.
    bool standIn_ = false;
    // That screen copy, kept for the picture that came, until its own screen copy is made.
    QImage standInScreen_;
    Likeness likeness_; // for the picture last set, until its screen copy is made
    // The likeness as the screen shows it, for the first conversion of its screen copy.
    QImage likenessDisplayed_;
    std::shared_ptr<const ScreenColours> likenessColours_;
    // The clean screen copy converted, as it was before any mark: shown again at no cost
    // (each press shows the clean picture again), and a piece's likeness taken from it.
    QImage displayedClean_;
    qint64 displayedCleanKey_ = 0;
    std::shared_ptr<const ScreenColours> displayedCleanColours_;
    struct Refining;
    std::shared_ptr<Refining> refining_; // the exact screen copy being made, if any
    // The screen copy converted for the screen, where the picture's colour space asks it,
    // and what of it is to be converted anew.
    qint64 coloursOf_ = 0; // the key of the picture they were found for
    bool coloursKnown_ = false;
    QByteArray conversion_;
    std::shared_ptr<const ScreenColours> colours_;
    QImage displayed_;
    QRegion displayedStale_;
    bool displayedAll_ = true;
};

} // namespace ui
