#pragma once

#include <memory>

#include "open/Session.h"
#include "save/Saving.h"
#include "ui/BusyCursor.h"
#include "ui/Controls.h"
#include "ui/Dialogs.h"
#include "ui/Form.h"
#include "ui/ImageView.h"
#include "ui/Layout.h"
#include "ui/Types.h"

class TForm1 : public ui::Form {
    Q_OBJECT
public:
    TForm1();

    ui::GroupBox* GroupBox1;
    ui::CheckBox* CheckBox1;
    ui::CheckBox* CheckBox2;
    ui::CheckBox* CheckBox3;
    ui::CheckBox* CheckBox4;
    ui::CheckBox* CheckBox5;
    ui::NumberBox* NumberBox1;
    ui::Button* Button1;
    ui::Button* Button3;
    ui::OpenDialog* OpenDialog1;
    ui::SaveDialog* SaveDialog1;
    ui::ScaledLayout* ScaledLayout1;
    ui::ImageView* Image1;
    ui::ImageView* Image3;
    ui::ImageView* Image2;
    ui::Label* Label9;
    ui::Label* Label8;
    ui::Label* Label10;
    ui::Label* Label11;

    void Button1Click(QObject* Sender);
    void Button3Click(QObject* Sender);
    void Image2MouseDown(QObject* Sender, ui::TMouseButton Button, ui::TShiftState Shift, float X,
                         float Y);
    void Image2MouseMove(QObject* Sender, ui::TShiftState Shift, float X, float Y);
    void Image2MouseUp(QObject* Sender, ui::TMouseButton Button, ui::TShiftState Shift, float X,
                       float Y);
    void Image2MouseWheel(QObject* Sender, ui::TShiftState Shift, int WheelDelta, bool& Handled);
    void CheckBox1Change(QObject* Sender);

    // Opens a file exactly as 開く does once its dialog has given the name.
    void OpenFile(const QString& fileName);
    // Ctrl+C: the trim onto the clipboard.
    void CopyTrim();
    // The tooltips of the work and result views: the selection's size, or what to do.
    void ShowSelectionSize();

    // An open whose picture is still decoding: ended, and the views as before it.
    void AbandonOpen() { opening_->Abandon(); }
    // Whether an open is decoding or a save encoding, or gestures held for one have yet to run.
    bool OpenInProgress() const { return !opening_->Settled(); }
    bool SaveInProgress() const { return saving_ != nullptr; }
    // Whether the save under way shows its progress (it does after half a second).
    bool SaveProgressShown() const { return saveProgress_ && saveProgress_->Shown(); }
    // How the last save ended: for the tests and the benchmarks.
    const saving::Outcome& LastSave() const { return lastSave_; }
    // Esc: the save under way cancelled (its old file as it was), else the open abandoned.
    void Escape();

private:
    // What the open under way tells: its preview, its rows, its picture, its failure.
    void OpenUpdate(const opening::Update& update);
    void Opened(const QString& fileName, const ui::Bitmap& loaded);
    // The save once its name is known, started once no open holds it.
    void SaveTrimAs(const QString& name);
    void StartSave(const QString& name);
    void SaveEnded(const saving::Outcome& outcome);
    void CancelSave();
    // The gestures on the work view, once no open holds them.
    void Press(ui::TMouseButton button, float x, float y);
    void Drag(float x, float y);
    void Release();
    void TurnWheel(int wheelDelta);

    // Made with the views it shows its picture in.
    std::unique_ptr<opening::Session> opening_;
    std::unique_ptr<saving::Saving> saving_;
    saving::Outcome lastSave_;
    std::unique_ptr<ui::BusyCursor> saveBusy_;
    std::unique_ptr<ui::ProgressNote> saveProgress_;
    std::unique_ptr<ui::OpenDialog> openDialog_;
    std::unique_ptr<ui::SaveDialog> saveDialog_;
};

extern TForm1* Form1;

void DrawSelection();
void CropToResult(const ui::Bitmap& source);
QString AskSaveFileName();
