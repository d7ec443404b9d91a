#include "Unit1.h"

#include "base/Exception.h"
#include "base/SysUtils.h"
#include "base/Trace.h"
#include "open/HandedMemory.h"
#include "save/EncoderProgram.h"
#include "save/Saving.h"
#include "selection/Overlay.h"
#include "selection/SelectionState.h"
#include "ui/Application.h"
#include "ui/BusyCursor.h"

#include <variant>

using sel::ModeIdle;
using sel::ModeMove;
using sel::ModeSelect;
using sel::SelectionState;
using sel::Trunc;
using sel::WorkBitmap;

TForm1* Form1 = nullptr;

// The selection's size and origin in bitmap pixels, as the trim takes them.
void TForm1::ShowSelectionSize() {
    static const QString workViewHint =
        QStringLiteral("左ドラッグで範囲を選び、右ドラッグで動かします");
    static const QString resultHint = QStringLiteral("切り抜いた部分です (Ctrl+C でコピー)");
    const auto& s = SelectionState;
    const int32_t width = Trunc(s.SelRight - s.SelLeft);
    const int32_t height = Trunc(s.SelBottom - s.SelTop);
    const QString size = width > 0 && height > 0 ? QStringLiteral("%1 × %2 px at %3, %4")
                                                       .arg(width)
                                                       .arg(height)
                                                       .arg(s.SelLeft.Value())
                                                       .arg(s.SelTop.Value())
                                                 : QString();
    Image2->SetHint(size.isEmpty() ? workViewHint : size);
    Image3->SetHint(size.isEmpty() ? resultHint : size);
}

void DrawSelection() {
    sel::DrawSelection(SelectionState, WorkBitmap, *Form1->Image2);
    Form1->ShowSelectionSize();
}

void CropToResult(const ui::Bitmap& source) {
    ui::BusyCursor busy; // a trim of a large photo is rescaled for its view
    auto& s = SelectionState;
    const ui::TRect rect{s.SelLeft.Value(), s.SelTop.Value(), Trunc(s.SelRight),
                         Trunc(s.SelBottom)};
    // Apart from the rectangle: with a negative right or bottom edge they differ.
    const int32_t width = Trunc(s.SelRight - s.SelLeft);
    const int32_t height = Trunc(s.SelBottom - s.SelTop);
    ui::Bitmap piece(width, height);
    piece.CopyFromBitmap(source, rect, 0, 0);
    // The work view shows these pixels already: the trim's first look comes from there.
    if (rect.Right - rect.Left == width && rect.Bottom - rect.Top == height)
        Form1->Image3->SetBitmap(piece, *Form1->Image2, source, rect);
    else
        Form1->Image3->SetBitmap(piece);
    Form1->ShowSelectionSize();
}

QString AskSaveFileName() {
    if (!Form1->SaveDialog1->Execute())
        return {};
    const QString F = Form1->SaveDialog1->FileName;
    const QString ext = base::ExtractFileExt(F);
    const QString name = base::ExtractFileName(F);
    // A bare extension such as ".png" is refused without a word.
    if (name.isEmpty() || name.indexOf(u'.') == 0)
        return {};
    if (ext.isEmpty())
        return F + QStringLiteral(".jpg");
    return F;
}

void TForm1::Button1Click(QObject*) {
    opening::Session::Expect(); // while the person chooses
    if (!OpenDialog1->Execute())
        return;
    base::Trace("window: file chosen");
    OpenFile(OpenDialog1->FileName);
}

void TForm1::OpenFile(const QString& fileName) {
    // The picture first where the decoder has a preview, then its rows as they come, in
    // place as the picture will stand; the open itself happens once the full picture is
    // there, and a failure leaves everything as it was.
    opening_->Start(fileName);
}

void TForm1::OpenUpdate(const opening::Update& update) {
    if (const auto* preview = std::get_if<opening::Preview>(&update)) {
        Image1->ShowPreview(preview->picture);
        Image2->ShowPreview(preview->picture);
    } else if (const auto* rows = std::get_if<opening::Rows>(&update)) {
        Image1->ShowRows(rows->coming, rows->rows);
        Image2->ShowRows(rows->coming, rows->rows);
    } else if (const auto* loaded = std::get_if<opening::Loaded>(&update)) {
        Opened(loaded->path, loaded->picture);
    } // Failed: the views are as they were, and the error is reported
}

