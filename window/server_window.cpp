// ServerWindow: construction, layout and the widget factories.
#include "window/server_window.h"

#include "core/health/health_watch.h"

#include "core/host/addresses.h"
#include "window/dialogs/browse_dialog.h"
#include "window/desktop/desktop_preference.h"
#include "window/elided_label.h"
#include "window/look/geometry.h"
#include "window/look/indicator_style.h"
#include "window/look/styling.h"
#include "window/window_resources.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <ctime>
#include <thread>

namespace drisk::window {
namespace {

constexpr int MIN_WIDTH = 620, MIN_HEIGHT = 600;
constexpr int START_WIDTH = 760, START_HEIGHT = 720;
constexpr int NOTE_WRAP = 640;
// The activity log keeps at least this many lines in sight; in a shorter
// window the cards' notes make way for them.
constexpr int LOG_LINES_BEFORE_NOTES = 3;

const char* const FOLDER_NOTE =
    "Each phone gets its own folder here. When a phone sends a changed file, the older copy moves to "
    ".previous-versions. Nothing is ever deleted by a phone.";
const char* const CONNECTION_NOTE =
    "Enter the access code in the app once. Phones can only send files; they cannot see or download anything "
    "stored here.";

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& text) { return text.toStdString(); }

// A wrapped note reads badly when a line starts with a dotted name such as
// ".previous-versions." or ends on a lone word. Non-breaking spaces keep a
// dotted name with the word before it and the last two words together; a
// word joiner after a hyphen in a dotted name keeps the name whole.
QString keep_words_together(const QString& text) {
    constexpr QChar NO_BREAK_SPACE(0x00A0);
    constexpr QChar WORD_JOINER(0x2060);
    QString out;
    bool in_dotted_name = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const bool space = c == QLatin1Char(' ');
        if (space && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('.')) {
            out += NO_BREAK_SPACE;
        } else {
            out += c;
        }
        if (space) in_dotted_name = i + 1 < text.size() && text.at(i + 1) == QLatin1Char('.');
        if (in_dotted_name && c == QLatin1Char('-')) out += WORD_JOINER;
    }
    const qsizetype last_space = out.lastIndexOf(QLatin1Char(' '));
    if (last_space > 0) out[last_space] = NO_BREAK_SPACE;
    return out;
}

// The main window: the window manager's close request goes to the
// ServerWindow's close action instead of closing at once.
class RootWidget : public QWidget {
public:
    explicit RootWidget(std::function<void()> on_close) : on_close_(std::move(on_close)) {}

protected:
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        if (on_close_) on_close_();
    }

private:
    std::function<void()> on_close_;
};

QVBoxLayout* column(QWidget* w) {
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(0);
    return l;
}

QHBoxLayout* row(QWidget* w) {
    auto* l = new QHBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(0);
    return l;
}

}  // namespace

