// Takes a screenshot of the real window with a staged session in its log,
// or of its "Phones…" dialog with staged phones, for the documentation. Run
// it under a display (scripts/screenshots uses Xvfb):
//   drisk-window-screenshot light|dark OUT.png [WIDTH HEIGHT]
//   drisk-window-screenshot --phones light|dark OUT.png
//   drisk-window-screenshot --attached light|dark OUT.png
//   drisk-window-screenshot --browse light|dark OUT.png
//
// The folder, code, name, address and phones shown are demo values; a real
// server runs behind the status so that it reads "Running", but it writes
// into a temporary folder. With --attached, that server is a background
// service in this process that the window attaches to over a real control
// socket, in the middle of a phone's backup.
#include "window/dialogs/browse_dialog.h"
#include "service/store/previous_versions.h"

#include <QTreeWidget>
#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>
#include "control/control_server.h"
#include "window/server_window.h"
#include "control/service_host.h"
#include "window_probe.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <ctime>
#include <optional>
#include <string>

namespace {

// The dialog as it looks a while after three devices backed up, one of
// them overdue: the tablet's backups have not completed for nine days.
drisk::window::StatusEvent demo_status() {
    using namespace drisk;
    const std::int64_t now = std::time(nullptr);
    auto phone = [](std::string name, std::optional<PhoneRecord> last, std::int64_t files, std::int64_t bytes,
                    std::int64_t versions, std::int64_t version_bytes) {
        PhoneStatus p;
        p.device = std::move(name);
        if (last) last->device = p.device;
        p.last = std::move(last);
        p.files = files;
        p.bytes = bytes;
        p.versions = versions;
        p.version_bytes = version_bytes;
        return p;
    };
    // Complete backups every `every` seconds up to `last_complete`, then
    // one that ended as `completed` says at `ended`.
    auto record = [](std::int64_t ended, bool completed, std::int64_t last_complete, std::int64_t every) {
        PhoneRecord r;
        r.ended = ended;
        r.completed = completed;
        for (int i = 5; i >= 0; --i) r.complete_ends.push_back(last_complete - i * every);
        r.first_seen = r.complete_ends.front();
        return r;
    };
    constexpr std::int64_t MB = 1024 * 1024, GB = 1024 * MB, DAY_SECONDS = 86400;
    drisk::window::StatusEvent read;
    read.backup_dir = "/home/ana/DriskBackups";
    read.read_at = now;
    BackupStatus status;
    status.backup_dir = read.backup_dir;
    status.free_bytes = 412 * GB + 300 * MB;
    const std::int64_t pixel = now - 3 * 3600 - 600, tablet = now - 2 * DAY_SECONDS - 7200, laptop = now - 20 * 60;
    status.phones = {
        phone("Pixel 8", record(pixel, true, pixel, DAY_SECONDS), 18412, 61 * GB + 200 * MB, 212, 1400 * MB),
        phone("Tablet", record(tablet, false, now - 9 * DAY_SECONDS - 5000, 2 * DAY_SECONDS), 2931, 7 * GB + 900 * MB,
              14, 88 * MB),
        phone("ana-laptop", record(laptop, true, laptop, 6 * 3600), 40118, 23 * GB + 500 * MB, 0, 0),
    };
    Health health;
    health.backup_dir = read.backup_dir;
    for (const auto& p : status.phones) health.phones.push_back(phone_health(*p.last, now));
    std::sort(health.phones.begin(), health.phones.end(),
              [](const PhoneHealth& a, const PhoneHealth& b) { return a.state == PhoneState::overdue && b.state != PhoneState::overdue; });
    health.disk.now = DiskSample{now, 412 * GB + 300 * MB, 1800 * GB};
    health.disk.days_to_full = 140;
    read.health = std::move(health);
    read.status = std::move(status);
    return read;
}

const std::pair<const char*, const char*> SESSION[] = {
    {"ok", "Listening on port 48620. Saving to /home/ana/DriskBackups"},
    {"info", "Pixel 8 connected from 192.168.1.34."},
    {"file", "+ Pixel 8/DCIM/Camera/PXL_20240611_093012.jpg"},
    {"file", "+ Pixel 8/DCIM/Camera/PXL_20240611_093544.jpg"},
    {"file", "~ Pixel 8/Documents/Budget 2024.ods"},
    {"ok", "Pixel 8: done. 2 new, 1 changed, 1284 identical, 0 failed, 7.4 MB received (1287 files checked)."},
    {"warn", "Refused 203.0.113.7: not a local network address."},
    {"info", "Tablet connected from 192.168.1.51."},
    {"bad", "Tablet: Download/report.pdf arrived damaged; it will be sent again next time."},
    {"file", "+ Tablet/Pictures/Screenshots/Screenshot_20240611-101502.png"},
};

}  // namespace

