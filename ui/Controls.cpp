#include "Controls.h"

#include <QKeyEvent>
#include <QLineEdit>

namespace ui {

Label::Label(QWidget* parent, const QString& text) : QLabel(text, parent) {
    setFocusPolicy(Qt::NoFocus);
    resize(DefaultLabelSize);
}

Button::Button(QWidget* parent, const QString& text) : QPushButton(text, parent) {
    setFocusPolicy(Qt::StrongFocus);
    setAutoDefault(false);
    resize(DefaultButtonSize);
}

CheckBox::CheckBox(QWidget* parent, const QString& text) : QCheckBox(text, parent) {
    setFocusPolicy(Qt::StrongFocus);
}

GroupBox::GroupBox(QWidget* parent, const QString& text) : QGroupBox(text, parent) {
    setFocusPolicy(Qt::NoFocus);
}

NumberBox::NumberBox(QWidget* parent, int min, int max, int value) : QSpinBox(parent) {
    setRange(min, max);
    setValue(value);
    // At 41 units wide the arrows leave room for two digits at most; the keyboard and the
    // wheel still step the value.
    setButtonSymbols(QAbstractSpinBox::NoButtons);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::IBeamCursor);
    lineEdit()->setCursor(Qt::IBeamCursor);
    grabGesture(Qt::TapAndHoldGesture);
    grabGesture(Qt::TapGesture);
}

bool NumberBox::event(QEvent* e) {
    // A copy with no text selected is not the field's to take: the window's shortcut has it.
    if (e->type() == QEvent::ShortcutOverride &&
        static_cast<QKeyEvent*>(e)->matches(QKeySequence::Copy) && !lineEdit()->hasSelectedText()) {
        e->ignore();
        return true;
    }
    return QSpinBox::event(e);
}

QString NumberBox::Text() const {
    return lineEdit()->text();
}

void NumberBox::SetText(const QString& text) {
    lineEdit()->setText(text);
}

} // namespace ui
