#include "Form.h"

#include "Application.h"
#include "Layout.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QShortcut>
#include <QUrl>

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

namespace {

QString DroppedFile(const QMimeData* mime) {
    if (!mime || !mime->hasUrls())
        return {};
    for (const QUrl& url : mime->urls())
        if (url.isLocalFile())
            return url.toLocalFile();
    return {};
}

} // namespace

void Form::OnDropFile(std::function<void(const QString&)> action, std::function<void()> coming) {
    onDropFile_ = std::move(action);
    onFileComing_ = std::move(coming);
    setAcceptDrops(bool(onDropFile_));
}

void Form::dragEnterEvent(QDragEnterEvent* e) {
    if (onDropFile_ && !DroppedFile(e->mimeData()).isEmpty()) {
        e->acceptProposedAction();
        if (onFileComing_)
            onFileComing_();
    }
}

void Form::dropEvent(QDropEvent* e) {
    const QString path = DroppedFile(e->mimeData());
    if (!onDropFile_ || path.isEmpty())
        return;
    e->acceptProposedAction();
    Dispatch([&] { onDropFile_(path); });
}

} // namespace ui
