#include "Form.h"

#include "Layout.h"

namespace ui {

Form::Form(const QString& caption, QSize clientSize) {
    setWindowTitle(caption);
    resize(clientSize);
    SetDesignSize(this, clientSize);
}

} // namespace ui
