// The updater's root helper, run as root the way pkexec runs it, against a
// temporary root-owned "Applications" folder: a signed newer package replaces
// the helper's own bundle whole; everything else an unprivileged caller could
// hand it or arrange around it is refused with the installed bundle unchanged
// and nothing left beside it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include "callers_state.hpp"
#include "folder_mover.hpp"
#include "package_fixtures.hpp"
#include "replace_bundle.hpp"
#include "terminal_keys.hpp"
#include "user_stopper.hpp"

extern char** environ;

using namespace drevon_connector_lib::updates::testing;
namespace fs = std::filesystem;
namespace bt = zelvo::bundle_install::testing;
namespace root_helper = drevon_connector_lib::updates::root_helper;

namespace {

// How one run of a program ended, and what it wrote to standard error.
struct Outcome {
    int status = -1;  // exit status, or -1 when killed
    std::string error;
};

// Runs `program` with `arguments` and `environment` (nothing else), capturing standard error.
Outcome run(const fs::path& program, const std::vector<std::string>& arguments,
            const std::vector<std::string>& environment, const fs::path& error_file) {
    // The pointer list below points into these strings, so all of them must be in place before the
    // first pointer is taken, and they must outlive the spawn.
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);
    // A copy, because posix_spawn takes pointers to non-const characters.
    auto env_text = environment;
    std::vector<char*> envp;
    for (auto& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Truncated on each run, so a message from an earlier run cannot satisfy a later check.
    posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // A program that could not be started has the same status as one that was killed; the text
    // tells them apart.
    if (spawned != 0) return {-1, "spawn failed"};
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(error_file)};
}

// Everything under `root`: each entry's kind, owner, mode and bytes (or link target).
std::map<std::string, std::string> tree_of(const fs::path& root) {
    // Keys are paths relative to the root. The root's own owner and mode are not recorded, and
    // times are not either, so two equal maps mean the same entries with the same owners, modes
    // and contents.
    std::map<std::string, std::string> tree;
    std::error_code error;
    for (auto walk = fs::recursive_directory_iterator(root, error); !error && walk != fs::recursive_directory_iterator();
         walk.increment(error)) {
        // lstat describes a link itself; following it would record the target and hide a link that
        // had been swapped in.
        struct stat info {};
        ::lstat(walk->path().c_str(), &info);
        std::string what = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + ":" +
                           std::to_string(info.st_gid) + " ";
        if (S_ISREG(info.st_mode)) what += read_text(walk->path());
        if (S_ISLNK(info.st_mode)) what += fs::read_symlink(walk->path()).string();
        tree[walk->path().lexically_relative(root).string()] = what;
    }
    return tree;
}

// The order is whatever the file system gives, so callers compare the list directly only when they
// expect a single name.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& child : fs::directory_iterator(folder)) names.push_back(child.path().filename().string());
    return names;
}

// A release package: the bundle with its program, its version and a few modes to cap.
std::vector<TarEntry> release(std::string_view version, std::string_view program = "new program") {
    // Both files ask for more than they may keep: 0666 and 06666 should each end up as 0644 once
    // installed.
    return with(good_bundle(program), {{TarEntry::Kind::file, BUNDLE + "/Contents/version.txt", std::string(version) + "\n", 0666},
                                       {TarEntry::Kind::file, BUNDLE + "/Contents/Resources/notes.txt", "notes", 06666}});
}

// Gives each test a root-owned Applications folder with an old bundle inside, a separate private
// folder for the caller's package, and a fresh key. The helper that runs is the copy inside the
// installed bundle, since it works out what to replace from where its own executable lies.
struct RootHelper : ::testing::Test {
    void SetUp() override {
        // The skip returns from SetUp before any folder is made, but TearDown still runs, which is
        // why it passes over empty paths.
        if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root: run the test as root";
        top_ = make_root_folder();
        applications_ = top_ / "Applications";
        fs::create_directory(applications_);
        // Set outright because create_directory applies the umask, and the helper judges this
        // folder by its mode.
        fs::permissions(applications_, fs::perms(0755));
        bundle_ = install_bundle(applications_ / BUNDLE);
        caller_ = make_root_folder();
        // This mode is what keeps other users from the package: the file inside gets its mode from
        // the umask and may well be readable by all.
        fs::permissions(caller_, fs::perms(0700));
    }
    void TearDown() override {
        std::error_code ignored;
        for (const auto& folder : {top_, caller_, other_top_})
            if (!folder.empty()) fs::remove_all(folder, ignored);
    }

