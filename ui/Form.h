#pragma once

#include <QWidget>
#include <functional>

namespace ui {

// A top-level window with a fixed design client size, the base of the program's forms.
class Form : public QWidget {
    Q_OBJECT
public:
    Form(const QString& caption, QSize clientSize);
    // A key or combination for the whole window ("Esc", "Ctrl+O"), its action reporting what
    // it throws.
    void OnKey(const QString& keys, std::function<void()> action);
    // A file dropped on the window (the first local file of a drop), its action reporting
    // what it throws. Setting it makes the window take drops.
    // `coming` runs when a file is dragged over the window, before it may be dropped.
    void OnDropFile(std::function<void(const QString& path)> action,
                    std::function<void()> coming = {});

protected:
    // The first time: a screen with less room than the design size gets the window fitted
    // to its available area (the layout scales to any size); elsewhere it opens as designed.
    void showEvent(QShowEvent* e) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dropEvent(QDropEvent* e) override;

private:
    std::function<void(const QString&)> onDropFile_;
    std::function<void()> onFileComing_;
    bool shown_ = false;
};

} // namespace ui
