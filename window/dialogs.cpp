/*
 * Puts error boxes, yes/no questions, folder pickers and the starting of programs behind static
 * calls that can be answered in advance. A single function-local state holds the queued answers,
 * the recording switch, the list of what was shown and an optional starter. The asking calls look
 * there first and open a real Qt dialog or process when nothing is set. Queued answers serve one
 * call; the switch and the starter stay until changed.
 */
#include "dialogs.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QProcess>

#include <utility>

namespace drisk::window {
namespace {

// Window-thread only, like every dialog.
struct Seam {
    std::optional<bool> next_yes_no;
    // Kept apart from next_folder, because a queued nullopt is itself an answer: the user
    // cancelled.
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

}  // namespace

void Dialogs::show_error(QWidget* parent, const QString& title, const QString& text) {
    if (seam().record_errors) {
        seam().shown.push_back({title, text});
        return;
    }
    QMessageBox::critical(parent, title, text);
}

bool Dialogs::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
    if (auto answer = seam().next_yes_no) {
        // Cleared before returning, so the next question opens a real box unless another answer is
        // queued.
        seam().next_yes_no.reset();
        seam().shown.push_back({title, text});
        return *answer;
    }
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) ==
           QMessageBox::Yes;
}

std::optional<QString> Dialogs::choose_folder(QWidget* parent, const QString& title, const QString& start) {
    if (seam().folder_queued) {
        seam().folder_queued = false;
        seam().shown.push_back({title, start});
        // exchange hands the folder out and leaves nullopt behind, so no old path stays in the
        // state.
        return std::exchange(seam().next_folder, std::nullopt);
    }
    const QString picked = QFileDialog::getExistingDirectory(parent, title, start);
    if (picked.isEmpty()) return std::nullopt;
    return picked;
}

bool Dialogs::start_detached(const QString& program, const QStringList& args) {
    if (seam().starter) return seam().starter(program, args);
    QProcess process;
    process.setProgram(program);
    process.setArguments(args);
    // With all three streams on the null device, the started program neither reads from nor writes
    // to this process's terminal.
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