    static fs::path make_root_folder() {
        std::string pattern = "/tmp/zelvo-helper-test-XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so pattern holds the real path
        // afterwards.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        // mkdtemp makes the folder 0700; widening it lets each test choose for itself what to
        // close.
        fs::permissions(pattern, fs::perms(0755));
        return pattern;
    }

    // The installed bundle: the old program, its version and the helper beside it.
    static fs::path install_bundle(const fs::path& bundle) {
        fs::create_directories(bundle / "Contents/MacOS");
        write_text(bundle / "Contents/MacOS/drevon-connector", "old program");
        // The base line for the version cases: 0.1.2288 is older, 0.1.2289 the same and 0.1.2290
        // newer.
        write_text(bundle / "Contents/version.txt", "0.1.2289\n");
        // A real copy and not a link, because the helper resolves its executable and a link would
        // lead it to the build folder. copy_file throws when the target exists, so tests that
        // install again remove the bundle first.
        fs::copy_file(HELPER_TESTBED, bundle / "Contents/MacOS/zelvo-update-helper");
        fs::permissions(bundle / "Contents/MacOS/zelvo-update-helper", fs::perms(0755));
        return bundle;
    }

    // Writes `bytes` as the caller's package file and answers its path.
    fs::path hand_over(std::string_view bytes) {
        // One fixed name, so a second call overwrites the package handed over before.
        const auto file = caller_ / "update.tar.gz";
        write_text(file, bytes);
        return file;
    }

    Outcome run_helper(const fs::path& helper, const fs::path& package, const std::string& signature,
                       std::vector<std::string> environment = {"PKEXEC_UID=0"}) {
        // The testbed takes the key as its first two arguments and drops them before the real
        // command line is read, so --public-key has to come first.
        return run(helper, {"--public-key", key_.public_file_base64(), "--package", package.string(), "--signature", signature},
                   environment, caller_ / "helper-errors.txt");
    }
    Outcome run_helper(const fs::path& package, const std::string& signature) {
        return run_helper(bundle_ / "Contents/MacOS/zelvo-update-helper", package, signature);
    }

    std::string sign(std::string_view bytes, std::string_view version) const {
        // The version stands in the signed comment, which is where the helper reads it from; true
        // selects the prehashed form.
        return key_.sign(bytes, "timestamp:1 version:" + std::string(version), true);
    }

    fs::path top_, applications_, bundle_, caller_, other_top_;
    SodiumKey key_;
};

}  // namespace

