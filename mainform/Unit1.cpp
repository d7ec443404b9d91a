#include "Unit1.h"

#include "selection/Overlay.h"
#include "selection/SelectionState.h"

TForm1* Form1 = nullptr;

void DrawSelection() {}

void CropToResult(const ui::Bitmap&) {}

QString AskSaveFileName() {
    return {};
}

void TForm1::Button1Click(QObject*) {}

void TForm1::Button3Click(QObject*) {}

void TForm1::Image2MouseDown(QObject*, ui::TMouseButton, ui::TShiftState, float, float) {}

void TForm1::Image2MouseMove(QObject*, ui::TShiftState, float, float) {}

void TForm1::Image2MouseUp(QObject*, ui::TMouseButton, ui::TShiftState, float, float) {}

void TForm1::Image2MouseWheel(QObject*, ui::TShiftState, int, bool&) {}

void TForm1::CheckBox1Change(QObject*) {}
