/*
 * Lets the user browse one phone's backed-up files, see the stored copies of each, save a single
 * copy, or restore a file, a folder or the whole phone as of a moment. Reading the catalog and
 * restoring run on detached threads that work on copied values and queue their results to the
 * dialog's thread, where they are dropped if the dialog has gone. A generation number discards a
 * catalog that a newer read has overtaken, and a flag admits one restore at a time. Styled widgets
 * are entered with a role in a registry, from which a palette is applied.
 */
#include "window/dialogs/browse_dialog.h"

#include "service/byte_text.h"
#include "service/log_text.h"
#include "service/protocol.h"
#include "window/look/styling.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <dirent.h>

#include <algorithm>
#include <map>
#include <system_error>
#include <thread>

namespace drisk::window {
namespace fs = std::filesystem;

namespace {

// Holds the item's full, unescaped path. The visible text is only the last part and is escaped, so
// it cannot serve as a key into the catalog.
constexpr int PATH_ROLE = Qt::UserRole;

QString q(const std::string& s) { return QString::fromStdString(s); }

// Runs `f` on the dialog's thread later, unless the dialog has gone by then.
template <typename F>
void on_dialog_thread(const QPointer<BrowseDialog>& dialog, F&& f) {
    // Queued to qApp rather than to the dialog, since the dialog may be destroyed while a worker
    // runs. The pointer is tested on the thread that also destroys the dialog, so it cannot go
    // between the test and the call.
    QMetaObject::invokeMethod(
        qApp, [dialog, f = std::forward<F>(f)]() mutable {
            if (dialog) f(*dialog);
        },
        Qt::QueuedConnection);
}

// The tree of folders and files, built off the window's thread: items that
// belong to no widget yet are plain data.
std::vector<QTreeWidgetItem*> build_items(const PhoneCatalog& catalog) {
    std::vector<QTreeWidgetItem*> top;
    std::map<std::string, QTreeWidgetItem*> folders;
    // Finds or makes the item for a folder, making its parents first by recursion. For
    // "DCIM/Camera" it makes Camera, calls itself for "DCIM", which has no slash and becomes a top
    // item, and hangs Camera below it. The map ensures one item per folder however many files
    // share it. The lambda is passed to itself because it cannot name itself.
    auto folder_item = [&](const std::string& path, auto& self) -> QTreeWidgetItem* {
        if (auto it = folders.find(path); it != folders.end()) return it->second;
        const auto slash = path.rfind('/');
        auto* item = new QTreeWidgetItem(QStringList{q(log_text(slash == std::string::npos ? path : path.substr(slash + 1)))});
        item->setData(0, PATH_ROLE, q(path));
        if (slash == std::string::npos) {
            top.push_back(item);
        } else {
            self(path.substr(0, slash), self)->addChild(item);
        }
        folders[path] = item;
        return item;
    };
    for (const auto& [path, copies] : catalog.files) {
        const auto slash = path.rfind('/');
        // Relies on each list of copies being non-empty with the newest last. When even that one
        // is not current, the size column says that only older copies remain.
        const FileCopy& newest = copies.back();
        auto* item = new QTreeWidgetItem(QStringList{
            q(log_text(slash == std::string::npos ? path : path.substr(slash + 1))),
            newest.current ? q(byte_count_text(newest.size)) : QStringLiteral("only older copies"),
            q(local_time_text(newest.phone_time)), QString::number(copies.size())});
        item->setData(0, PATH_ROLE, q(path));
        item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
        if (slash == std::string::npos) {
            top.push_back(item);
        } else {
            folder_item(path.substr(0, slash), folder_item)->addChild(item);
        }
    }
    return top;
}

QString time_cell(const std::optional<std::int64_t>& t, bool inferred) {
    // A dash stands for a time that is not known. The " ~" marks an inferred one, and _show_copies
    // looks for exactly this ending to attach its tooltip, so change both together.
    if (!t) return QStringLiteral("\u2013");
    return q(local_time_text(*t)) + (inferred ? QStringLiteral(" ~") : QString());
}

// A name of its own lets the widget's style sheet select it alone.
template <class W>
W* add_role(RoleRegistry& roles, W* widget, const char* role, const char* on) {
    // The registry's size serves as a running number: the first entry becomes browse_root_0 and
    // the label after it browse_text_1. A widget that already has a name keeps it.
    if (widget->objectName().isEmpty())
        widget->setObjectName(QStringLiteral("browse_%1_%2").arg(QString::fromLatin1(role)).arg(roles.size()));
    roles.push_back({widget, role, on});
    return widget;
}

}  // namespace

template <class W>
W* BrowseDialog::reg(W* widget, const char* role, const char* on) {
    return add_role(roles_, widget, role, on);
}

void BrowseDialog::restyle(const Palette& palette) {
    // Only the address is kept, for windows opened later, so the palette must outlive its use here
    // or be replaced by another restyle.
    palette_ = &palette;
    // Windows opened and gone since leave empty entries behind.
    std::erase_if(roles_, [](const RoleEntry& e) { return e.widget.isNull(); });
    apply_styling(roles_, palette);
}

void BrowseDialog::_style_new(RoleRegistry added) {
    // Styles just the new widgets. Before the first restyle there is no palette yet; the entries
    // still join the registry, so that restyle reaches them.
    if (palette_ != nullptr) apply_styling(added, *palette_);
    roles_.insert(roles_.end(), added.begin(), added.end());
}

BrowseDialog::BrowseDialog(QWidget* parent, fs::path backup_dir, const QString& phone)
    : QDialog(parent), backup_dir_(std::move(backup_dir)) {
    setWindowTitle(QStringLiteral("Browse \u2014 ") + QString::fromUtf8(APP_NAME.data(), static_cast<int>(APP_NAME.size())));
    resize(860, 560);
    reg<QWidget>(this, "root", "bg");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 16, 18, 14);

