// ServerWindow: opening "Browse…" from the Phones… dialog and the tray.
#include "window/dialogs/browse_dialog.h"
#include "window/server_window.h"
#include "service/user_paths.h"

#include <QLineEdit>

namespace drisk::window {

void ServerWindow::show_browse(const QString& phone) {
    // One Browse at a time: asked again, it comes forward on that phone.
    const auto open_ones = BrowseDialog::open_over(root);
    if (BrowseDialog* open = open_ones.isEmpty() ? nullptr : open_ones.front(); open != nullptr && !open->isHidden()) {
        if (!phone.isEmpty()) open->show_phone(phone);
        open->raise();
        open->activateWindow();
        return;
    }
    // The folder that the service writes to, as "Open" finds it. Each
    // Browse reads anew, and goes when closed.
    auto* dialog = new BrowseDialog(root, expand_and_absolute(dir_entry->text().toStdString()), phone);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFont(f_body);
    dialog->restyle(palette());
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

}  // namespace drisk::window
