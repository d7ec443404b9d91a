#pragma once

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QWidget>

namespace ui {

// Default sizes of the controls that do not give one.
inline constexpr QSize DefaultButtonSize{80, 22};
inline constexpr QSize DefaultLabelSize{120, 17};

class Label : public QLabel {
    Q_OBJECT
public:
    Label(QWidget* parent, const QString& text);
};

class Button : public QPushButton {
    Q_OBJECT
public:
    Button(QWidget* parent, const QString& text);
};

class CheckBox : public QCheckBox {
    Q_OBJECT
public:
    CheckBox(QWidget* parent, const QString& text);
    bool IsChecked() const { return isChecked(); }
    void SetChecked(bool on) { setChecked(on); }
};

class GroupBox : public QGroupBox {
    Q_OBJECT
public:
    GroupBox(QWidget* parent, const QString& text);
};

// An integer field; its text is what the person typed, which may be empty or unfinished.
class NumberBox : public QSpinBox {
    Q_OBJECT
public:
    NumberBox(QWidget* parent, int min, int max, int value);
    QString Text() const;
    void SetText(const QString& text);

protected:
    bool event(QEvent* e) override;
};

} // namespace ui