void TForm1::Opened(const QString& fileName, const ui::Bitmap& loaded) {
    // The trim shown stays, as pixels of its own: it may share the rows of the picture it
    // was cut from, which can go now.
    if (!Image3->GetBitmap().IsEmpty())
        Image3->SetBitmap(ui::Bitmap(Image3->GetBitmap().Image().copy()));
    Image1->SetBitmap(loaded);
    WorkBitmap.Assign(Image1->GetBitmap());
    const int32_t W = Image1->GetBitmap().Width();
    const int32_t H = Image1->GetBitmap().Height();
    const int32_t VW = Trunc(Image2->Width());
    const int32_t VH = Trunc(Image2->Height());
    auto& s = SelectionState;
    s.ScaleX = static_cast<double>(W) / VW;
    s.ScaleY = static_cast<double>(H) / VH;
    Label10->setText(fileName);
    Label11->setText(base::IntToStr(W) + QStringLiteral(" x ") + base::IntToStr(H));
    SaveDialog1->InitialDir = base::ExtractFileDir(fileName);
    s.AnchorY = 0;
    s.AnchorX = 0;
    s.SelBottom = 0;
    s.SelTop = 0;
    s.SelRight = 0;
    s.SelLeft = 0;
    DrawSelection();
}

void TForm1::CopyTrim() {
    opening_->WhenSettled([this] {
        if (!Image3->GetBitmap().IsEmpty())
            ui::CopyToClipboard(Image3->GetBitmap().Image());
    });
}

void TForm1::Button3Click(QObject*) {
    saving::PrepareEncoder(); // while the person chooses
    const QString N = AskSaveFileName();
    if (N.isEmpty())
        return;
    SaveTrimAs(N);
}

void TForm1::SaveTrimAs(const QString& N) {
    opening_->WhenSettled([this, N] { StartSave(N); });
}

namespace {

const QString& CannotSave() {
    static const QString text = QStringLiteral("扱える画像形式ではないようです　！");
    return text;
}

} // namespace

void TForm1::StartSave(const QString& N) {
    // The encoder program writes the file; the window keeps its gestures, held meanwhile as
    // during an open, and its busy cursor until the file is in place.
    try {
        const QImage& trim = Image3->GetBitmap().Image();
        // Rows of the picture as the decoder program handed it over go to the encoder
        // program as they lie, uncopied.
        const opening::PixelsFile memory = opening::MemoryFileOf(trim);
        saving_ = std::make_unique<saving::Saving>(
            trim, N, saving::TrimMemory{memory.fd, memory.offset},
            [this](int rows, int height) {
                if (saveProgress_)
                    saveProgress_->Set(rows, height);
            },
            [this](const saving::Outcome& outcome) { SaveEnded(outcome); });
    } catch (const base::Exception& e) {
        ui::ShowMessage(CannotSave(), e.Message()); // the reason, under the fixed text
        return;
    } catch (...) {
        ui::ShowMessage(CannotSave());
        return;
    }
    saveBusy_ = std::make_unique<ui::BusyCursor>(ui::BusyCursor::Working);
    saveProgress_ = std::make_unique<ui::ProgressNote>(
        this, QStringLiteral("保存しています: %1").arg(base::ExtractFileName(N)),
        [this] { CancelSave(); });
    opening_->HoldFor(true);
}

void TForm1::SaveEnded(const saving::Outcome& outcome) {
    // Let go once this call has returned: it comes from the save's own handler.
    saving_.release()->deleteLater();
    lastSave_ = outcome;
    saveProgress_.reset();
    saveBusy_.reset();
    if (!outcome.saved && !outcome.cancelled)
        ui::ShowMessage(CannotSave(), outcome.failure);
    opening_->HoldFor(false); // the gestures made meanwhile run now
}

void TForm1::CancelSave() {
    if (saving_)
        saving_->Cancel(); // the old file stays as it was
}

void TForm1::Escape() {
    if (saving_)
        CancelSave();
    else
        AbandonOpen();
}

void TForm1::Image2MouseDown(QObject*, ui::TMouseButton Button, ui::TShiftState, float X, float Y) {
    opening_->WhenSettled([=, this] { Press(Button, X, Y); });
}