ServerWindow::ServerWindow(Settings settings, bool start_hidden, WindowStart found)
    : cfg(std::move(settings)),
      events(std::make_shared<EventQueue>()),
      kit_(roles, [this](const std::function<void()>& action) { _guarded(action); }),
      model_(WindowModel::from(cfg)),
      health_([this](const std::string& kind, const std::string& text) { log(kind, text); }, events, notifier, tray_),
      start_hidden_(start_hidden) {
    fan_ = std::make_shared<LogFanOut>(CONTROL_RECENT_LINES,
                                       [queue = events](const std::string& kind, const std::string& text) {
                                           queue->push(LogEvent{kind, text});
                                       });
    sink_ = fan_out_sink(fan_);
    host_ = std::make_unique<ServiceHost>(cfg, sink_);
    // On a service thread, once the backup is recorded: handed to this
    // thread for the notification, the tray and the dialog. It holds the
    // queue, not the window: connections may outlive the window.
    host_->on_backup([queue = events](const BackupReport& report) { queue->push(BackupEvent{report}); });
    // Before the window exists; up to ~4 s when gsettings hangs.
    system_dark = system_prefers_dark();

    init_window_resources();
    // The name the desktop shows: the tray item's title is the application
    // name, and titles of dialogs end in the display name. Desktops still
    // find the launcher by its file name (drisk-server) and the window's
    // instance name.
    QCoreApplication::setApplicationName(APP_TITLE);
    QGuiApplication::setApplicationDisplayName(APP_TITLE);
    root = new RootWidget([this] { close(); });
    root->setWindowTitle(APP_TITLE);
    root->setWindowIcon(QIcon(QStringLiteral(":/drisk-server/drisk-server.svg")));
    root->setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
    root->resize(START_WIDTH, START_HEIGHT);

    const WindowFonts fonts = make_window_fonts();
    f_body = fonts.body;
    f_small = fonts.small;
    f_head = fonts.head;
    f_title = fonts.title;
    f_code = fonts.code;
    f_log = fonts.log;
    kit_.fonts = fonts;
    root->setFont(f_body);
    indicator_style_ = new IndicatorStyle();
    indicator_style_->setParent(root);  // a style set on widgets is not owned by them

    _build();
    apply_theme();
    if (tray_available()) {
        _build_tray();
        // A hidden window is not a closed program: it ends by Quit, or by
        // closing the window while no server runs.
        QGuiApplication::setQuitOnLastWindowClosed(false);
    }

    // The activity feed: the first poll cycle, then the theme watcher.
    QTimer::singleShot(FIRST_POLL_DELAY, root.data(), [this] { _poll(); });
    std::thread(&ServerWindow::_watch_system_theme, events).detach();

    clock_ = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
    QTimer::singleShot(FIRST_HEALTH_CHECK, root.data(), [this] { check_health(); });
    auto* health_timer = new QTimer(root);
    health_timer->setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(HEALTH_CHECK_PERIOD));
    QObject::connect(health_timer, &QTimer::timeout, root, [this] { check_health(); });
    health_timer->start();

    if (found.socket) {
        _host(std::move(*found.socket));
    } else if (found.service) {
        _attach(std::move(found.service));
    } else if (!found.problem.empty()) {
        log("warn", found.problem + " This window runs without the control socket, so drisk-server --status does "
                                    "not see it.");
    }

    // Started hidden at login, the window is there to run the server; a
    // service that runs already does that.
    if (!attached() && (truthy(cfg, "autostart") || (start_hidden_ && tray_.shown())))
        QTimer::singleShot(AUTOSTART_DELAY, root.data(), [this] {
            if (!attached()) _guarded(&ServerWindow::start);
        });
}

ServerWindow::~ServerWindow() {
    control_server_.reset();  // no other face acts on the window while it goes
    _drop_service();
    host_->on_backup({});
    host_->stop_server();
    server.reset();
    delete root.data();
}

void ServerWindow::run() {
    // Closing destroys the main window; that ends the event loop.
    QObject::connect(root.data(), &QObject::destroyed, QCoreApplication::instance(), &QCoreApplication::quit);
    if (!start_hidden_ || !tray_.shown()) root->show();
    QCoreApplication::exec();
}

void ServerWindow::log(const std::string& kind, const std::string& text) const { sink_(kind, text); }

// --- Widget factories -----------------------------------------------------

QLabel* ServerWindow::label(QWidget* parent, const QString& text, const char* role, const char* on,
                            const QFont* font) {
    return kit_.label(parent, text, role, on, font);
}

QPushButton* ServerWindow::button(QWidget* parent, const QString& text, void (ServerWindow::*action)(), bool primary,
                                  const char* on) {
    return kit_.button(parent, text, [this, action] { (this->*action)(); }, primary, on);
}

QLineEdit* ServerWindow::entry(QWidget* parent, const QString& text, int width_chars, const QFont* font,
                               bool read_only) {
    return kit_.entry(parent, text, width_chars, font, read_only);
}

ServerWindow::Card ServerWindow::card(QWidget* parent, const QString& title, const QString& note) {
    auto* outer = reg(new QFrame(parent), "card");
    auto* outer_layout = column(outer);
    outer_layout->setContentsMargins(16 + CARD_RING, 14 + CARD_RING, 16 + CARD_RING, 14 + CARD_RING);
    auto* inner = reg(new QFrame(outer), "frame");
    outer_layout->addWidget(inner);
    auto* inner_layout = column(inner);
    QLabel* heading = label(inner, title, "text", "surface", &f_head);
    inner_layout->addWidget(heading);
    if (!note.isEmpty()) {
        inner_layout->addSpacing(2);
        auto* n = label(inner, keep_words_together(note), "muted", "surface", &f_small);
        n->setWordWrap(true);
        n->setMaximumWidth(NOTE_WRAP);
        inner_layout->addWidget(n);
        card_notes_.emplace_back(heading, n);
    }
    return {outer, inner};
}

