#include "Unit1.h"

#include "base/Exception.h"
#include "base/SysUtils.h"
#include "base/Trace.h"
#include "selection/Overlay.h"
#include "selection/SelectionState.h"
#include "ui/Application.h"
#include "ui/BusyCursor.h"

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
    Form1->Image3->SetBitmap(piece);
    Form1->ShowSelectionSize();
}

QString AskSaveFileName() {
    if (!Form1->SaveDialog1->Execute())
        return {};
    const QString F = Form1->SaveDialog1->FileName;
    const QString ext = ui::ExtractFileExt(F);
    const QString name = ui::ExtractFileName(F);
    // A bare extension such as ".png" is refused without a word.
    if (name.isEmpty() || name.indexOf(u'.') == 0)
        return {};
    if (ext.isEmpty())
        return F + QStringLiteral(".jpg");
    return F;
}

void TForm1::Button1Click(QObject*) {
    ui::ImageLoader::Expect(); // while the person chooses
    if (!OpenDialog1->Execute())
        return;
    base::Trace("window: file chosen");
    OpenFile(OpenDialog1->FileName);
}

void TForm1::OpenFile(const QString& fileName) {
    AbandonOpen();
    // The picture first where the decoder has a preview; the open itself happens once the
    // full picture is there, and a failure leaves everything as it was.
    opening_.OnShowing = [this] { KeepShown(); };
    opening_.OnPreview = [this](const ui::Bitmap& preview) {
        Image1->ShowPreview(preview);
        Image2->ShowPreview(preview);
    };
    // The rows as they come, in place as the picture will stand.
    opening_.OnRows = [this](const ui::Bitmap& coming, int rows) {
        Image1->ShowRows(coming, rows);
        Image2->ShowRows(coming, rows);
    };
    opening_.OnFailed = [this] { RestoreViews(); };
    opening_.OnLoaded = [this, fileName](const ui::Bitmap& loaded) { Opened(fileName, loaded); };
    opening_.OnEnded = [this] { RunHeld(); };
    opening_.Start(fileName);
}

bool TForm1::HeldForOpen(std::function<void()> gesture) {
    if (std::exchange(replaying_, false))
        return false;
    if (!opening_.Pending() && held_.empty() && !runningHeld_)
        return false;
    held_.push_back(std::move(gesture));
    return true;
}

void TForm1::RunHeld() {
    if (runningHeld_)
        return; // a held save's message box runs the event loop: the loop below goes on
    runningHeld_ = true;
    while (!held_.empty() && !opening_.Pending()) {
        const std::function<void()> gesture = std::move(held_.front());
        held_.pop_front();
        replaying_ = true;
        ui::Dispatch(gesture); // its errors reported as the event loop reports a handler's
        replaying_ = false;
    }
    runningHeld_ = false;
}

void TForm1::Opened(const QString& fileName, const ui::Bitmap& loaded) {
    shownBefore_.reset();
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
    Label11->setText(ui::IntToStr(W) + QStringLiteral(" x ") + ui::IntToStr(H));
    SaveDialog1->InitialDir = ui::ExtractFileDir(fileName);
    s.AnchorY = 0;
    s.AnchorX = 0;
    s.SelBottom = 0;
    s.SelTop = 0;
    s.SelRight = 0;
    s.SelLeft = 0;
    DrawSelection();
}

void TForm1::KeepShown() {
    shownBefore_.emplace(Image1->Save(), Image2->Save());
    // The frame belongs to the picture it was drawn on, not to the one coming.
    Image2->SetOutline({}, 0, 0, 0);
}

void TForm1::RestoreViews() {
    if (!shownBefore_)
        return;
    Image1->Restore(std::move(shownBefore_->first));
    Image2->Restore(std::move(shownBefore_->second));
    shownBefore_.reset();
}

void TForm1::CopyTrim() {
    if (HeldForOpen([this] { CopyTrim(); }))
        return;
    if (!Image3->GetBitmap().IsEmpty())
        ui::CopyToClipboard(Image3->GetBitmap().Image());
}

void TForm1::AbandonOpen() {
    if (!opening_.Pending())
        return;
    opening_.Cancel();
    RestoreViews();
    RunHeld(); // on the picture as it was
}

void TForm1::Button3Click(QObject*) {
    const QString N = AskSaveFileName();
    if (N.isEmpty())
        return;
    SaveTrimAs(N);
}

void TForm1::SaveTrimAs(const QString& N) {
    if (HeldForOpen([this, N] { SaveTrimAs(N); }))
        return;
    const QString cannotSave = QStringLiteral("扱える画像形式ではないようです　！");
    try {
        ui::BusyCursor busy;
        Image3->GetBitmap().SaveToFile(N);
    } catch (const ui::Exception& e) {
        ui::ShowMessage(cannotSave, e.Message()); // the reason, under the fixed text
    } catch (...) {
        ui::ShowMessage(cannotSave);
    }
}

void TForm1::Image2MouseDown(QObject* Sender, ui::TMouseButton Button, ui::TShiftState Shift,
                             float X, float Y) {
    if (HeldForOpen([=, this] { Image2MouseDown(Sender, Button, Shift, X, Y); }))
        return;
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

void TForm1::Image2MouseMove(QObject* Sender, ui::TShiftState Shift, float X, float Y) {
    auto& s = SelectionState;
    // Only a drag needs the picture (or one that a held press may start): a pointer passing
    // over is held for nothing.
    if ((s.DragMode != ModeIdle || !held_.empty()) &&
        HeldForOpen([=, this] { Image2MouseMove(Sender, Shift, X, Y); }))
        return;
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

void TForm1::Image2MouseUp(QObject* Sender, ui::TMouseButton Button, ui::TShiftState Shift, float X,
                           float Y) {
    if (HeldForOpen([=, this] { Image2MouseUp(Sender, Button, Shift, X, Y); }))
        return;
    auto& s = SelectionState;
    s.DragMode = ModeIdle;
    CropToResult(WorkBitmap);
    s.AnchorX = s.SelLeft;
    s.AnchorY = s.SelTop;
    Image2->SetCursor(ui::TCursor::crDefault);
}

void TForm1::Image2MouseWheel(QObject* Sender, ui::TShiftState Shift, int WheelDelta, bool&) {
    if (HeldForOpen([=, this] {
            bool handled = false;
            Image2MouseWheel(Sender, Shift, WheelDelta, handled);
        }))
        return;
    auto& s = SelectionState;
    // Whole notches only, toward zero; the product is exact in double and saturates on store.
    const int notches = WheelDelta / 120;
    s.WheelStep = Trunc(static_cast<double>(notches) * ui::StrToInt(NumberBox1->Text()));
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
    // From the framed picture just shown, so the trim carries the inner part of the frame.
    CropToResult(Image2->GetBitmap());
}

void TForm1::CheckBox1Change(QObject*) {
    CheckBox2->SetChecked(false);
    CheckBox3->SetChecked(false);
    CheckBox4->SetChecked(false);
    CheckBox5->SetChecked(false);
}