// A phone's folder with a file changed twice, for "Browse…".
void stage_phone(const std::string& root) {
    namespace fs = std::filesystem;
    auto put = [](const fs::path& p, std::size_t size, std::time_t mtime) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << std::string(size, 'x');
        const timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    };
    const fs::path phone = fs::path(root) / "Pixel 8";
    const fs::path versions = fs::path(root) / ".previous-versions" / "Pixel 8" / "DCIM" / "Camera";
    const std::time_t day = 1718100000;
    const std::string photo = "IMG_20240611_101502";
    put(phone / "DCIM" / "Camera" / (photo + ".jpg"), 3'400'000, day);
    fs::create_directories(versions);
    fs::rename(phone / "DCIM" / "Camera" / (photo + ".jpg"), versions / (photo + " (" + *drisk::version_stamp(day) + ").jpg"));
    put(phone / "DCIM" / "Camera" / (photo + ".jpg"), 3'520'000, day + 3600);
    fs::rename(phone / "DCIM" / "Camera" / (photo + ".jpg"),
               versions / (photo + " (" + *drisk::version_stamp(day + 3600) + ").jpg"));
    put(phone / "DCIM" / "Camera" / (photo + ".jpg"), 3'610'000, day + 7200);
    for (int i = 0; i < 6; ++i) {
        put(phone / "DCIM" / "Camera" / ("IMG_2024061" + std::to_string(i) + "_0915" + std::to_string(10 + i) + ".jpg"),
            2'000'000 + 100'000 * static_cast<std::size_t>(i), day - 86400 * (6 - i));
    }
    put(phone / "Documents" / "notes.txt", 4200, day - 3 * 86400);
    put(phone / "Download" / "ticket.pdf", 182'000, day - 2 * 86400);
}

int main(int argc, char** argv) {
    const bool phones = argc > 1 && std::string(argv[1]) == "--phones";
    const bool attached = argc > 1 && std::string(argv[1]) == "--attached";
    const bool browse = argc > 1 && std::string(argv[1]) == "--browse";
    if (phones || attached || browse) {
        --argc;
        ++argv;
    }
    if (((phones || attached || browse) && argc != 3) || (argc != 3 && argc != 5)) {
        std::fprintf(stderr, "usage: %s [--phones|--attached|--browse] light|dark OUT.png [WIDTH HEIGHT]\n", argv[0]);
        return 2;
    }
    const std::string theme = argv[1];
    const QString out = QString::fromLocal8Bit(argv[2]);
    const int width = argc == 5 ? std::atoi(argv[3]) : 760;
    const int height = argc == 5 ? std::atoi(argv[4]) : 720;

    // Nothing of the user's own settings is read or written.
    QTemporaryDir config;
    QTemporaryDir backups;
    QTemporaryDir runtime;
    QTemporaryDir state;
    ::setenv("XDG_CONFIG_HOME", config.path().toLocal8Bit().constData(), 1);
    ::setenv("XDG_STATE_HOME", state.path().toLocal8Bit().constData(), 1);
    // Nor is the user's running service shown, or the control socket taken.
    ::setenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit().constData(), 1);

    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

    drisk::Settings cfg = drisk::default_config();
    cfg["backup_dir"] = "/home/ana/DriskBackups";
    cfg["code"] = "K7QM-4XRT-9HPW";
    cfg["name"] = "ana-desktop";
    cfg["port"] = 48620;
    cfg["theme"] = theme;
    cfg["theme_chosen"] = true;
    cfg["autostart"] = false;

    // The background service: its log is the staged session (its server's
    // own lines would name the temporary folder).
    auto service_log = std::make_shared<drisk::LogFanOut>(drisk::CONTROL_RECENT_LINES);
    std::unique_ptr<drisk::ServiceHost> service;
    std::unique_ptr<drisk::ControlServer> control;
    if (attached) {
        drisk::Settings service_cfg = cfg;
        service_cfg["backup_dir"] = backups.path().toStdString();
        service = std::make_unique<drisk::ServiceHost>(service_cfg, [](const std::string&, const std::string&) {});
        try {
            service->start();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "the demo service did not start (%s); the status shows stopped\n", e.what());
        }
        control = std::make_unique<drisk::ControlServer>(drisk::claim_control_socket(), *service, *service_log);
        for (const auto& [kind, text] : SESSION) service_log->add(kind, text);
    }

    drisk::window::ServerWindow window(cfg);
    drisk::window::ServerWindowProbe w(window);

    auto server = drisk::BackupServer::create(backups.path().toStdString(), 48620, "K7QM-4XRT-9HPW", "ana-desktop",
                                              [](const std::string&, const std::string&) {});
    if (attached) {
        w.model.folder = "/home/ana/DriskBackups";
        w.show_model();
        // A phone's backup under way, as the service reports it.
        w.service_event({{"event", "backups"},
                         {"backups",
                          {{{"device", "Tablet"},
                            {"peer", "192.168.1.51"},
                            {"started", std::time(nullptr) - 40},
                            {"files", 12},
                            {"bytes", 48'200'000}}}}});
    } else {
        try {
            server->start();
            w.server = server;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "the demo server did not start (%s); the status shows stopped\n", e.what());
        }
        w.update_status();
        for (const auto& [kind, text] : SESSION) w.log(kind, text);
    }
    w.addr_lbl->setText(QStringLiteral("192.168.1.20"));

    w.root->resize(width, height);
    w.root->show();
    if (!QTest::qWaitForWindowExposed(w.root)) {
        std::fprintf(stderr, "the window was never shown\n");
        return 1;
    }
    // A few poll cycles, so that the log and the now line are filled.
    QTest::qWait(800);

    QWidget* subject = w.root;
    if (phones) {
        w.phones_dlg->show();
        if (!QTest::qWaitForWindowExposed(w.phones_dlg)) {
            std::fprintf(stderr, "the dialog was never shown\n");
            return 1;
        }
        w.show_status(demo_status());
        QTest::qWait(300);
        subject = w.phones_dlg;
    }
    if (browse) {
        stage_phone(backups.path().toStdString());
        auto* dialog = new drisk::window::BrowseDialog(w.root, backups.path().toStdString(), QStringLiteral("Pixel 8"));
        dialog->setFont(w.root->font());
        // As the window's Browse… opens it: in the window's palette.
        dialog->restyle(drisk::window::choose_palette(w.theme_var, w.system_dark));
        dialog->resize(860, 520);
        dialog->show();
        if (!QTest::qWaitForWindowExposed(dialog) || !QTest::qWaitFor([&] { return !dialog->loading(); }, 10000)) {
            std::fprintf(stderr, "the dialog was never shown\n");
            return 1;
        }
        for (QTreeWidgetItemIterator it(dialog->tree); *it != nullptr; ++it) {
            if ((*it)->childCount() > 0) (*it)->setExpanded(true);
            if ((*it)->data(0, Qt::UserRole).toString() == QStringLiteral("DCIM/Camera/IMG_20240611_101502.jpg"))
                dialog->tree->setCurrentItem(*it);
        }
        dialog->tree->resizeColumnToContents(1);
        dialog->tree->resizeColumnToContents(2);
        QTest::qWait(300);
        subject = dialog;
    }
    QPixmap picture = subject->screen()->grabWindow(subject->winId());
    if (picture.isNull() || picture.width() < subject->width() / 2) picture = subject->grab();
    const bool saved = picture.save(out, "PNG");
    if (server->running()) server->stop();
    control.reset();
    if (service) service->stop_server();
    std::fflush(nullptr);
    std::_Exit(saved ? 0 : 1);
}