QRadioButton* ServerWindow::theme_button(QWidget* parent, const QString& text, const char* value) {
    auto* b = reg(new QRadioButton(text, parent), "check", "bg");
    b->setFont(f_body);
    b->setStyle(indicator_style_);
    b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    b->setChecked(model_.theme == value);
    QObject::connect(b, &QRadioButton::clicked, b, [this, choice = std::string(value)] {
        model_.theme = choice;
        _guarded(&ServerWindow::theme_changed);
    });
    return b;
}

// --- Layout ---------------------------------------------------------------

void ServerWindow::_build() {
    reg(root.data(), "root", "bg");
    auto* layout = column(root);
    layout->setContentsMargins(18, 16, 18, 14);
    _build_top_bar();
    layout->addSpacing(12);
    _build_folder_card();
    layout->addSpacing(12);
    _build_connection_card();
    layout->addSpacing(12);
    _build_activity_card();
    layout->addSpacing(12);
    _build_bottom_bar();
    _build_dialogs();
    refresh_addresses();
}

void ServerWindow::_build_dialogs() {
    phones_dlg = new PhonesDialog(root, kit_,
                                  {.browse = [this] { show_browse_first(); },
                                   .refresh = [this] { refresh_phones(); },
                                   .watch = [this](const std::string& device, std::optional<std::int64_t> limit,
                                                   bool watched) { set_phone_watch_of(device, limit, watched); }});
    health_dlg = new WarningsDialog(phones_dlg, kit_, [this](const HealthSettings& s) { save_health_settings(s); });
    phones_dlg->add_warnings_button(kit_, [this] { show_health_settings(); });
}

void ServerWindow::_build_top_bar() {
    auto* bar = top_bar_ = reg(new QFrame(root), "frame", "bg");
    auto* l = row(bar);
    l->addWidget(label(bar, APP_TITLE, "text", "bg", &f_title));
    toggle_btn = button(bar, QStringLiteral("Start server"), &ServerWindow::toggle, true, "bg");
    toggle_btn->setObjectName(QStringLiteral("toggle_btn"));
    status_lbl = label(bar, QString(), "status", "bg");
    status_lbl->setObjectName(QStringLiteral("status_lbl"));
    l->addStretch(1);
    login_slot_ = l->count();  // "At login…" goes here, 12 pixels before the status
    l->addSpacing(12);
    l->addWidget(status_lbl);
    l->addSpacing(12);
    l->addWidget(toggle_btn);
    root->layout()->addWidget(bar);
}

void ServerWindow::_build_folder_card() {
    const Card c = card(root, QStringLiteral("Backup folder"), QString::fromUtf8(FOLDER_NOTE));
    auto* l = static_cast<QVBoxLayout*>(c.inner->layout());
    l->addSpacing(10);
    auto* r = reg(new QFrame(c.inner), "frame");
    auto* rl = row(r);
    dir_entry = entry(r, q(model_.folder.string()), 20, nullptr, true);
    dir_entry->setMaximumWidth(QWIDGETSIZE_MAX);
    dir_entry->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    rl->addWidget(dir_entry, 1);
    choose_btn = button(r, QStringLiteral("Choose\u2026"), &ServerWindow::choose_dir);
    rl->addSpacing(8);
    rl->addWidget(choose_btn);
    open_btn = button(r, QStringLiteral("Open"), &ServerWindow::open_dir);
    rl->addSpacing(8);
    rl->addWidget(open_btn);
    phones_btn = button(r, QStringLiteral("Phones\u2026"), &ServerWindow::show_phones);
    rl->addSpacing(8);
    rl->addWidget(phones_btn);
    l->addWidget(r);
    root->layout()->addWidget(c.outer);
}

