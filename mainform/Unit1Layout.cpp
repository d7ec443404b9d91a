// The window's description: controls, places, sizes, anchors, texts and event bindings.
#include "Unit1.h"

#include "ui/Application.h"

using ui::Anchor;

// Builds the whole window in one pass: controls are made and placed first, then the tab order is
// chained, then clicks, mouse gestures, keys and file drops are bound to the form's handlers. The
// open session is made midway, as soon as the two views it works with exist. Bindings come after
// it because members such as OpenInProgress dereference opening_ without a null test.
TForm1::TForm1() : ui::Form(QStringLiteral("Kadrel 20220107"), QSize(1028, 646)) {
    GroupBox1 = new ui::GroupBox(this, QStringLiteral("拡大"));
    // Held to the top and right, so the box follows the right edge as the window widens. At the
    // design width it ends at 828 + 193 = 1021 of 1028.
    ui::Place(GroupBox1, {828, 0, 193, 65}, ui::Anchors(Anchor::Top) | Anchor::Right);
    CheckBox1 = new ui::CheckBox(GroupBox1, QStringLiteral("有効"));
    ui::Place(CheckBox1, {16, 16, 49, 19});
    // The four side boxes are laid out as a cross that mirrors the edge each one moves: left at x
    // 88, right at x 160, and top and bottom between them at x 120.
    CheckBox2 = new ui::CheckBox(GroupBox1, QStringLiteral("左"));
    ui::Place(CheckBox2, {88, 24, 41, 19});
    CheckBox3 = new ui::CheckBox(GroupBox1, QStringLiteral("上"));
    ui::Place(CheckBox3, {120, 8, 41, 19});
    CheckBox4 = new ui::CheckBox(GroupBox1, QStringLiteral("下"));
    ui::Place(CheckBox4, {120, 40, 33, 19});
    CheckBox5 = new ui::CheckBox(GroupBox1, QStringLiteral("右"));
    ui::Place(CheckBox5, {160, 24, 41, 19});
    NumberBox1 = new ui::NumberBox(GroupBox1, 0, 100, 1);
    ui::Place(NumberBox1, {16, 40, 41, 22});

    Button1 = new ui::Button(this, QStringLiteral("開く"));
    ui::Place(Button1, QRect(QPoint(16, 8), ui::DefaultButtonSize));
    Button3 = new ui::Button(this, QStringLiteral("保存"));
    ui::Place(Button3, QRect(QPoint(120, 8), ui::DefaultButtonSize));

    openDialog_ = std::make_unique<ui::OpenDialog>(this);
    saveDialog_ = std::make_unique<ui::SaveDialog>(this);
    // The unique_ptr members own the dialogs. These public pointers only refer to them and must
    // not be deleted.
    OpenDialog1 = openDialog_.get();
    SaveDialog1 = saveDialog_.get();

    // The design size equals the placed size below, 1015 by 569, so the children's coordinates
    // start out at a scale of 1.
    ScaledLayout1 = new ui::ScaledLayout(this, QSizeF(1015, 569));
    ui::Place(ScaledLayout1, {8, 72, 1015, 569},
              ui::Anchors(Anchor::Left) | Anchor::Top | Anchor::Right | Anchor::Bottom);
    Image1 = new ui::ImageView(ScaledLayout1, QSizeF(273, 193));
    ScaledLayout1->AddChild(Image1, {8, 32, 273, 193});
    Image3 = new ui::ImageView(ScaledLayout1, QSizeF(273, 257));
    Image1->SetQuickFirstLook(); // neither is drawn on
    Image3->SetQuickFirstLook();
    ScaledLayout1->AddChild(Image3, {0, 248, 273, 257}, Image1);
    Image2 = new ui::ImageView(ScaledLayout1, QSizeF(720, 553));
    ScaledLayout1->AddChild(Image2, {289, 8, 720, 553});
    // The session takes both views by reference, so they must be created before it and outlive it.
    // Its news comes back through OpenUpdate.
    opening_ = std::make_unique<opening::Session>(
        *Image1, *Image2, [this](const opening::Update& update) { OpenUpdate(update); });
    ui::SetAnchors(Image2, ui::Anchors(Anchor::Top) | Anchor::Right | Anchor::Bottom);
    Label9 = new ui::Label(ScaledLayout1, QStringLiteral("Original"));
    ScaledLayout1->AddChild(Label9, QRectF(QPointF(16, 9), ui::DefaultLabelSize));
    Label8 = new ui::Label(ScaledLayout1, QStringLiteral("Triming"));
    ScaledLayout1->AddChild(Label8, QRectF(QPointF(24, 257), ui::DefaultLabelSize));

    Label10 = new ui::Label(this, QStringLiteral("Label10"));
    ui::Place(Label10, {256, 8, 489, 17});
    Label11 = new ui::Label(this, QStringLiteral("Label11"));
    ui::Place(Label11, QRect(QPoint(256, 32), ui::DefaultLabelSize));

    // Each call puts its second control right after its first, so the pairs must run in chain
    // order. The buttons come last although they stand leftmost.
    QWidget::setTabOrder(CheckBox1, CheckBox2);
    QWidget::setTabOrder(CheckBox2, CheckBox3);
    QWidget::setTabOrder(CheckBox3, CheckBox4);
    QWidget::setTabOrder(CheckBox4, CheckBox5);
    QWidget::setTabOrder(CheckBox5, NumberBox1);
    QWidget::setTabOrder(NumberBox1, Button1);
    QWidget::setTabOrder(Button1, Button3);

    using ui::Dispatch;
    connect(Button1, &QPushButton::clicked, this,
            [this] { Dispatch([&] { Button1Click(Button1); }); });
    connect(Button3, &QPushButton::clicked, this,
            [this] { Dispatch([&] { Button3Click(Button3); }); });
    // toggled also fires when code changes the box, not just on a click. The other boxes and
    // NumberBox1 get no change handler here.
    connect(CheckBox1, &QCheckBox::toggled, this,
            [this] { Dispatch([&] { CheckBox1Change(CheckBox1); }); });
    Image2->OnMouseDown = [this](ui::TMouseButton b, ui::TShiftState s, float x, float y) {
        Dispatch([&] { Image2MouseDown(Image2, b, s, x, y); });
    };
    Image2->OnMouseMove = [this](ui::TShiftState s, float x, float y) {
        Dispatch([&] { Image2MouseMove(Image2, s, x, y); });
    };
    Image2->OnMouseUp = [this](ui::TMouseButton b, ui::TShiftState s, float x, float y) {
        Dispatch([&] { Image2MouseUp(Image2, b, s, x, y); });
    };
    // handled refers to the caller's flag and is captured by reference, so what the handler writes
    // goes straight back to the view.
    Image2->OnMouseWheel = [this](ui::TShiftState s, int delta, bool& handled) {
        Dispatch([&] { Image2MouseWheel(Image2, s, delta, handled); });
    };
    OnKey(QStringLiteral("Esc"), [this] { Escape(); });
    // The shortcuts pass the button as Sender, so the handler sees the same arguments as for a
    // click.
    OnKey(QStringLiteral("Ctrl+O"), [this] { Button1Click(Button1); });
    OnKey(QStringLiteral("Ctrl+S"), [this] { Button3Click(Button3); });
    OnKey(QStringLiteral("Ctrl+C"), [this] { CopyTrim(); });
    OnDropFile([this](const QString& path) { OpenFile(path); }, &opening::Session::Expect);

    Button1->setToolTip(
        QStringLiteral("画像ファイルを開きます (Ctrl+O)。ウィンドウへのドロップでも開けます"));
    Button3->setToolTip(QStringLiteral("切り抜いた部分を画像ファイルに保存します (Ctrl+S)"));
    CheckBox1->setToolTip(QStringLiteral("ホイールで選択範囲の辺を動かします"));
    CheckBox2->setToolTip(QStringLiteral("ホイールで左の辺を動かします"));
    CheckBox3->setToolTip(QStringLiteral("ホイールで上の辺を動かします"));
    CheckBox4->setToolTip(QStringLiteral("ホイールで下の辺を動かします"));
    CheckBox5->setToolTip(QStringLiteral("ホイールで右の辺を動かします"));
    NumberBox1->setToolTip(QStringLiteral("ホイール 1 目盛りで動かすピクセル数"));
    Image1->SetHint(QStringLiteral("開いた画像です"));
    // Comes last because the views whose tooltips it sets must exist. Their text depends on the
    // selection, unlike the fixed hint of Image1.
    ShowSelectionSize();
}
