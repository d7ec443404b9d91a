#include "Form.h"

#include "Application.h"
#include "Layout.h"

#include <QShortcut>

namespace ui {

Form::Form(const QString& caption, QSize clientSize) {
    setWindowTitle(caption);
    resize(clientSize);
    SetDesignSize(this, clientSize);
}

void Form::OnKey(const QString& keys, std::function<void()> action) {
    auto* shortcut = new QShortcut(QKeySequence(keys), this);
    connect(shortcut, &QShortcut::activated, this,
            [action = std::move(action)] { Dispatch(action); });
}

} // namespace ui