void TForm1::Press(ui::TMouseButton Button, float X, float Y) {
    auto& s = SelectionState;
    Image2->SetCursor(ui::TCursor::crHandPoint);
    if (Button == ui::TMouseButton::Left) {
        // The view position is truncated to whole units first, then scaled and truncated.
        s.SelLeft = Trunc(X);
        s.SelTop = Trunc(Y);
        s.DragMode = ModeSelect;
        s.SelLeft = Trunc(sel::ViewToBitmapX(s, s.SelLeft));
        s.AnchorX = s.SelLeft;
        s.SelTop = Trunc(sel::ViewToBitmapY(s, s.SelTop));
        s.AnchorY = s.SelTop;
        s.SelRight = s.SelLeft;
        s.SelBottom = s.SelTop;
        sel::ShowPlain(WorkBitmap, *Image2);
        Image1->SetBitmap(WorkBitmap);
    } else {
        s.LastX = sel::ViewToBitmapX(s, X);
        s.LastY = sel::ViewToBitmapY(s, Y);
        s.SelWidth = s.SelRight - s.SelLeft;
        s.SelHeight = s.SelBottom - s.SelTop;
        s.DragMode = ModeMove;
    }
}

void TForm1::Image2MouseMove(QObject*, ui::TShiftState, float X, float Y) {
    // Only a drag needs the picture (or one that a held press may start): a pointer passing
    // over is held for nothing.
    if (SelectionState.DragMode == ModeIdle && !opening_->Holding())
        return;
    opening_->WhenSettled([=, this] { Drag(X, Y); });
}

void TForm1::Drag(float X, float Y) {
    auto& s = SelectionState;
    if (s.DragMode == ModeSelect) {
        s.SelRight = sel::ViewToBitmapX(s, X);
        s.SelBottom = sel::ViewToBitmapY(s, Y);
        DrawSelection();
    } else if (s.DragMode == ModeMove) {
        // Both deltas from the unrounded pointer position, before it is stored.
        const double cx = sel::ViewToBitmapX(s, X);
        s.DeltaX = cx - s.LastX;
        const double cy = sel::ViewToBitmapY(s, Y);
        s.DeltaY = cy - s.LastY;
        s.LastX = cx;
        s.LastY = cy;
        s.SelLeft = Trunc(s.SelLeft + s.DeltaX);
        s.AnchorX = s.SelLeft;
        s.SelTop = Trunc(s.SelTop + s.DeltaY);
        s.AnchorY = s.SelTop;
        s.SelRight = s.SelLeft + s.SelWidth;
        s.SelBottom = s.SelTop + s.SelHeight;
        DrawSelection();
    }
}

void TForm1::Image2MouseUp(QObject*, ui::TMouseButton, ui::TShiftState, float, float) {
    opening_->WhenSettled([this] { Release(); });
}

void TForm1::Release() {
    auto& s = SelectionState;
    s.DragMode = ModeIdle;
    CropToResult(WorkBitmap);
    s.AnchorX = s.SelLeft;
    s.AnchorY = s.SelTop;
    Image2->SetCursor(ui::TCursor::crDefault);
}

void TForm1::Image2MouseWheel(QObject*, ui::TShiftState, int WheelDelta, bool&) {
    opening_->WhenSettled([=, this] { TurnWheel(WheelDelta); });
}

void TForm1::TurnWheel(int WheelDelta) {
    auto& s = SelectionState;
    // Whole notches only, toward zero; the product is exact in double and saturates on store.
    const int notches = WheelDelta / 120;
    s.WheelStep = Trunc(static_cast<double>(notches) * base::StrToInt(NumberBox1->Text()));
    if (!CheckBox1->IsChecked())
        return;
    if (CheckBox2->IsChecked()) {
        s.AnchorX = Trunc(s.AnchorX - s.WheelStep);
        s.SelLeft = s.AnchorX;
    }
    if (CheckBox3->IsChecked()) {
        s.AnchorY = Trunc(s.AnchorY - s.WheelStep);
        s.SelTop = s.AnchorY;
    }
    if (CheckBox4->IsChecked())
        s.SelBottom = s.SelBottom + s.WheelStep;
    if (CheckBox5->IsChecked())
        s.SelRight = s.SelRight + s.WheelStep;
    DrawSelection();
    // From the clean picture, as a release trims: the frame is the work view's alone.
    CropToResult(WorkBitmap);
}

void TForm1::CheckBox1Change(QObject*) {
    CheckBox2->SetChecked(false);
    CheckBox3->SetChecked(false);
    CheckBox4->SetChecked(false);
    CheckBox5->SetChecked(false);
}