    auto* top = new QHBoxLayout;
    top->addWidget(reg(new QLabel(QStringLiteral("Phone:"), this), "text"));
    phone_box = reg(new QComboBox(this), "combo");
    top->addWidget(phone_box, 1);
    top->addSpacing(12);
    filter_entry = reg(new QLineEdit(this), "entry");
    filter_entry->setPlaceholderText(QStringLiteral("Filter by name"));
    filter_entry->setClearButtonEnabled(true);
    top->addWidget(filter_entry, 2);
    layout->addLayout(top);

    auto* split = new QSplitter(Qt::Vertical, this);
    tree = reg(new QTreeWidget(split), "tree");
    tree->setColumnCount(4);
    tree->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Size"), QStringLiteral("Phone's time"),
                           QStringLiteral("Copies")});
    tree->setUniformRowHeights(true);  // scrolling a long folder measures no row
    tree->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    tree->header()->setStretchLastSection(false);
    copies_tbl = reg(new QTableWidget(0, 6, split), "table");
    copies_tbl->setHorizontalHeaderLabels({QStringLiteral("Copy"), QStringLiteral("Stored"), QStringLiteral("Replaced"),
                                           QStringLiteral("Phone's time"), QStringLiteral("Size"),
                                           QStringLiteral("State")});
    copies_tbl->verticalHeader()->hide();
    copies_tbl->setEditTriggers(QAbstractItemView::NoEditTriggers);
    copies_tbl->setSelectionBehavior(QAbstractItemView::SelectRows);
    copies_tbl->setSelectionMode(QAbstractItemView::SingleSelection);
    copies_tbl->horizontalHeader()->setStretchLastSection(true);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 1);
    layout->addWidget(split, 1);

    progress_bar = reg(new QProgressBar(this), "progress");
    progress_bar->hide();
    layout->addWidget(progress_bar);
    auto* bar = new QHBoxLayout;
    note_lbl = reg(new QLabel(this), "muted");
    note_lbl->setWordWrap(true);
    // Notes carry paths and error texts, which must appear as they are and not be read as markup.
    note_lbl->setTextFormat(Qt::PlainText);
    bar->addWidget(note_lbl, 1);
    save_btn = reg(new QPushButton(QStringLiteral("Save a copy\u2026"), this), "button");
    restore_btn = reg(new QPushButton(QStringLiteral("Restore folder as of\u2026"), this), "button");
    close_btn = reg(new QPushButton(QStringLiteral("Close"), this), "button");
    save_btn->setEnabled(false);
    bar->addWidget(save_btn);
    bar->addWidget(restore_btn);
    bar->addWidget(close_btn);
    layout->addLayout(bar);

    connect(close_btn, &QPushButton::clicked, this, &QDialog::close);
    connect(save_btn, &QPushButton::clicked, this, [this] { _ask_save(); });
    connect(restore_btn, &QPushButton::clicked, this, [this] { _ask_restore(); });
    connect(tree, &QTreeWidget::itemSelectionChanged, this, [this] { _show_copies(); });
    // Selecting a row enables saving, but not during a restore: without the restoring_ test, a
    // click in the table would switch the button back on.
    connect(copies_tbl, &QTableWidget::itemSelectionChanged, this,
            [this] { save_btn->setEnabled(!restoring_ && !copies_tbl->selectedItems().isEmpty()); });
    connect(filter_entry, &QLineEdit::textChanged, this, [this] { _apply_filter(); });
    connect(phone_box, &QComboBox::currentTextChanged, this, [this](const QString& p) {
        if (!p.isEmpty()) show_phone(p);
    });
    _list_phones();
    if (!phone.isEmpty()) {
        // Looked up by item data, the raw folder name, not by the escaped text on show. A phone
        // that is not found leaves the first one selected.
        const int at = phone_box->findData(phone);
        if (at >= 0) phone_box->setCurrentIndex(at);
    }
}

