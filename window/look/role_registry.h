#pragma once
// The role registry: every styled widget once, in creation order, with its
// role and the colour name of the surface it sits on. The styling pass walks
// it; nothing else colours a widget (except the status text, see
// ServerWindow::update_status).
#include <QPointer>
#include <QWidget>

#include <string>
#include <vector>

namespace drisk::window {

struct RoleEntry {
    QPointer<QWidget> widget;  // null once the window is gone
    std::string role;          // root, frame, card, text, muted, status, entry, primary, button, check, log, scroll, table,
                               // tree, combo, progress
    std::string on;            // "surface" inside a card, "bg" on the window background
};

using RoleRegistry = std::vector<RoleEntry>;

}  // namespace drisk::window