TEST_F(RootHelper, a_signed_newer_package_replaces_the_bundle_whole_owned_by_root_with_capped_modes) {
    // The files the package carries belong to someone else; the installed ones must not.
    const auto package = make_targz(release("0.1.2290"));
    const auto outcome = run_helper(hand_over(package), sign(package, "0.1.2290"));
    ASSERT_EQ(outcome.status, 0) << outcome.error;
    EXPECT_EQ(read_text(bundle_ / "Contents/MacOS/drevon-connector"), "new program");
    EXPECT_EQ(read_text(bundle_ / "Contents/version.txt"), "0.1.2290\n");
    // A list of exactly one name also rules out a private staging folder left beside the bundle.
    EXPECT_EQ(names_in(applications_), std::vector<std::string>{BUNDLE}) << "the old bundle and the attempt are gone";
    // The empty name is the bundle folder itself. The package asked for 04755 on the program, 0666
    // on the version file and 06666 on the notes.
    const std::map<std::string, unsigned> modes = {
        {"", 0755}, {"Contents", 0755}, {"Contents/MacOS", 0755}, {"Contents/MacOS/drevon-connector", 0755},
        {"Contents/version.txt", 0644}, {"Contents/Resources", 0755}, {"Contents/Resources/notes.txt", 0644}};
    for (const auto& [name, mode] : modes) {
        SCOPED_TRACE(name);
        struct stat info {};
        ASSERT_EQ(::lstat((bundle_ / name).c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(info.st_gid, 0u);
        // The mask keeps the set-user-ID, set-group-ID and sticky bits, so one that survived the
        // install fails the comparison.
        EXPECT_EQ(info.st_mode & 07777, mode);
    }
    EXPECT_EQ(fs::read_symlink(bundle_ / "Contents/Resources/current"), "../MacOS/drevon-connector");
}

TEST_F(RootHelper, packages_that_are_not_a_signed_newer_release_are_refused_leaving_the_bundle_as_it_was) {
    // One way of handing over something wrong. arrange runs just before the helper does, because
    // it sets up files in a caller folder that is made anew for each case.
    struct Case {
        std::string name;
        std::string reason;  // what the helper's standard error says
        std::function<std::pair<fs::path, std::string>(RootHelper&)> arrange;  // the file and signature handed over
        // 1 is a refused package; 2 is a command line refused before any package is opened.
        int status = 1;
    };
    const auto good = make_targz(release("0.1.2290"));
    std::vector<Case> cases = {
        {"changed after signing", "signature does not match",
         [&](RootHelper& t) {
             std::string changed = good;
             // Flips a single bit in the middle, while the signature handed over is that of the
             // unchanged bytes.
             changed[changed.size() / 2] ^= 0x20;
             return std::pair{t.hand_over(changed), t.sign(good, "0.1.2290")};
         }},
        {"swapped for another package after the connector's check", "signature does not match",
         [&](RootHelper& t) {
             // The same version with another program inside, so only the signature over the bytes
             // can tell the two apart.
             const auto other = make_targz(release("0.1.2290", "planted program"));
             return std::pair{t.hand_over(other), t.sign(good, "0.1.2290")};
         }},
        {"swapped for a link to the signed package", "couldn't read the package",
         [&](RootHelper& t) {
             const auto signed_file = t.hand_over(good);
             fs::rename(signed_file, t.caller_ / "elsewhere.tar.gz");
             // The link leads to bytes that would verify, so the refusal has to come from the link
             // itself.
             fs::create_symlink(t.caller_ / "elsewhere.tar.gz", signed_file);
             return std::pair{signed_file, t.sign(good, "0.1.2290")};
         }},
        {"swapped for a FIFO", "is not a regular file",
         [&](RootHelper& t) {
             const auto file = t.caller_ / "update.tar.gz";
             ::mkfifo(file.c_str(), 0600);
             // A helper that waited for a writer on the FIFO would hang this test, because run
             // waits for it without a time limit.
             return std::pair{file, t.sign(good, "0.1.2290")};
         }},
        {"signed with another key", "signed with another key",
         [&](RootHelper& t) {
             SodiumKey stranger;
             // The version is newer and the signature well formed; the key is the only thing
             // wrong.
             return std::pair{t.hand_over(good), stranger.sign(good, "timestamp:1 version:0.1.2290", true)};
         }},
        {"an older signed release replayed", "not newer than the installed bundle",
         [&](RootHelper& t) {
             // The signature is genuine, so only the comparison with the installed 0.1.2289 can
             // stop this one.
             const auto old = make_targz(release("0.1.2288"));
             return std::pair{t.hand_over(old), t.sign(old, "0.1.2288")};
         }},
        {"the installed release replayed", "not newer than the installed bundle",
         [&](RootHelper& t) {
             // Equal is not newer: the installed version must be refused as well as older ones.
             const auto same = make_targz(release("0.1.2289"));
             return std::pair{t.hand_over(same), t.sign(same, "0.1.2289")};
         }},
        {"a signature naming no version", "names no version",
         [&](RootHelper& t) { return std::pair{t.hand_over(good), t.key_.sign(good, "timestamp:1", true)}; }},
        {"a relative package path", "absolute path",
         [&](RootHelper& t) { return std::pair{fs::path("update.tar.gz"), t.sign(good, "0.1.2290")}; }, 2},
    };
    for (const auto& hostile : hostile_packages()) {
        // These two unpack without complaint and fail the later check of what the package holds;
        // the others already fail while unpacking.
        const bool shape = std::string_view(hostile.name) == "two bundles" || std::string_view(hostile.name) == "no program";
        // The entries are copied into the closure because it runs in the loop below, when the list
        // being walked here is gone.
        cases.push_back({std::string("hostile: ") + hostile.name,
                         shape ? "exactly one application bundle" : "couldn't unpack the package", [entries = hostile.entries](RootHelper& t) {
                             // Signed with the right key and a newer version, so the package gets
                             // past those checks and its contents are what is judged.
                             const auto package = make_targz(entries);
                             return std::pair{t.hand_over(package), t.sign(package, "0.1.2290")};
                         }});
    }
    // Taken once for all cases: each must leave exactly this, so a change made by one would show
    // up in every later one too.
    const auto before = tree_of(applications_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier case may have left a link or a FIFO under the package's name. Writing the
        // next package to a FIFO would block, so each case starts with an empty folder.
        fs::remove_all(caller_);
        fs::create_directory(caller_);
        fs::permissions(caller_, fs::perms(0700));
        const auto [file, signature] = c.arrange(*this);
        const auto outcome = run_helper(file, signature);
        EXPECT_EQ(outcome.status, c.status) << outcome.error;
        EXPECT_NE(outcome.error.find(c.reason), std::string::npos) << outcome.error;
        EXPECT_TRUE(outcome.error.starts_with("zelvo-update-helper: ")) << outcome.error;
        EXPECT_EQ(tree_of(applications_), before) << "the installed bundle is byte-identical, nothing beside it";
        // The tree comparison covers only the Applications folder; these two checks look one
        // folder above it and at the absolute path that a hostile entry names.
        EXPECT_FALSE(fs::exists(top_ / "x"));
        EXPECT_FALSE(fs::exists("/etc/x"));
    }
}

TEST_F(RootHelper, the_package_is_read_with_the_callers_rights) {
    // A file only root may read, named by a caller who is not root.
    const auto package = make_targz(release("0.1.2290"));
    // Signature and version are in order, and user 65534 cannot enter the caller's 0700 folder.
    // Success would mean that the helper had opened the file with root's rights.
    const auto outcome = run_helper(bundle_ / "Contents/MacOS/zelvo-update-helper", hand_over(package),
                                    sign(package, "0.1.2290"), {"PKEXEC_UID=65534"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(read_text(bundle_ / "Contents/MacOS/drevon-connector"), "old program");
    EXPECT_EQ(names_in(applications_), std::vector<std::string>{BUNDLE});
}

TEST_F(RootHelper, a_copied_helper_replaces_only_the_bundle_it_lives_in) {
    const auto package = make_targz(release("0.1.2290"));
    const auto signature = sign(package, "0.1.2290");
    const auto before = tree_of(applications_);

    // Outside any bundle: nothing to replace.
    const auto loose = top_ / "zelvo-update-helper";
    // The same executable with no bundle around it, so it finds nothing to replace and must not
    // fall back on the bundle it was copied from.
    fs::copy_file(bundle_ / "Contents/MacOS/zelvo-update-helper", loose);
    auto outcome = run_helper(loose, hand_over(package), signature);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.error.find("not inside an application bundle"), std::string::npos) << outcome.error;
    EXPECT_EQ(tree_of(applications_), before);

    // In another bundle elsewhere: that bundle, under its own name, and nothing else.
    other_top_ = make_root_folder();
    // The package holds a bundle under the usual name, yet the result must be called Other.app:
    // the installed name wins over the packaged one.
    const auto other = install_bundle(other_top_ / "Other.app");
    outcome = run_helper(other / "Contents/MacOS/zelvo-update-helper", hand_over(package), signature);
    EXPECT_EQ(outcome.status, 0) << outcome.error;
    EXPECT_EQ(read_text(other / "Contents/MacOS/drevon-connector"), "new program");
    EXPECT_EQ(names_in(other_top_), std::vector<std::string>{"Other.app"});
    // The bundle in Applications stays as it was even though the same package was installed
    // elsewhere.
    EXPECT_EQ(tree_of(applications_), before);
}

TEST_F(RootHelper, folders_another_user_could_write_are_refused) {
    const auto package = make_targz(release("0.1.2290"));
    const auto signature = sign(package, "0.1.2290");
    const struct {
        const char* name;
        // Spoils one owner or mode outside the bundle, leaving the rest as SetUp made it.
        std::function<void(RootHelper&)> arrange;
    } cases[] = {
        {"parent writable by all", [](RootHelper& t) { fs::permissions(t.applications_, fs::perms(0777)); }},
        {"parent writable by its group", [](RootHelper& t) { fs::permissions(t.applications_, fs::perms(0775)); }},
        {"parent owned by nobody", [](RootHelper& t) { ASSERT_EQ(::chown(t.applications_.c_str(), 65534, 65534), 0); }},
        {"a folder above writable by all", [](RootHelper& t) { fs::permissions(t.top_, fs::perms(0777)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(*this);
        // Taken after the change. The map leaves out the Applications folder itself, so its
        // altered owner or mode plays no part in the comparison.
        const auto before = tree_of(applications_);
        const auto outcome = run_helper(hand_over(package), signature);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.error.find("refusing to install"), std::string::npos) << outcome.error;
        EXPECT_EQ(tree_of(applications_), before);
        // Owner and modes go back after every case, so that the next one is refused for its own
        // fault and not for this one.
        fs::permissions(applications_, fs::perms(0755));
        fs::permissions(top_, fs::perms(0755));
        ASSERT_EQ(::chown(applications_.c_str(), 0, 0), 0);
    }
}

// Root runs the helper from its bundle and removes the old bundle's tree: a
// bundle that another user could change (the helper copied into a user's own
// folder beside a version file of theirs, say) is refused and left as it is.
TEST_F(RootHelper, a_bundle_another_user_could_change_is_refused_and_left_as_it_is) {
    const auto package = make_targz(release("0.1.2290"));
    const auto signature = sign(package, "0.1.2290");
    const auto helper = bundle_ / "Contents/MacOS/zelvo-update-helper";
    const struct {
        const char* name;
        // The single entry that is changed. Each one listed is checked by the helper, either as
        // part of the path to its executable or as the source of the installed version.
        fs::path path;
        bool give_away;  // to nobody; otherwise writable by all
    } cases[] = {
        {"the bundle folder is a user's", bundle_, true},
        {"Contents is a user's", bundle_ / "Contents", true},
        {"MacOS is writable by all", bundle_ / "Contents/MacOS", false},
        {"the helper is a user's", helper, true},
        {"the version file is a user's", bundle_ / "Contents/version.txt", true},
        {"the version file is writable by all", bundle_ / "Contents/version.txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat original {};
        // Kept so that the entry gets back exactly the owner and mode it had before the next case.
        ASSERT_EQ(::stat(c.path.c_str(), &original), 0);
        if (c.give_away) {
            ASSERT_EQ(::chown(c.path.c_str(), 65534, 65534), 0);
        } else {
            ASSERT_EQ(::chmod(c.path.c_str(), 0777), 0);
        }
        // Taken from the top folder after the change, so a refusal that put the altered owner or
        // mode right would count as a difference as well.
        const auto before = tree_of(top_);
        const auto outcome = run_helper(helper, hand_over(package), signature);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.error.find("refusing to replace"), std::string::npos) << outcome.error;
        EXPECT_EQ(tree_of(top_), before);
        ASSERT_EQ(::chown(c.path.c_str(), original.st_uid, original.st_gid), 0);
        // The mask drops the file-type bits that st_mode also carries.
        ASSERT_EQ(::chmod(c.path.c_str(), original.st_mode & 07777), 0);
    }
    // Root's again, it is replaced.
    const auto outcome = run_helper(helper, hand_over(package), signature);
    // The same helper, package and signature now succeed, which shows that the refusals above came
    // from the changed owners and modes alone.
    EXPECT_EQ(outcome.status, 0) << outcome.error;
    EXPECT_EQ(read_text(bundle_ / "Contents/MacOS/drevon-connector"), "new program");
}

// A folder of the old bundle that a user owns goes with the old bundle while
// the user, holding descriptors into it from before, moves part of it out to a
// place of their own: nothing outside the old bundle changes.
TEST_F(RootHelper, a_user_moving_a_folder_out_of_the_old_bundle_changes_nothing_outside_it) {
    const auto big = bundle_ / "Contents/Resources/Big";
    fs::create_directories(big);
    // Enough files that removing them takes a while, giving the user time to move the folder in
    // the middle of it.
    constexpr int FILES = 50'000;
    bt::fill_with_files(big, FILES);
    // The parent is given away too, because moving a folder out needs write permission on the
    // folder that holds it. The helper still accepts the bundle, as Resources is not among the
    // entries it requires to be root's.
    for (const auto& path : {big.parent_path(), big}) ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    for (const auto& entry : fs::directory_iterator(big)) ASSERT_EQ(::chown(entry.path().c_str(), 65534, 65534), 0);
    // The user's place, below root's folders named as the bundle's are, where a
    // climb out of the place would land.
    other_top_ = make_root_folder();
    const auto place = other_top_ / "u1/u2/u3/place";
    fs::create_directories(place);
    // After the move, place stands where Resources was, u3 where Contents was, u2 where the bundle
    // was and u1 where the folder holding it was. A removal that climbed with ".." and then
    // deleted by name would hit u3/Resources, u2/Contents and the bundle's name in u1, so all
    // three are put there to be missed.
    fs::create_directories(other_top_ / "u1" / BUNDLE);
    fs::create_directories(other_top_ / "u1/u2/Contents");
    fs::create_directories(other_top_ / "u1/u2/u3/Resources");
    // The user must own the destination to be able to move anything into it.
    ASSERT_EQ(::chown(place.c_str(), 65534, 65534), 0);
    const auto package = make_targz(release("0.1.2290"));
    const auto signature = sign(package, "0.1.2290");
    const auto before = bt::paths_under(other_top_, place / "Big");

    bt::FolderMover mover(big.parent_path(), "Big", place, FILES);
    // The mover has to be in position before the helper starts, or it could miss the removal.
    ASSERT_TRUE(mover.ready());
    const auto outcome = run_helper(hand_over(package), signature);
    // Without a move the checks below would pass and prove nothing, so the test stops here.
    ASSERT_TRUE(mover.moved()) << "the user did not move the folder while root removed the old bundle";
    EXPECT_EQ(outcome.status, 0) << outcome.error;
    EXPECT_EQ(read_text(bundle_ / "Contents/MacOS/drevon-connector"), "new program");
    // Root's folders around the place must be the same as before, whatever became of the folder
    // that was moved.
    EXPECT_EQ(bt::paths_under(other_top_, place / "Big"), before);
    EXPECT_EQ(names_in(applications_), std::vector<std::string>{BUNDLE});
}

TEST_F(RootHelper, keys_on_the_callers_terminal_neither_stop_nor_end_it) {
    // pkexec leaves the helper on its caller's terminal. A few hundred megabytes
    // of zeros pack small and keep the helper at work while the keys are typed.
    const auto package = [] {
        auto entries = release("0.1.2290");
        // 512 << 20 is 536,870,912 bytes. The block returns only the packed form, so the unpacked
        // half gigabyte is freed before the helper runs.
        entries.push_back({TarEntry::Kind::file, BUNDLE + "/Contents/Resources/zeros", std::string(512 << 20, '\0')});
        return make_targz(entries);
    }();
    const auto signature = sign(package, "0.1.2290");
    // A staging folder beside the bundle shows that the helper has got as far as unpacking, so
    // keys typed from then on reach it in the middle of its work.
    const auto at_work = [this] {
        std::error_code error;
        for (const auto& item : fs::directory_iterator(applications_, error))
            if (item.path().filename().string().starts_with(root_helper::STAGING_PREFIX)) return true;
        return false;
    };
    for (const auto placement : {bt::Placement::leads_the_job, bt::Placement::inside_the_job}) {
        const bool inside = placement == bt::Placement::inside_the_job;
        SCOPED_TRACE(inside ? "inside the terminal's job" : "leading the terminal's job");
        // The round before left a new bundle without a helper in it, so the old one is installed
        // afresh.
        fs::remove_all(bundle_);
        install_bundle(bundle_);
        const auto run = bt::type_keys_while_it_works(
            {(bundle_ / "Contents/MacOS/zelvo-update-helper").string(), "--public-key", key_.public_file_base64(),
             "--package", hand_over(package).string(), "--signature", signature},
            {"PKEXEC_UID=0"}, placement, at_work);
        ASSERT_EQ(run.fault, "") << run.shown;
        EXPECT_EQ(run.exit_code, 0) << run.shown;
        // Signals from terminal keys go to the foreground job of the terminal's session, so a
        // helper in a session of its own gets none of them.
        EXPECT_TRUE(run.left_the_session);
        EXPECT_EQ(read_text(bundle_ / "Contents/version.txt"), "0.1.2290\n");
        // The full size shows that the unpacking ran to its end and was not cut short by a key.
        EXPECT_EQ(fs::file_size(bundle_ / "Contents/Resources/zeros"), std::uintmax_t{512} << 20);
        EXPECT_EQ(names_in(applications_), std::vector<std::string>{BUNDLE});
    }
}

TEST_F(RootHelper, a_bad_command_line_ends_with_status_2_never_pkexecs_own_126_or_127) {
    // In turn: nothing at all, a missing signature, the two options in the other order, and one
    // argument too many. The third shows that the order is fixed.
    const std::vector<std::vector<std::string>> command_lines = {
        {},
        {"--package", "/tmp/x"},
        {"--signature", "s", "--package", "/tmp/x"},
        {"--package", "/tmp/x", "--signature", "s", "extra"},
    };
    for (const auto& arguments : command_lines) {
        // The testbed answers 2 itself when its key is missing, so the key is always given; that
        // way the status comes from the helper's own parsing. In the empty case the parser sees
        // just the program name.
        std::vector<std::string> with_key{"--public-key", key_.public_file_base64()};
        with_key.insert(with_key.end(), arguments.begin(), arguments.end());
        // The environment is empty, so the status must be 2 even without a PKEXEC_UID.
        const auto outcome = run(bundle_ / "Contents/MacOS/zelvo-update-helper", with_key, {}, caller_ / "errors.txt");
        EXPECT_EQ(outcome.status, 2) << outcome.error;
    }
}

// The owner of a folder in the old bundle stops the child that removes it with
// their rights: the helper ends with the new bundle in place and says what it
// left of the old one, for the next run to remove.
TEST_F(RootHelper, a_user_stopping_the_removal_of_their_folder_leaves_it_and_the_new_bundle_in_place) {
    const auto big = bundle_ / "Contents/Resources/Big";
    fs::create_directories(big);
    // Enough files to keep the removal going until the stopper can catch the child at it.
    bt::fill_with_files(big, 30'000);
    // Only this folder changes hands; everything the helper checks before replacing the bundle is
    // still root's.
    ASSERT_EQ(::chown(big.c_str(), 65534, 65534), 0);
    const auto package = make_targz(release("0.1.2290"));
    std::vector<std::string> argv_text = {(bundle_ / "Contents/MacOS/zelvo-update-helper").string(),
                                          "--public-key", key_.public_file_base64(), "--package",
                                          hand_over(package).string(), "--signature", sign(package, "0.1.2290")};
    std::vector<char*> argv;
    for (auto& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::string caller = "PKEXEC_UID=0";
    char* envp[] = {caller.data(), nullptr};
    const auto errors_file = caller_ / "helper-errors.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errors_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    // Spawned here and not through run, which waits until the program ends: the stopper needs the
    // process id while the helper is still at work.
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);

    int status = -1;
    bool ended = false;
    {
        bt::UserStopper stopper(pid);  // the helper leads its own group once it starts
        // Only a hang: a stop is noticed within milliseconds.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        // With WNOHANG waitpid answers 0 while the helper runs and its process id once it has
        // ended, so ended turns true only with status filled in. The loop looks every 10 ms.
        while (!(ended = ::waitpid(pid, &status, WNOHANG) == pid) && std::chrono::steady_clock::now() < give_up)
            ::usleep(10'000);
        // A helper that hangs is killed and reaped before the test fails, so that it does not go
        // on working in folders TearDown removes.
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }
    ASSERT_TRUE(ended) << "the helper still waited for the stopped removal after 2 minutes";
    const auto errors = read_text(errors_file);
    // The replacement counts as done although part of the old bundle remains, so the status is 0
    // and the rest is only reported.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << errors;
    EXPECT_EQ(read_text(bundle_ / "Contents/MacOS/drevon-connector"), "new program");
    // Just the beginning of the folder's path is compared, since the rest of its name differs from
    // run to run.
    const auto leftover = (applications_ / root_helper::STAGING_PREFIX).string();
    EXPECT_NE(errors.find("what was left of the old bundle stays in " + leftover), std::string::npos) << errors;
    const auto names = names_in(applications_);
    // The new bundle and one leftover folder; the order of names is not fixed, so the leftover is
    // counted by its prefix.
    EXPECT_EQ(names.size(), 2u);
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& name) { return name.starts_with(root_helper::STAGING_PREFIX); }),
              1);
}

// pkexec hands the helper its caller's timers, limits and signal state. None of
// them may end a replacement part-way, which left a private folder behind; a
// limit that root may not raise is refused before anything changes.
struct RootHelperAsLeftByItsCaller : RootHelper {
    // A few hundred megabytes of zeros keep the helper at work for seconds, and
    // a chain of folders is deeper than a low open-file limit lets it unpack.
    static inline const std::string DEEP = [] {
        // Ends up as Contents/Resources followed by forty nested folders, each called "d".
        std::string path = BUNDLE + "/Contents/Resources";
        for (int i = 0; i < 40; ++i) path += "/d";
        return path;
    }();

    void SetUp() override {
        RootHelper::SetUp();
        // The base SetUp returns normally after a skip, so without this line the code would go on
        // to write a package with no folder made for it.
        if (IsSkipped()) return;
        auto entries = release("0.1.2290");
        entries.push_back({TarEntry::Kind::file, BUNDLE + "/Contents/Resources/zeros", std::string(512 << 20, '\0')});
        // Cuts the path after each "/d" in turn, giving .../Resources/d, then .../Resources/d/d
        // and so on, so every folder comes before the one inside it. It relies on "/d" not
        // occurring earlier in the path.
        for (auto at = DEEP.find("/d"); at != std::string::npos; at = DEEP.find("/d", at + 1))
            entries.push_back({TarEntry::Kind::folder, DEEP.substr(0, at + 2), "", 0755});
        entries.push_back({TarEntry::Kind::file, DEEP + "/end", "end"});
        const auto package = make_targz(entries);
        // Packed and signed once per test, since compressing half a gigabyte for every state would
        // be slow.
        signature_ = sign(package, "0.1.2290");
        package_ = hand_over(package);
    }

    bt::LaunchEnd replace(const bt::CallerState& state, bool without_resource_capability = false) {
        // Starts the installed helper under the given state with the one prepared package. The
        // last argument asks for a root that lacks the capability to raise hard limits.
        return bt::launch_as_left_by(state,
                                     {(bundle_ / "Contents/MacOS/zelvo-update-helper").string(), "--public-key",
                                      key_.public_file_base64(), "--package", package_.string(), "--signature",
                                      signature_},
                                     {"PKEXEC_UID=0"}, caller_ / "helper-errors.txt", without_resource_capability);
    }

    void replaces_whole(const std::vector<bt::CallerState>& states) {
        for (const auto& state : states) {
            SCOPED_TRACE(state.name);
            // Each state needs the old bundle again: the previous one left version 0.1.2290
            // behind, which would make the package no longer newer.
            fs::remove_all(bundle_);
            install_bundle(bundle_);
            const auto end = replace(state);
            ASSERT_EQ(end.fault, "");
            EXPECT_EQ(end.exit_code, 0) << "signal " << end.signal << "; " << end.errors;
            EXPECT_EQ(read_text(bundle_ / "Contents/version.txt"), "0.1.2290\n");
            EXPECT_EQ(read_text(bundle_ / "Contents/MacOS/drevon-connector"), "new program");
            std::error_code error;
            // With an error code a missing file gives the largest value instead of an exception,
            // so the check fails and the other states still run.
            EXPECT_EQ(fs::file_size(bundle_ / "Contents/Resources/zeros", error), std::uintmax_t{512} << 20);
            // DEEP already begins with the bundle's name, so it is joined to the Applications
            // folder. Reading the file at the bottom shows that the whole chain was unpacked.
            EXPECT_EQ(read_text(applications_ / DEEP / "end"), "end");
            EXPECT_EQ(names_in(applications_), std::vector<std::string>{BUNDLE});
        }
    }

    fs::path package_;
    std::string signature_;
};

TEST_F(RootHelperAsLeftByItsCaller, inherited_timers_and_signals_end_nothing) {
    replaces_whole(bt::inherited_timers_and_signals());
}

TEST_F(RootHelperAsLeftByItsCaller, inherited_limits_end_nothing) {
    // false asks for the states that root can undo without any capability; those with lowered hard
    // limits follow only where they can be raised.
    replaces_whole(bt::inherited_limits(false));
    // Lowered hard limits go up again only where root holds CAP_SYS_RESOURCE.
    if (bt::root_may_raise_hard_limits()) replaces_whole(bt::inherited_limits(true));
}

TEST_F(RootHelperAsLeftByItsCaller, hard_limits_root_cannot_raise_are_refused_before_anything_changes) {
    for (const auto& state : bt::inherited_limits(true)) {
        SCOPED_TRACE(state.name);
        // true takes the capability away, so the same hard limits that are raised in the test
        // above have to lead to a refusal here.
        const auto end = replace(state, true);
        ASSERT_EQ(end.fault, "");
        EXPECT_EQ(end.exit_code, 1) << "signal " << end.signal << "; " << end.errors;
        // Each state brings its own refusal text, so the message must name the limit at fault and
        // not just report a failure.
        EXPECT_TRUE(end.errors.starts_with(std::string("zelvo-update-helper: ") + state.refusal)) << end.errors;
        EXPECT_NE(end.errors.find("cannot be raised"), std::string::npos) << end.errors;
        // Not the whole tree: a half-unpacked copy of the zeros would be too large to show.
        EXPECT_EQ(names_in(applications_), std::vector<std::string>{BUNDLE});
        EXPECT_EQ(read_text(bundle_ / "Contents/version.txt"), "0.1.2289\n");
        EXPECT_EQ(read_text(bundle_ / "Contents/MacOS/drevon-connector"), "old program");
        // The old bundle is installed without a Resources folder, so finding one would mean that
        // something of the new bundle had got in.
        EXPECT_FALSE(fs::exists(bundle_ / "Contents/Resources"));
    }
}