QList<BrowseDialog*> BrowseDialog::open_over(const QWidget* parent) {
    QList<BrowseDialog*> out;
    // Only direct children are searched, so a browse dialog is found when it was opened with this
    // very widget as its parent.
    for (QDialog* d : parent->findChildren<QDialog*>(Qt::FindDirectChildrenOnly)) {
        if (auto* b = dynamic_cast<BrowseDialog*>(d)) out.push_back(b);
    }
    return out;
}

// The phones are the folders of the backup folder, as the store names them.
void BrowseDialog::_list_phones() {
    // Clearing and filling the box changes its current text, which would start a read through the
    // connected signal. The first phone is shown explicitly below instead.
    QSignalBlocker block(phone_box);
    phone_box->clear();
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(backup_dir_, ec)) {
        const std::string name = e.path().filename().string();
        // Hidden entries, plain files and symbolic links are not taken for phones.
        if (name.empty() || name[0] == '.' || !e.is_directory(ec) || e.is_symlink(ec)) continue;
        names.push_back(name);
    }
    // A directory iterator gives no particular order; sorting keeps the list, and which phone
    // comes first, stable.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) phone_box->addItem(q(log_text(n)), q(n));
    if (ec) note_lbl->setText(QStringLiteral("Could not read the backup folder: ") + q(ec.message()));
    if (!names.empty()) show_phone(phone_box->itemData(0).toString());
    if (names.empty() && !ec) note_lbl->setText(QStringLiteral("No phone has backed up here yet."));
}

void BrowseDialog::show_phone(const QString& phone) {
    phone_ = phone.toStdString();
    const auto at = phone_box->findData(phone);
    if (at >= 0 && at != phone_box->currentIndex()) {
        // Moving the box to match would otherwise call show_phone again and start a second read.
        QSignalBlocker block(phone_box);
        phone_box->setCurrentIndex(at);
    }
    // Numbers this read. If the first phone is read as 1 and another is chosen meanwhile, the
    // counter stands at 2, and _loaded throws away the result that still carries 1.
    const std::uint64_t generation = ++generation_;
    tree->clear();
    copies_tbl->setRowCount(0);
    // Until the new catalog arrives selected_copies returns null, so nothing of the previous phone
    // can be saved.
    catalog_.reset();
    loading_ = true;
    note_lbl->setText(QStringLiteral("Reading the backup folder\u2026"));
    QPointer<BrowseDialog> self(this);
    try {
        // The thread gets its own copies of the folder, phone and number and reads no member, as
        // the dialog may change or vanish meanwhile.
        std::thread([self, dir = backup_dir_, phone = phone_, generation] {
            auto catalog = std::make_shared<PhoneCatalog>();
            try {
                *catalog = read_catalog(dir, phone);
            } catch (const std::exception& e) {
                // A failed read still delivers a catalog, with the error as a problem, so _loaded
                // runs as usual, ends the loading state and shows the reason.
                catalog->problems.emplace_back(e.what());
            }
            auto items = build_items(*catalog);
            on_dialog_thread(self, [catalog, items = std::move(items), generation](BrowseDialog& d) mutable {
                d._loaded(catalog, std::move(items), generation);
            });
        }).detach();
    } catch (const std::system_error& e) {
        // The thread could not be started, so no _loaded call will come to end the loading state.
        loading_ = false;
        note_lbl->setText(QStringLiteral("Could not read the backup folder: ") + q(e.what()));
    }
}

