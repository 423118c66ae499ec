// ServerWindow: opening "Browse…" from the Phones… dialog and the tray.
#include "browse_dialog.h"
#include "server_window.h"
#include "user_paths.h"

#include <QLineEdit>

namespace drisk::window {

void ServerWindow::show_browse(const QString& phone) {
    // The folder that the service writes to, as "Open" finds it. Each
    // Browse reads anew, and goes when closed.
    auto* dialog = new BrowseDialog(root, expand_and_absolute(dir_entry->text().toStdString()), phone);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFont(f_body);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

}  // namespace drisk::window
