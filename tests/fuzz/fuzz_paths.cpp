// Fuzzes the path rules with containment on a fixture tree that holds links
// inside and outside the backup folder, a loop and a file on the way. For
// every input path: the check answers one of its three bytes; a folder the
// store opens lies inside the backup folder; the store's containment agrees
// with the path-text rule; an admitted and discarded upload leaves nothing
// behind, and nothing ever appears outside.
#include "service/store/path_rules.h"
#include "service/protocol.h"
#include "service/store/backup_store.h"
#include "service/store/folder_walk.h"
#include "service/store/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {
namespace fs = std::filesystem;

// The path comes straight from the input and need not end in a zero byte, so its length goes along
// as the precision. Aborting makes the fuzzer keep the input as a crash.
[[noreturn]] void fail(const char* what, std::string_view path) {
    std::fprintf(stderr, "fuzz-paths: %s: %.*s\n", what, static_cast<int>(path.size()), path.data());
    std::abort();
}

// One tree serves every input, so an input that left something behind would change what later ones
// see. The backup folder and the outside folder are siblings under base, which lets a relative
// link climb from one to the other.
struct Fixture {
    fs::path base;
    fs::path root;
    fs::path outside;
    std::shared_ptr<drisk::BackupStore> store;
    drisk::RootFolder walk_root;

    Fixture() {
        const fs::path tmp = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string tmpl = (tmp / "drisk-fuzz-paths-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) fail("no temporary folder", "");
        base = tmpl;
        root = base / "backup";
        outside = base / "outside";
        fs::create_directories(root / "Phone1" / "Photos" / "2024");
        fs::create_directories(root / "Phone2" / "Docs");
        fs::create_directories(outside / "Photos");
        std::FILE* f = std::fopen((root / "Phone1" / "Photos" / "a.jpg").c_str(), "w");
        if (f != nullptr) std::fclose(f);
        // A link's text is resolved from the folder holding it: from Phone1, "../Phone2" stays in
        // the backup folder, while "../../outside" below climbs past it to base and leaves.
        fs::create_directory_symlink("../Phone2", root / "Phone1" / "In");
        fs::create_directory_symlink(root / "Phone2" / "Docs", root / "Phone1" / "Abs");
        fs::create_directory_symlink(outside, root / "Phone1" / "Out");
        fs::create_directory_symlink("../../outside", root / "Phone1" / "Up");
        // Names itself, so resolving it can never finish and the system gives up with an error.
        fs::create_directory_symlink("Loop", root / "Phone1" / "Loop");
        fs::create_symlink("missing", root / "Phone1" / "Dangling");
        store = drisk::BackupStore::open(root);
        walk_root.fd = drisk::Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        walk_root.real_path = drisk::real_path_of(walk_root.fd.get());
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(base, ec);
    }
};

// Built at the first input and removed at a normal exit; abort skips the destructor, so a failing
// run leaves its tree on disk.
Fixture& fixture() {
    static Fixture f;
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fixture& fx = fixture();
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    drisk::BackupStore::CheckBatch batch(*fx.store, "Phone1");
    // Asked before the path is parsed, so refused texts reach the check too.
    const std::uint8_t need = batch.need(text, 0, 0);
    if (need != drisk::NEED_NO && need != drisk::NEED_YES && need != drisk::NEED_INVALID) fail("odd answer", text);

    const auto path = drisk::DevicePath::parse(text);
    if (!path) {
        // Holds in one direction only: a path that parses may still get any of the three answers.
        if (need != drisk::NEED_INVALID) fail("a refused path was not answered invalid", text);
        return 0;
    }
    // The device name leads, as in the store: folders Photos and 2024 are walked as Phone1,
    // Photos, 2024.
    std::vector<std::string> folders{"Phone1"};
    folders.insert(folders.end(), path->folders().begin(), path->folders().end());
    const drisk::FolderWalk walk = drisk::walk_folders(fx.walk_root, folders, drisk::WalkMode::look);
    // Opening nothing is no failure, since links may loop or lead nowhere; only a folder that did
    // open is judged.
    if (walk.folder) {
        const std::string real = drisk::real_path_of(walk.folder.get());
        if (!drisk::resolved_inside(real, fx.walk_root.real_path)) fail("opened a folder outside", text);
        // Joined from the names with links left unresolved, so the text rule is tried on the same
        // folder that was just judged by its real path.
        fs::path textual = fx.root;
        for (const auto& f : folders) textual /= f;
        if (!drisk::inside(textual, fx.root)) fail("the two containment rules disagree", text);
    }

    auto adm = fx.store->admit("Phone1", *path, 1);
    if (adm.upload) {
        adm.upload->write("x", 1);
        adm.upload->discard();
    }
    // The outside folder was made with an empty Photos and nothing else. A file inside Photos
    // fails the first test; one beside it makes the count 2 and fails the second.
    if (!fs::is_empty(fx.outside / "Photos") || std::distance(fs::directory_iterator(fx.outside), {}) != 1) {
        fail("something appeared outside", text);
    }
    return 0;
}