void BrowseDialog::_loaded(std::shared_ptr<PhoneCatalog> catalog, std::vector<QTreeWidgetItem*> items,
                           std::uint64_t generation) {
    if (generation != generation_) {
        // These items never reached a tree, so nobody else frees them. Deleting the top ones takes
        // their children along.
        qDeleteAll(items);  // a newer read is under way
        return;
    }
    loading_ = false;
    catalog_ = std::move(catalog);
    // From here the tree owns the items, and the next clear() deletes them.
    tree->addTopLevelItems(QList<QTreeWidgetItem*>(items.begin(), items.end()));
    QString note = QStringLiteral("%1 files.").arg(catalog_->files.size());
    if (!catalog_->problems.empty()) note += QStringLiteral(" Not read: ") + q(catalog_->problems.front());
    note_lbl->setText(note);
    // A filter typed while the catalog was being read found no items to hide, so it is applied
    // now.
    if (!filter_entry->text().isEmpty()) _apply_filter();
}

std::string BrowseDialog::selected_path() const {
    // Gives an empty string when nothing is selected; _ask_restore takes that to mean the whole
    // phone.
    const auto sel = tree->selectedItems();
    return sel.isEmpty() ? std::string() : sel.front()->data(0, PATH_ROLE).toString().toStdString();
}

const FileCopies* BrowseDialog::selected_copies() const {
    if (!catalog_) return nullptr;
    // Only files are keys here, so a selected folder gives null just as no selection does. The
    // pointer leads into catalog_ and must not be kept past the next show_phone.
    const auto it = catalog_->files.find(selected_path());
    return it == catalog_->files.end() ? nullptr : &it->second;
}

void BrowseDialog::_show_copies() {
    copies_tbl->setRowCount(0);
    const std::string path = selected_path();
    const FileCopies* copies = selected_copies();
    restore_btn->setText(copies != nullptr ? QStringLiteral("Restore file as of\u2026")
                                           : QStringLiteral("Restore folder as of\u2026"));
    if (copies == nullptr) return;
    copies_tbl->setRowCount(static_cast<int>(copies->size()));
    int row = 0;
    // Walks backwards so that the newest copy is in row 0. _ask_save turns the row back into an
    // index and depends on this order.
    for (auto it = copies->rbegin(); it != copies->rend(); ++it, ++row) {
        const FileCopy& c = *it;
        const QStringList cells = {c.current ? QStringLiteral("current") : QStringLiteral("older"),
                                   time_cell(c.stored, c.stored_inferred), time_cell(c.replaced, c.replaced_inferred),
                                   q(local_time_text(c.phone_time)), q(byte_count_text(c.size)),
                                   !c.intact ? QStringLiteral("\u2013") : *c.intact ? QStringLiteral("intact")
                                                                                    : QStringLiteral("damaged")};
        for (int col = 0; col < cells.size(); ++col) {
            auto* item = new QTableWidgetItem(cells[col]);
            if (cells[col].endsWith(QStringLiteral(" ~")))
                item->setToolTip(QStringLiteral("Inferred from the phone's times: the folder's change times were "
                                                "altered after this copy was moved aside."));
            // An empty optional does not equal false, so a copy whose state is unknown gets no
            // damage tooltip.
            if (col == cells.size() - 1 && c.intact == false) item->setToolTip(q(log_text(c.damage)));
            copies_tbl->setItem(row, col, item);
        }
    }
    copies_tbl->resizeColumnsToContents();
    // Selects the newest copy, which through the table's signal also enables saving when no
    // restore is running.
    copies_tbl->selectRow(0);
}