void ServerWindow::_build_connection_card() {
    const Card c = card(root, QStringLiteral("Connection"), QString::fromUtf8(CONNECTION_NOTE));
    auto* l = static_cast<QVBoxLayout*>(c.inner->layout());
    l->addSpacing(10);
    auto* grid = reg(new QFrame(c.inner), "frame");
    auto* g = new QGridLayout(grid);
    g->setContentsMargins(0, 3, 0, 3);
    g->setHorizontalSpacing(12);
    g->setVerticalSpacing(6);
    g->setColumnStretch(1, 1);
    auto field_label = [&](int row_no, const char* text) {
        g->addWidget(label(grid, QString::fromUtf8(text), "muted"), row_no, 0, Qt::AlignLeft | Qt::AlignVCenter);
    };

    field_label(0, "Access code");
    auto* code_row = reg(new QFrame(grid), "frame");
    auto* cl = row(code_row);
    code_entry = entry(code_row, q(model_.code), 16, &f_code, true);
    cl->addWidget(code_entry);
    copy_btn = button(code_row, QStringLiteral("Copy"), &ServerWindow::copy_code);
    cl->addSpacing(8);
    cl->addWidget(copy_btn);
    new_code_btn = button(code_row, QStringLiteral("New code"), &ServerWindow::new_code);
    cl->addSpacing(8);
    cl->addWidget(new_code_btn);
    cl->addStretch(1);
    g->addWidget(code_row, 0, 1);

    field_label(1, "Server name");
    name_entry = entry(grid, q(model_.name), 28);
    g->addWidget(name_entry, 1, 1, Qt::AlignLeft | Qt::AlignVCenter);

    field_label(2, "Port");
    port_entry = entry(grid, q(model_.port), 8);
    g->addWidget(port_entry, 2, 1, Qt::AlignLeft | Qt::AlignVCenter);
    // Enter, or leaving the entry: an attached window hands the value to the
    // service. A window running its own server reads them at its start.
    for (QLineEdit* e : {name_entry, port_entry})
        QObject::connect(e, &QLineEdit::editingFinished, e, [this] { _guarded(&ServerWindow::_settings_edited); });
    // What the user types is the model's at once: an action may come before
    // the entry loses the focus (a button click does not take it).
    QObject::connect(name_entry, &QLineEdit::textEdited, name_entry, [this](const QString& t) { model_.name = s(t); });
    QObject::connect(port_entry, &QLineEdit::textEdited, port_entry, [this](const QString& t) { model_.port = s(t); });

    field_label(3, "This computer");
    addr_lbl = label(grid, QString(), "text");
    g->addWidget(addr_lbl, 3, 1, Qt::AlignLeft | Qt::AlignVCenter);
    l->addWidget(grid);

    l->addSpacing(8);
    autostart_box = reg(new QCheckBox(QStringLiteral("Start the server when this window opens"), c.inner), "check");
    autostart_box->setFont(f_body);
    autostart_box->setStyle(indicator_style_);
    autostart_box->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    autostart_box->setChecked(model_.autostart);
    QObject::connect(autostart_box, &QCheckBox::clicked, autostart_box, [this](bool checked) {
        model_.autostart = checked;
        _guarded(&ServerWindow::save);
    });
    l->addWidget(autostart_box, 0, Qt::AlignLeft);
    root->layout()->addWidget(c.outer);
}

void ServerWindow::_build_activity_card() {
    const Card c = card(root, QStringLiteral("Activity"));
    auto* l = static_cast<QVBoxLayout*>(c.inner->layout());
    l->addSpacing(2);
    feed_.build(c.inner, l, kit_, [this] { _fit_notes(); });
    static_cast<QVBoxLayout*>(root->layout())->addWidget(c.outer, 1);
}

void ServerWindow::_build_bottom_bar() {
    auto* bar = reg(new QFrame(root), "frame", "bg");
    auto* l = row(bar);
    l->addWidget(label(bar, QStringLiteral("Theme"), "muted", "bg"));
    l->addSpacing(10);
    theme_system_btn = theme_button(bar, QStringLiteral("System"), "system");
    theme_light_btn = theme_button(bar, QStringLiteral("Light"), "light");
    theme_dark_btn = theme_button(bar, QStringLiteral("Dark"), "dark");
    for (auto* b : {theme_system_btn, theme_light_btn, theme_dark_btn}) {
        l->addWidget(b);
        l->addSpacing(8);
    }
    l->addStretch(1);
    root->layout()->addWidget(bar);

    // Made last, shown in the top bar: a button there costs no height, and
    // the log has none to spare in a small window.
    login_btn = button(top_bar_, QStringLiteral("At login\u2026"), &ServerWindow::open_login_menu, false, "bg");
    static_cast<QHBoxLayout*>(top_bar_->layout())->insertWidget(login_slot_, login_btn);
    _build_login_menu();
}

