#pragma once
// Makes the window's widgets, for the window and for each of its components:
// every widget registered once, in creation order, in the one registry that
// the styling pass walks, in the window's fonts. A button's action runs
// through `run`, the window's guard, so that Qt never sees an exception.
#include "window/look/fonts.h"
#include "window/look/role_registry.h"

#include <QString>

#include <functional>
#include <utility>

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace drisk::window {

class WidgetKit {
public:
    using Runner = std::function<void(const std::function<void()>& action)>;

    WidgetKit(RoleRegistry& roles, Runner run) : roles_(roles), run_(std::move(run)) {}

    // Set once the application can tell its fonts, before anything is made.
    WindowFonts fonts;

    template <class W>
    W* reg(W* widget, const char* role, const char* on = "surface") {
        // A unique name lets the widget's style sheet select it alone.
        if (widget->objectName().isEmpty())
            widget->setObjectName(QStringLiteral("%1_%2").arg(QString::fromLatin1(role)).arg(roles_.size()));
        roles_.push_back({widget, role, on});
        return widget;
    }
    QLabel* label(QWidget* parent, const QString& text, const char* role = "text", const char* on = "surface",
                  const QFont* font = nullptr);
    QPushButton* button(QWidget* parent, const QString& text, std::function<void()> action, bool primary = false,
                        const char* on = "surface");
    QLineEdit* entry(QWidget* parent, const QString& text, int width_chars = 20, const QFont* font = nullptr,
                     bool read_only = false);
    // Runs `action` as a button's would be.
    void run(const std::function<void()>& action) const { run_(action); }

private:
    RoleRegistry& roles_;
    Runner run_;
};

}  // namespace drisk::window