// Shows the files whose name holds the text, with the folders on their way.
void BrowseDialog::_apply_filter() {
    const QString text = filter_entry->text();
    std::function<bool(QTreeWidgetItem*)> walk = [&](QTreeWidgetItem* item) {
        // A leaf matches by its own name; a folder is shown only for the sake of something below
        // it, so a match on the folder's name alone does not count. Empty text matches every leaf
        // and brings everything back.
        bool any = item->childCount() == 0 && (text.isEmpty() || item->text(0).contains(text, Qt::CaseInsensitive));
        // walk must stand before the ||. The other way round, the first match would cut the
        // evaluation short and leave the later children with their old visibility.
        for (int i = 0; i < item->childCount(); ++i) any = walk(item->child(i)) || any;
        item->setHidden(!any);
        if (any && !text.isEmpty() && item->childCount() > 0) item->setExpanded(true);
        return any;
    };
    for (int i = 0; i < tree->topLevelItemCount(); ++i) walk(tree->topLevelItem(i));
}

void BrowseDialog::_ask_save() {
    const FileCopies* copies = selected_copies();
    const int row = copies_tbl->currentRow();
    if (copies == nullptr || row < 0 || row >= static_cast<int>(copies->size())) return;
    // Rows run newest first, the list oldest first: of 3 copies, row 0 is index 2 and row 2 is
    // index 0. The copy is taken by value because the file dialog below runs an event loop, during
    // which the catalog can be replaced.
    const FileCopy copy = (*copies)[copies->size() - 1 - static_cast<std::size_t>(row)];
    const std::string path = selected_path();
    const QString name = q(path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1));
    const QString dest = QFileDialog::getSaveFileName(this, QStringLiteral("Save a copy"), QDir::home().filePath(name));
    if (!dest.isEmpty()) save_copy_to(copy, dest.toStdString());
}

void BrowseDialog::save_copy_to(const FileCopy& copy, const fs::path& dest) {
    try {
        // The file dialog asked before replacing a file.
        save_copy(backup_dir_, copy, dest, true);
        note_lbl->setText(QStringLiteral("Saved %1.").arg(q(dest.string())));
    } catch (const std::exception& e) {
        note_lbl->setText(q(e.what()));
    }
}

void BrowseDialog::_ask_restore() {
    // Read before any window opens, so the label and the later restore speak of the same path.
    const std::string path = selected_path();
    QDialog ask(this);
    // Drops the ellipsis: "Restore folder as of…" becomes the title "Restore folder as of".
    ask.setWindowTitle(restore_btn->text().chopped(1));
    // A window of its own: it takes the palette like the dialog does.
    RoleRegistry added;
    add_role(added, static_cast<QWidget*>(&ask), "root", "bg");
    auto* form = new QFormLayout(&ask);
    form->addRow(add_role(added,
                          new QLabel(QStringLiteral("Restore %1 as it was at:")
                                         .arg(q(log_text(path.empty() ? phone_ : phone_ + "/" + path))),
                                     &ask),
                          "text", "bg"));
    auto* when = add_role(added, new QDateTimeEdit(QDateTime::currentDateTime(), &ask), "entry", "bg");
    when->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    when->setCalendarPopup(true);
    form->addRow(add_role(added, new QLabel(QStringLiteral("Date and time:"), &ask), "text", "bg"), when);
    auto* replace = add_role(added, new QCheckBox(QStringLiteral("Replace files that the chosen folder already holds"), &ask),
                             "check", "bg");
    form->addRow(replace);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &ask);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Choose a folder\u2026"));
    add_role(added, buttons->button(QDialogButtonBox::Ok), "button", "bg");
    add_role(added, buttons->button(QDialogButtonBox::Cancel), "button", "bg");
    connect(buttons, &QDialogButtonBox::accepted, &ask, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &ask, &QDialog::reject);
    form->addRow(buttons);
    // Must come before exec(), which returns only once the window has been closed.
    _style_new(std::move(added));
    // Accepting only hides the window. It lives until this function returns, so its date field and
    // check box can still be read below.
    if (ask.exec() != QDialog::Accepted) return;
    const QString target = QFileDialog::getExistingDirectory(this, QStringLiteral("Restore into"), QDir::homePath());
    if (target.isEmpty()) return;
    const std::int64_t as_of = as_of_instant(when->dateTime().toSecsSinceEpoch());
    restore_into(path, as_of, target.toStdString(), replace->isChecked());
}

