#pragma once

#include <QApplication>
#include <functional>
#include <memory>
#include <vector>

namespace ui {

// Whether a window can be shown: a display to open it on, or a platform that needs none
// (QT_QPA_PLATFORM=offscreen and the like). Without one Qt aborts, so the entry asks first;
// `why` then says so in a line.
bool HaveDisplay(QString* why);

// Puts a picture on the clipboard, as an image other programs can paste.
void CopyToClipboard(const QImage& image);

// Shows an error's message in a modal box: the one error report of the program. A detail,
// where there is one, goes under the box's "Show Details" button.
void ShowException(const QString& message, const QString& detail = {});
// Reports the exception currently being handled: the program's own kind with its message,
// anything else with the empty message.
void ShowCurrentException();

// Runs an event handler, reporting what it throws. The bindings of controls to handlers go
// through here, so no exception crosses Qt's own frames, which are not written for them.
template <class F> void Dispatch(F&& handler) {
    try {
        handler();
    } catch (...) {
        ShowCurrentException();
    }
}

// The last resort for an exception that reaches Qt's event dispatch anyway (Qt does not let
// exceptions cross its event loop): it is reported, and the loop goes on.
class Application : public QApplication {
public:
    Application(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

// The application object: Initialize, CreateForm, Run. Forms are created when Run starts;
// the first one is the main window.
class TApplication {
public:
    void Initialize();
    template <class F> void CreateForm(F*& ref) {
        factories_.push_back([&ref]() -> QWidget* {
            ref = new F();
            return ref;
        });
    }
    void Run();
    ~TApplication();

private:
    // Qt must never see the command line, so it gets only a program name.
    int argc_ = 1;
    char name_[7] = "kadrel";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<Application> app_;
    std::vector<std::function<QWidget*()>> factories_;
    std::vector<std::unique_ptr<QWidget>> forms_;
};

} // namespace ui
