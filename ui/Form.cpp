/*
 * Shrinks a window to fit its screen the first time it is shown, and routes shortcuts and dropped
 * files to stored actions. Key and drop actions run through Dispatch, while the `coming` callback
 * is called directly from the drag. Drag and drop both pick the file with DroppedFile, so they
 * agree on what counts as one.
 */
#include "Form.h"

#include "Application.h"
#include "Layout.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QScreen>
#include <QShortcut>
#include <QStyle>
#include <QUrl>

namespace ui {

Form::Form(const QString& caption, QSize clientSize) {
    setWindowTitle(caption);
    resize(clientSize);
    SetDesignSize(this, clientSize);
}

void Form::showEvent(QShowEvent* e) {
    // Done once only, so hiding and showing the window again keeps the size it has by then.
    if (!shown_ && isWindow() && screen()) {
        shown_ = true;
        const QRect room = screen()->availableGeometry();
        // The window manager's frame, where it is known before the window is mapped; else
        // room for a title bar.
        QSize frame = frameGeometry().size() - geometry().size();
        if (frame.isEmpty())
            frame = QSize(0, style()->pixelMetric(QStyle::PM_TitleBarHeight));
        // Each side is bounded separately: with 1366x768 available and a 30 high title bar, a
        // 1000x800 window becomes 1000x738.
        const QSize fits = size().boundedTo(room.size() - frame);
        if (fits != size()) {
            resize(fits);
            move(room.topLeft());
        }
    }
    QWidget::showEvent(e);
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
    // An empty action turns drops off again.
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
