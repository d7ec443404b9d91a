#pragma once

#include <QString>
#include <functional>
#include <optional>

class QWidget;

namespace ui {

enum class FileDialogKind { Open, Save };

// Seams for tests: when a hook is set it answers in place of the real dialog or message box.
struct UiHooks {
    std::function<void(const QString& message, const QString& detail)> showException;
    std::function<void(const QString& text, const QString& detail)> showMessage;
    // Returns the chosen path, or nothing for a cancelled dialog.
    std::function<std::optional<QString>(FileDialogKind)> fileDialog;
    // Called as each form is created when the application starts running.
    std::function<void(QWidget*)> formCreated;
    // Called once the main window is shown, inside the event loop.
    std::function<void(QWidget*)> mainFormShown;
};

UiHooks& Hooks();

} // namespace ui
