#pragma once
// The window's modal dialogs and its one hand-off to the desktop, behind a
// seam: tests queue the next answer and the dialog is then not shown at all,
// so nothing blocks. Used on the window's thread only.
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

namespace drisk::window {

class Dialogs {
public:
    // An error box with an OK button.
    static void show_error(QWidget* parent, const QString& title, const QString& text);

    // A yes/no box; true for yes.
    static bool ask_yes_no(QWidget* parent, const QString& title, const QString& text);

    // The folder chooser; nullopt when the user cancels.
    static std::optional<QString> choose_folder(QWidget* parent, const QString& title, const QString& start);

    // Starts `program` found through PATH, without a shell, with its output
    // discarded, and does not wait for it. False when it cannot be started.
    static bool start_detached(const QString& program, const QStringList& args);

    // --- For tests -------------------------------------------------------
    struct Shown {
        QString title;
        QString text;
    };
    // The next ask_yes_no answers this without showing a box.
    static void set_next_yes_no(bool yes);
    // The next choose_folder answers this (nullopt: cancelled) without showing.
    static void set_next_folder(std::optional<QString> folder);
    // While set, error boxes are recorded instead of shown.
    static void record_errors(bool on);
    // Error boxes and questions answered through the seam, oldest first.
    static std::vector<Shown> shown();
    static void clear_shown();
    // Replaces the program starter; an empty function restores the real one.
    using Starter = std::function<bool(const QString& program, const QStringList& args)>;
    static void set_starter(Starter starter);
};

}  // namespace drisk::window