void ServerWindow::_fit_notes() {
    // Room for this many lines of the log comes before the cards' notes.
    const int needed = LOG_LINES_BEFORE_NOTES * QFontMetrics(f_log).lineSpacing() + 2 * LOG_BORDER;
    const int shown = feed_.log_txt->viewport()->height();
    bool visible = false;
    int notes_height = 0;
    for (const auto& [heading, note] : card_notes_) {
        visible = visible || !note->isHidden();
        const int width = std::min(note->parentWidget()->width(), note->maximumWidth());
        notes_height += note->heightForWidth(width);
    }
    // Shown again only where they leave the log its lines, so that showing
    // them does not hide them at once.
    const bool show = visible ? shown >= needed : shown - notes_height >= needed;
    if (show == visible) return;
    for (const auto& [heading, note] : card_notes_) {
        note->setVisible(show);
        heading->setToolTip(show ? QString() : note->text());
    }
}

// --- Display --------------------------------------------------------------

const Palette& ServerWindow::palette() const { return choose_palette(model_.theme, system_dark); }

void ServerWindow::apply_theme() {
    apply_styling(roles, palette());
    // Browse is a window of its own, made and gone while the window runs:
    // it holds its widgets' roles itself.
    for (BrowseDialog* browse : BrowseDialog::open_over(root)) browse->restyle(palette());
    style_menu(login_menu, palette());
    update_status();
}

void ServerWindow::update_status() {
    const bool running = serving();
    const std::int64_t port = attached() ? service_state_.port : running ? server->port() : 0;
    const Palette& p = palette();
    status_lbl->setText(running ? QStringLiteral("\u25CF Running on port %1").arg(port)
                                : QStringLiteral("\u25CF Stopped"));
    status_lbl->setToolTip(attached() ? QStringLiteral("Run by the background service (PID %1)").arg(service_state_.pid)
                                      : QString());
    // The one colour set outside the styling pass, from the same palette.
    QPalette pal = status_lbl->palette();
    pal.setColor(QPalette::WindowText, QColor(QString::fromLatin1(running ? p.ok : p.muted)));
    status_lbl->setPalette(pal);
    toggle_btn->setText(running ? QStringLiteral("Stop server") : QStringLiteral("Start server"));
    // The same whoever runs the server: changes while it runs come from
    // the other faces, which restart it with them.
    const bool locked = running;
    name_entry->setEnabled(!locked);
    port_entry->setEnabled(!locked);
    choose_btn->setEnabled(!locked);
    // A greyed-out field says why it cannot be changed.
    name_entry->setToolTip(locked ? QString::fromUtf8(LOCKED_NAME_TIP) : QString());
    port_entry->setToolTip(locked ? QString::fromUtf8(LOCKED_PORT_TIP) : QString());
    choose_btn->setToolTip(locked ? QString::fromUtf8(LOCKED_FOLDER_TIP) : QString());
    publish_state();
}

void ServerWindow::_build_tray() {
    tray_.build(root, {.show_window = [this] { show_window(); },
                       .open_folder = [this] { _guarded(&ServerWindow::open_dir); },
                       .quit = [this] { quit(); },
                       .show_phones = [this] { show_phones(); },
                       .browse = [this](const QString& device) { show_browse(device); },
                       .folder = [this] { return model_.service_folder(); }});
    _update_tray();
    tray_.icon->show();
}

void ServerWindow::_update_tray() {
    const bool running = serving();
    tray_.update(running, attached() ? service_state_.port : running ? server->port() : 0);
}

void ServerWindow::_show_model() {
    dir_entry->setText(q(model_.folder.string()));
    dir_entry->setCursorPosition(0);
    code_entry->setText(q(model_.code));
    name_entry->setText(q(model_.name));
    port_entry->setText(q(model_.port));
    autostart_box->setChecked(model_.autostart);
}

void ServerWindow::refresh_addresses() {
    addresses_ = local_ipv4_addresses();
    QStringList shown;
    for (const auto& a : addresses_) shown << q(a);
    addr_lbl->setText(shown.isEmpty() ? QStringLiteral("No network address found") : shown.join(QStringLiteral(", ")));
}

}  // namespace drisk::window
