#pragma once

#include <QWidget>

namespace ui {

// A top-level window with a fixed design client size, the base of the program's forms.
class Form : public QWidget {
    Q_OBJECT
public:
    Form(const QString& caption, QSize clientSize);
};

} // namespace ui
