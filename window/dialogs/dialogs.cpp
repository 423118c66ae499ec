#include "window/dialogs/dialogs.h"

#include "window/look/geometry.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QIcon>
#include <QMessageBox>
#include <QProcess>

#include <utility>

namespace drisk::window {
namespace {

// Window-thread only, like every dialog.
struct Seam {
    std::optional<bool> next_yes_no;
    bool folder_queued = false;
    std::optional<QString> next_folder;
    bool record_errors = false;
    std::vector<Dialogs::Shown> shown;
    Dialogs::Starter starter;
};

Seam& seam() {
    static Seam s;
    return s;
}

// A dialog is a window of its own and inherits nothing from the window it
// opens over; it takes that window's colours and font, which follow the
// theme, instead of the toolkit's light default.
void follow_window(QWidget& dialog, QWidget* parent) {
    if (parent == nullptr) return;
    QWidget* window = parent->window();
    dialog.setPalette(window->palette());
    dialog.setFont(window->font());
}

// The window's plain buttons (flat, field colour, the selection colour
// under the pointer), from the palette that the box took from the window,
// instead of the desktop style's bevelled ones with icons on them.
void window_buttons(QMessageBox& box) {
    const QPalette& pal = box.palette();
    const QString sheet = QStringLiteral(
                              "QPushButton { background: %1; color: %2; border: 0; padding: %4px %5px; }\n"
                              "QPushButton:hover, QPushButton:pressed { background: %3; color: %2; }")
                              .arg(pal.color(QPalette::Button).name(), pal.color(QPalette::ButtonText).name(),
                                   pal.color(QPalette::Highlight).name())
                              .arg(BUTTON_PAD_Y)
                              .arg(BUTTON_PAD_X);
    for (QAbstractButton* b : box.buttons()) {
        b->setIcon(QIcon());
        b->setStyleSheet(sheet);
        b->setCursor(Qt::PointingHandCursor);
    }
}

bool run_box(QWidget* parent, const QString& title, const QString& text, QMessageBox::StandardButtons buttons,
             QMessageBox::StandardButton default_button) {
    // No icon: the window shows none anywhere, and the text says it all.
    QMessageBox box(QMessageBox::NoIcon, title, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(default_button);
    follow_window(box, parent);
    window_buttons(box);
    return box.exec() == QMessageBox::Yes;
}

}  // namespace

void Dialogs::show_error(QWidget* parent, const QString& title, const QString& text) {
    if (seam().record_errors) {
        seam().shown.push_back({title, text});
        return;
    }
    run_box(parent, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

bool Dialogs::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
    if (auto answer = seam().next_yes_no) {
        seam().next_yes_no.reset();
        seam().shown.push_back({title, text});
        return *answer;
    }
    return run_box(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
}

std::optional<QString> Dialogs::choose_folder(QWidget* parent, const QString& title, const QString& start) {
    if (seam().folder_queued) {
        seam().folder_queued = false;
        seam().shown.push_back({title, start});
        return std::exchange(seam().next_folder, std::nullopt);
    }
    // The desktop's own chooser where there is one; Qt's takes the colours.
    QFileDialog chooser(parent, title, start);
    chooser.setFileMode(QFileDialog::Directory);
    chooser.setOption(QFileDialog::ShowDirsOnly, true);
    follow_window(chooser, parent);
    if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty()) return std::nullopt;
    const QString picked = chooser.selectedFiles().constFirst();
    if (picked.isEmpty()) return std::nullopt;
    return picked;
}

bool Dialogs::start_detached(const QString& program, const QStringList& args) {
    if (seam().starter) return seam().starter(program, args);
    QProcess process;
    process.setProgram(program);
    process.setArguments(args);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    return process.startDetached();
}

void Dialogs::set_next_yes_no(bool yes) { seam().next_yes_no = yes; }

void Dialogs::set_next_folder(std::optional<QString> folder) {
    seam().folder_queued = true;
    seam().next_folder = std::move(folder);
}

void Dialogs::record_errors(bool on) { seam().record_errors = on; }

std::vector<Dialogs::Shown> Dialogs::shown() { return seam().shown; }

void Dialogs::clear_shown() { seam().shown.clear(); }

void Dialogs::set_starter(Starter starter) { seam().starter = std::move(starter); }

}  // namespace drisk::window