void BrowseDialog::restore_into(const std::string& path, std::optional<std::int64_t> as_of, const fs::path& target,
                                bool overwrite) {
    // restoring_ is set and cleared on the dialog's thread alone, so a plain flag is enough to
    // refuse a second restore.
    if (restoring_) return;
    // The request holds everything the worker needs, so choosing another phone during the restore
    // does not affect it.
    RestoreRequest r;
    r.backup_dir = backup_dir_;
    r.phone = phone_;
    r.path = path;
    r.as_of = as_of;
    r.target = target;
    r.overwrite = overwrite;
    restoring_ = true;
    restore_btn->setEnabled(false);
    save_btn->setEnabled(false);
    // An empty range makes the bar show activity without a value until the first progress report
    // sets a real one.
    progress_bar->setRange(0, 0);
    progress_bar->show();
    note_lbl->setText(QStringLiteral("Restoring into %1\u2026").arg(q(target.string())));
    QPointer<BrowseDialog> self(this);
    // Captures nothing and is given the dialog as an argument, so the worker can hold a copy
    // without holding a pointer that may go stale.
    auto finish = [](BrowseDialog& d, const QString& summary, bool trouble) {
        d.restoring_ = false;
        d.restore_btn->setEnabled(true);
        d.progress_bar->hide();
        d.note_lbl->setText(summary);
        // Not waited for: the summary also stays in the dialog's note.
        if (trouble && d.isVisible()) {
            // On the heap, since open() returns at once and the box has to outlive this call; it
            // deletes itself when closed.
            auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Restore"), summary, QMessageBox::Ok, &d);
            box->setAttribute(Qt::WA_DeleteOnClose);
            RoleRegistry added;
            add_role(added, static_cast<QWidget*>(box), "root", "bg");
            d._style_new(std::move(added));
            box->open();
        }
    };
    try {
        std::thread([self, r, finish] {
            try {
                const RestoreResult result = restore_files(
                    r, [&](std::int64_t, std::int64_t, std::int64_t bytes, std::int64_t bytes_total) {
                        // Thousandths fit the bar's int range where byte counts may not: 50,000 of
                        // 200,000 bytes gives 250. With no bytes to restore the bar is simply
                        // full, which also avoids dividing by zero.
                        const int permille = bytes_total > 0 ? static_cast<int>(bytes * 1000 / bytes_total) : 1000;
                        on_dialog_thread(self, [permille](BrowseDialog& d) {
                            d.progress_bar->setRange(0, 1000);
                            d.progress_bar->setValue(permille);
                        });
                    });
                const QString summary = q(restore_report(result, fs::absolute(r.target))).trimmed();
                // Files left out or found damaged do not throw, yet they call for the warning box
                // as well as the note.
                const bool trouble = !result.not_restored.empty() || !result.damaged.empty();
                // Queued after the progress reports from the same thread, so it runs last and no
                // late report follows the summary.
                on_dialog_thread(self, [finish, summary, trouble](BrowseDialog& d) { finish(d, summary, trouble); });
            } catch (const std::exception& e) {
                const QString why = q(e.what());
                // An error takes the same way back as a result; without it restoring_ would stay
                // set and refuse every later restore.
                on_dialog_thread(self, [finish, why](BrowseDialog& d) { finish(d, why, true); });
            }
        }).detach();
    } catch (const std::system_error& e) {
        // No thread was started and this is still the dialog's own thread, so finish can be called
        // directly.
        finish(*this, q(e.what()), true);
    }
}

}  // namespace drisk::window
