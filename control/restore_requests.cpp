/*
 * Carries copy lists, restore requests and restore results over the control socket as JSON, and
 * does the service's side of both requests. Optional fields fall back to defaults, while text_of
 * throws for required ones. answer_versions works in the caller's thread; start_restore checks the
 * request there too, then leaves the work to a detached thread that reports through `send`.
 */
#include "control/restore_requests.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace drisk {
using json = nlohmann::json;

namespace {

std::optional<std::int64_t> optional_ns(const json& j, const char* key) {
    const auto it = j.find(key);
    // A null counts as absent, so the null that to_json writes for an unset "as_of" reads back as
    // unset.
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

std::string text_of(const json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string()) throw std::runtime_error(fmt::format("The request needs \"{}\".", key));
    return it->get<std::string>();
}

}  // namespace

FileCopies copies_from_json(const json& doc) {
    FileCopies out;
    for (const auto& c : doc.value("copies", json::array())) {
        FileCopy f;
        f.current = c.value("current", false);
        f.stored_path = c.value("stored_path", std::string());
        f.size = c.value("size", std::int64_t{0});
        f.phone_time = c.value("phone_time_ns", std::int64_t{0});
        f.stored = optional_ns(c, "stored_ns");
        f.stored_inferred = c.value("stored_inferred", false);
        f.replaced = optional_ns(c, "replaced_ns");
        f.replaced_inferred = c.value("replaced_inferred", false);
        // Set only from a real boolean; a missing or null "intact" leaves the field at FileCopy's
        // own default.
        if (const auto it = c.find("intact"); it != c.end() && it->is_boolean()) f.intact = it->get<bool>();
        if (const auto it = c.find("damage"); it != c.end() && it->is_string()) f.damage = it->get<std::string>();
        // Putting each one in front turns the order round: [new, old] in the JSON becomes [old,
        // new] here.
        out.insert(out.begin(), std::move(f));  // the JSON lists the newest first
    }
    return out;
}

json to_json(const RestoreRequest& r) {
    return {{"phone", r.phone},
            {"path", r.path},
            {"to", r.target.string()},
            {"as_of", r.as_of ? json(*r.as_of) : json(nullptr)},
            {"overwrite", r.overwrite}};
}

RestoreRequest restore_request_from_json(const json& j, const std::string& backup_dir) {
    RestoreRequest r;
    // Taken from the service and not from the request, so a "backup_dir" sent by a face has no
    // effect.
    r.backup_dir = backup_dir;
    r.phone = text_of(j, "phone");
    // Unlike "phone" and "to", the path may be left out and is then empty.
    r.path = j.value("path", std::string());
    r.target = text_of(j, "to");
    // Relative to whose folder? Only the asking face knows.
    if (!r.target.is_absolute()) throw std::runtime_error("The folder to restore into must be an absolute path.");
    r.as_of = optional_ns(j, "as_of");
    r.overwrite = j.value("overwrite", false);
    return r;
}

json to_json(const RestoreResult& r) {
    json left = json::array();
    for (const auto& [path, why] : r.not_restored) left.push_back({{"path", path}, {"why", why}});
    json damaged = json::array();
    for (const auto& [path, what] : r.damaged) damaged.push_back({{"path", path}, {"damage", what}});
    return {{"files", r.files}, {"bytes", r.bytes}, {"not_restored", left}, {"damaged", damaged}};
}

RestoreResult restore_result_from_json(const json& j) {
    RestoreResult r;
    r.files = j.value("files", std::int64_t{0});
    r.bytes = j.value("bytes", std::int64_t{0});
    for (const auto& n : j.value("not_restored", json::array())) {
        r.not_restored.emplace_back(n.value("path", std::string()), n.value("why", std::string()));
    }
    for (const auto& d : j.value("damaged", json::array())) {
        r.damaged.emplace_back(d.value("path", std::string()), d.value("damage", std::string()));
    }
    return r;
}

json answer_versions(const json& request, const std::string& backup_dir) {
    const std::string phone = text_of(request, "phone");
    const std::string path = text_of(request, "path");
    const auto slash = path.rfind('/');
    // Only the part before the last slash is passed on: "DCIM/a.jpg" gives "DCIM", and "a.jpg"
    // gives an empty text. The lookup below still uses the whole path.
    const PhoneCatalog catalog = read_catalog(backup_dir, phone, slash == std::string::npos ? "" : path.substr(0, slash));
    const auto it = catalog.files.find(path);
    if (it == catalog.files.end()) {
        throw std::runtime_error(fmt::format("The backup folder {} holds no copy of {}/{}.", backup_dir, phone, path));
    }
    return json::parse(copies_json(phone, path, it->second));
}

void start_restore(const json& request, const std::string& backup_dir, std::function<void(const json&, bool)> send) {
    // A malformed request throws to the caller from here, not through `send`.
    RestoreRequest r = restore_request_from_json(request, backup_dir);
    // Said at once, with no thread started, when there is nothing to read.
    std::error_code ec;
    // With an error code passed, a folder that cannot be examined gives false instead of a
    // filesystem exception, and so ends in the same message.
    if (!std::filesystem::is_directory(backup_dir, ec)) {
        throw std::runtime_error(fmt::format("The backup folder {} cannot be read.", backup_dir));
    }
    // The thread owns its request and `send`, because nothing joins it and the caller's arguments
    // may be gone before it ends. Whatever `send` refers to must therefore stay usable until the
    // last message.
    std::thread([r = std::move(r), send = std::move(send)] {
        try {
            auto last = std::chrono::steady_clock::now();
            const RestoreResult result = restore_files(
                r, [&](std::int64_t files, std::int64_t files_total, std::int64_t bytes, std::int64_t bytes_total) {
                    // A few a second at most, and the end.
                    const auto now = std::chrono::steady_clock::now();
                    // File 3 of 10, reported 150 ms after the last event, is skipped; 10 of 10
                    // goes out however soon it comes. `last` starts at the thread's start, so a
                    // restore's first 200 ms stay quiet unless it reaches its last file.
                    if (files < files_total && now - last < std::chrono::milliseconds(200)) return;
                    last = now;
                    send({{"event", "restore_progress"},
                          {"files", files},
                          {"files_total", files_total},
                          {"bytes", bytes},
                          {"bytes_total", bytes_total}},
                         false);
                });
            send({{"restored", to_json(result)}}, true);
        } catch (const std::exception& e) {
            // The error becomes the final answer, marked last like a result. Left uncaught in this
            // thread, it would end the whole process.
            send({{"error", e.what()}}, true);
        }
    }).detach();
}

}  // namespace drisk
