// The updater: versions, manifests, signatures made by the real minisign tool
// and by libsodium, package unpacking and the bundle swap, the facility against
// a loopback HTTPS update host, and the update store's gate and states.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "manifest.hpp"
#include "package_fixtures.hpp"
#include "minisign.hpp"
#include "package.hpp"
#include "runtime/block_on.hpp"
#include "runtime/shared_result.hpp"
#include "runtime/spawn.hpp"
#include "semver.hpp"
#include "store.hpp"
#include "support/eventually.hpp"
#include "support/fake_files_proxy.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "updater.hpp"
#include "util/log.hpp"

using namespace drevon_connector_lib::updates;
using namespace drevon_connector_lib::updates::testing;
using drevon_connector_core::testing::FakeFilesProxy;
using drevon_connector_core::testing::FilesReply;
using drevon_connector_core::testing::ProxyRequest;
using drevon_connector_core::testing::TempDir;
namespace fs = std::filesystem;
namespace runtime = drevon_connector_core::runtime;
namespace net = drevon_connector_core::net;

namespace {

// ---------------------------------------------------------------- signing keys

// A key pair made by the real minisign tool, and signatures made with it.
struct MinisignTool {
    // Shared by key generation and sign(): it holds the key pair and the last package and
    // signature written. It is a path only, so the caller's temporary folder must outlive this
    // object. A second tool needs a folder of its own, because the key file names are fixed.
    fs::path folder;
    // The whole public key file in base64, with its comment line, which is the form
    // parse_minisign_public_key() takes here.
    std::string public_key_base64;

    explicit MinisignTool(const fs::path& where) : folder(where) {
        // -W makes a key without a password, so that neither this command nor the later signing
        // stops to ask for one; -f overwrites key files already there. The paths stand in single
        // quotes for the shell, so a folder whose name holds a single quote would break the
        // command.
        const auto command = "minisign -G -W -f -p '" + (folder / "key.pub").string() + "' -s '" +
                             (folder / "key.sec").string() + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("minisign -G failed");
        public_key_base64 = base64(read_text(folder / "key.pub"));
    }

    // Base64 of the signature file for `bytes`; `legacy` signs the bytes ("Ed")
    // instead of their hash ("ED").
    std::string sign(std::string_view bytes, std::string_view trusted_comment, bool legacy) const {
        // One fixed file name serves every call: a later sign() overwrites the package and the
        // signature of the one before, which is fine because the signature is returned as text.
        const auto file = folder / "package.tar.gz";
        write_text(file, bytes);
        // The trusted comment is pasted into the shell command between single quotes, so it must
        // not contain one. -x names the signature file explicitly so that it can be read back
        // below.
        const auto command = std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" +
                             (folder / "key.sec").string() + "' -m '" + file.string() + "' -x '" +
                             (folder / "package.minisig").string() + "' -t '" + std::string(trusted_comment) +
                             "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("minisign -S failed");
        return base64(read_text(folder / "package.minisig"));
    }
};

// The shell's own lookup answers through its exit status, and zero means the tool was found. Tests
// call this first and skip themselves, since the constructor of MinisignTool throws when the tool
// can't run.
bool have_minisign() { return std::system("command -v minisign >/dev/null 2>&1") == 0; }


}  // namespace

// ---------------------------------------------------------------- versions

TEST(SemVer, parses_complete_versions_only) {
    // The refused texts sit close to good ones: a part too few or too many, a leading zero in a
    // number or in a numeric pre-release part, an empty pre-release part, a stray prefix or
    // trailing space. 18446744073709551616 is 2^64, one more than 64 bits hold, so it must be
    // refused and not wrap round to 0.
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"0.1.2289", true},          {"1.2.3-alpha.1+build.5", true}, {"1.2.3+5", true},
        {"1.2", false},              {"1.2.3.4", false},              {"01.2.3", false},
        {"1.2.3-", false},           {"1.2.3-a..b", false},           {"1.2.3-01", false},
        {"v1.2.3", false},           {"1.2.3 ", false},               {"18446744073709551616.0.0", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_semver(c.text).has_value(), c.valid) << c.text;
}

// Neighbours in one ascending list are compared, so a new version goes in at its place in the
// order. Some pairs catch a comparison by text: "beta.2" stands before "beta.11" because 2 < 11,
// although "11" sorts before "2" as text. A number ranks below a word, as in alpha.1 < alpha.beta,
// and a pre-release below its release.
TEST(SemVer, orders_by_precedence) {
    // Each is lower than the next.
    const char* ascending[] = {"0.1.2289",    "0.1.2290",    "0.2.0",       "1.0.0-alpha", "1.0.0-alpha.1",
                               "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                               "1.0.0",       "1.10.0"};
    // The bound is written i + 1 < size because the body reads the element after i; the last
    // version is only ever the higher of a pair.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        const auto low = parse_semver(ascending[i]);
        const auto high = parse_semver(ascending[i + 1]);
        ASSERT_TRUE(low && high);
        // Both directions are asked, so a comparison that answers "less" whatever it is given
        // fails on the second one.
        EXPECT_EQ(compare_precedence(*low, *high), std::strong_ordering::less) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_EQ(compare_precedence(*high, *low), std::strong_ordering::greater);
    }
    // Build metadata after "+" takes no part in precedence: two builds of one version are equal,
    // so neither would count as newer than the other.
    EXPECT_EQ(compare_precedence(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")), std::strong_ordering::equal);
}

// ---------------------------------------------------------------- manifests

TEST(Manifest, platform_entries_and_the_flat_form) {
    // Two shapes are accepted: an entry under "platforms" for the running platform, or url and
    // signature at the top level. A manifest that has "platforms" without this platform is an
    // error and not an empty answer. A repeated key is refused, so "url" given twice can't mean U
    // to one reader and V to another.
    const struct {
        const char* body;
        const char* error;  // nullptr: parses, url "U", signature "S"
    } cases[] = {
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"U","signature":"S"}}})", nullptr},
        {R"({"version":"1.0.0","url":"U","signature":"S","notes":"n","pub_date":"2026-01-01T00:00:00Z"})", nullptr},
        {R"({"version":"1.0.0","platforms":{"darwin-x86_64":{"url":"U","signature":"S"}}})", "no entry for linux-x86_64"},
        {R"({"version":"1.0.0","url":"U"})", "has no \"signature\""},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"signature":"S"}}})", "has no \"url\""},
        {R"({"url":"U","signature":"S"})", "has no \"version\""},
        {R"({"version":"one","url":"U","signature":"S"})", "not a semantic version"},
        {R"({"version":"1.0.0","url":"U","signature":"S","url":"V"})", "duplicate key"},
        {R"({"version":"1.0.0",)", "manifest:"},
        {R"([1])", "not an object"},
    };
    // A null error selects the success branch. Otherwise a fragment of the message is looked for,
    // which ties the failure to its cause while leaving the rest of the wording free.
    for (const auto& c : cases) {
        const auto release = parse_manifest(c.body, UPDATE_PLATFORM);
        if (!c.error) {
            ASSERT_TRUE(release.has_value()) << c.body << ": " << release.error();
            EXPECT_EQ(release->url, "U");
            EXPECT_EQ(release->signature, "S");
            EXPECT_EQ(release->version, "1.0.0");
        } else {
            ASSERT_FALSE(release.has_value()) << c.body;
            EXPECT_NE(release.error().find(c.error), std::string::npos) << c.body << ": " << release.error();
        }
    }
}

// ---------------------------------------------------------------- signatures

TEST(Minisign, tool_signatures_verify_in_both_modes_and_tampering_fails) {
    if (!have_minisign()) GTEST_SKIP() << "minisign is not installed (scripts/install-deps.sh --tests installs it)";
    TempDir dir;
    // The second key pair gets its own folder, since both tools use the same file names and would
    // overwrite each other's keys.
    TempDir other_dir;
    const MinisignTool tool(dir.path());
    const MinisignTool other(other_dir.path());
    const std::string package = make_targz(good_bundle("new program"));
    const auto key = parse_minisign_public_key(tool.public_key_base64);
    ASSERT_TRUE(key.has_value()) << key.error();

    // The same checks run for both signature kinds. They differ in what is signed, the bytes or
    // their hash, and the parser has to tell which from the signature text alone.
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "Ed (legacy)" : "ED (prehashed)");
        const auto signature = parse_minisign_signature(tool.sign(package, "version:0.1.2290 file:p.tar.gz", legacy));
        ASSERT_TRUE(signature.has_value()) << signature.error();
        EXPECT_EQ(signature->prehashed, !legacy);
        EXPECT_TRUE(verify_minisign(*key, *signature, package, "0.1.2290").has_value());

        // One bit in the middle changes and the length stays the same, so nothing but the
        // signature over the bytes can notice it.
        std::string flipped = package;
        flipped[flipped.size() / 2] ^= 0x01;
        EXPECT_FALSE(verify_minisign(*key, *signature, flipped, "0.1.2290").has_value()) << "a flipped byte";

        // The signature itself is good here. It fails because the version asked for differs from
        // the one in the trusted comment, which is what stops an older signed package from being
        // passed off as a newer one.
        EXPECT_FALSE(verify_minisign(*key, *signature, package, "0.1.2291").has_value()) << "another version";

        // The altered comment names the very version that is asked for, so the version comparison
        // would pass. What has to catch it is the signature that covers the trusted comment, and
        // the error text is checked to prove that the refusal came from there.
        auto forged_comment = *signature;
        forged_comment.trusted_comment = "version:0.1.2291 file:p.tar.gz";
        const auto forged = verify_minisign(*key, forged_comment, package, "0.1.2291");
        ASSERT_FALSE(forged.has_value()) << "a trusted comment changed after signing";
        EXPECT_NE(forged.error().find("trusted comment"), std::string::npos);

        // Package and version both match, which leaves the key as the one difference. The message
        // must say so, as it is the clue that tells a wrong key from a damaged download.
        const auto other_signature = parse_minisign_signature(other.sign(package, "version:0.1.2290", legacy));
        ASSERT_TRUE(other_signature.has_value());
        const auto wrong_key = verify_minisign(*key, *other_signature, package, "0.1.2290");
        ASSERT_FALSE(wrong_key.has_value()) << "signed with another key";
        EXPECT_NE(wrong_key.error().find("another key"), std::string::npos);
    }
}

TEST(Minisign, libsodium_signatures_and_malformed_texts) {
    // These signatures come from libsodium inside the test, so the test runs on machines without
    // the minisign tool and does not skip.
    const SodiumKey sodium;
    const auto key = parse_minisign_public_key(sodium.public_file_base64());
    ASSERT_TRUE(key.has_value()) << key.error();
    const std::string package = "package bytes";
    for (bool prehash : {false, true}) {
        // Here the version is the second, tab-separated field of the comment, which shows that
        // verification looks for the field by name and not at the start of the text.
        const auto signature = parse_minisign_signature(sodium.sign(package, "timestamp:1\tversion:2.0.0", prehash));
        ASSERT_TRUE(signature.has_value());
        EXPECT_TRUE(verify_minisign(*key, *signature, package, "2.0.0").has_value());
    }
    // A valid signature whose comment names no version is still refused: without that field
    // nothing signed ties the package to the version offered.
    const auto no_version = parse_minisign_signature(sodium.sign(package, "timestamp:1", true));
    ASSERT_TRUE(no_version.has_value());
    EXPECT_FALSE(verify_minisign(*key, *no_version, package, "2.0.0").has_value()) << "a comment without a version";

    // Both parsers get the same bad texts: nothing at all, characters outside base64, and good
    // base64 whose content has too few lines. They must return an error for these, not throw or
    // read past the end.
    for (const char* text : {"", "!!!!", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK" /* one line */}) {
        EXPECT_FALSE(parse_minisign_public_key(text).has_value()) << text;
        EXPECT_FALSE(parse_minisign_signature(text).has_value()) << text;
    }
}

// The field has to begin the comment or follow a separator. "myversion:1.0.0" contains "version:"
// but starts no such field, so it gives an empty result, as does a comment without fields.
TEST(Minisign, trusted_comment_version_field) {
    EXPECT_EQ(trusted_comment_version("timestamp:1700000000\tfile:a.tar.gz\tversion:0.1.2290"), "0.1.2290");
    EXPECT_EQ(trusted_comment_version("version:1.0.0"), "1.0.0");
    EXPECT_EQ(trusted_comment_version("myversion:1.0.0"), "");
    EXPECT_EQ(trusted_comment_version(""), "");
}

// ---------------------------------------------------------------- packages

TEST(Package, unpacks_a_bundle_with_links_inside_it) {
    // The round trip for a well-formed bundle: unpack it into an existing folder, look at the
    // program's bytes and mode, read through a link, then let find_bundle() locate the bundle by
    // its program's name.
    TempDir dir;
    const auto out = dir.path() / "unpacked";
    fs::create_directory(out);
    ASSERT_TRUE(extract_package(make_targz(good_bundle("program")), out).has_value());
    const auto program = out / BUNDLE / "Contents/MacOS/drevon-connector";
    EXPECT_EQ(read_text(program), "program");
    struct stat info {};
    ASSERT_EQ(::stat(program.c_str(), &info), 0);
    // The mask 07777 keeps the set-id and sticky bits in the comparison; with 0777 a surviving
    // set-id bit would go unnoticed.
    EXPECT_EQ(info.st_mode & 07777, 0755u) << "set-id bits are dropped";
    // This path is a symbolic link inside the bundle, and reading through it proves that the link
    // was made and leads to the unpacked program.
    EXPECT_EQ(read_text(out / BUNDLE / "Contents/Resources/current"), "program");
    const auto bundle = find_bundle(out, "drevon-connector");
    ASSERT_TRUE(bundle.has_value()) << bundle.error();
    EXPECT_EQ(*bundle, out / BUNDLE);
}

namespace {

fs::path program_in(const fs::path& unpacked) { return unpacked / BUNDLE / "Contents/MacOS/drevon-connector"; }

// lstat reports on the path itself, not on what a link points to. A missing path gives 0, which
// differs from the modes the tests expect, so it shows up as a failed comparison.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// True when both names lead to one inode and that is a regular file. Device numbers are not
// compared, so both paths must lie on one file system, as two names in one unpack folder do. Using
// lstat keeps a symbolic link from passing as a second name.
bool same_file(const fs::path& first, const fs::path& second) {
    struct stat one {}, two {};
    return ::lstat(first.c_str(), &one) == 0 && ::lstat(second.c_str(), &two) == 0 && one.st_ino == two.st_ino &&
           S_ISREG(one.st_mode);
}

// A bundle with two names for its program, archived by the system's GNU tar the
// way a release is made by hand.
std::string gnu_tar_with_hard_link(const fs::path& scratch) {
    // The tree is built on disk because tar writes a hard-link entry only when it meets an inode
    // for the second time. Which of the two names becomes the link depends on the order in which
    // tar reads the folder, so the check on this case must hold for either order.
    const auto tree = scratch / "tree";
    const auto macos = tree / BUNDLE / "Contents/MacOS";
    fs::create_directories(macos);
    write_text(macos / "drevon-connector", "program");
    fs::permissions(macos / "drevon-connector", fs::perms(0755));
    fs::create_hard_link(macos / "drevon-connector", macos / "second-name");
    const auto archive = scratch / "package.tar.gz";
    // -C makes the entry names start at the bundle's folder. Without it they would carry the path
    // of the scratch folder, and the unpacked tree would have a different shape.
    const auto command = "tar --format=gnu -czf '" + archive.string() + "' -C '" + tree.string() + "' '" + BUNDLE +
                         "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("tar failed");
    return read_text(archive);
}

}  // namespace

TEST(Package, crafted_packages_unpack_or_are_refused_as_their_entries_ask) {
    // One row of the table. The package is a function of a scratch folder because the case made by
    // GNU tar needs files on disk; the others ignore the argument. `check` runs for accepted
    // packages only and does nothing by default.
    struct Case {
        const char* name;
        std::function<std::string(const fs::path& scratch)> package;
        bool accepted;
        std::function<void(const fs::path& unpacked)> check = [](const fs::path&) {};
    };
    // The inner lambda copies the entries and the format, since the archive is built later, in the
    // loop, when the argument list written in the table is gone.
    auto tar = [](std::vector<TarEntry> entries, int format = ARCHIVE_FORMAT_TAR_PAX_RESTRICTED) {
        return [entries, format](const fs::path&) { return make_targz(entries, format); };
    };
    // Shared by the accepted hard-link cases: both names must be one file, not two copies with
    // equal bytes.
    const auto two_names = [](const fs::path& out) {
        EXPECT_TRUE(same_file(program_in(out), out / MACOS / "second-name"));
        EXPECT_EQ(read_text(out / MACOS / "second-name"), "program");
    };
    // Two link cases need tracing. With Contents/x pointing to ".", "x/x/../../../../victim" stays
    // in Contents after x/x and then climbs to the bundle, the unpack folder and two folders above
    // it. Counted as text, the two x would cancel two of the climbs and it would seem to stay
    // inside. In the later-entry case "a/../.." ends at the bundle while a is MacOS, but at the
    // bundle's parent once a becomes ".", so a verdict given when `up` arrives would be too early.
    const Case cases[] = {
        // Hard links: a second name for a file unpacked before it, and nothing else.
        {"hard link to the program (pax)",
         tar(with(good_bundle("program"), {{TarEntry::Kind::hardlink, MACOS + "/second-name", PROGRAM}})), true,
         two_names},
        {"hard link to the program (GNU format)",
         tar(with(good_bundle("program"), {{TarEntry::Kind::hardlink, MACOS + "/second-name", PROGRAM}}),
             ARCHIVE_FORMAT_TAR_GNUTAR),
         true, two_names},
        {"hard link written by GNU tar", gnu_tar_with_hard_link, true, two_names},
        {"hard link before its file",
         tar({{TarEntry::Kind::folder, BUNDLE, "", 0755},
              {TarEntry::Kind::hardlink, BUNDLE + "/early", BUNDLE + "/late"},
              {TarEntry::Kind::file, BUNDLE + "/late", "x"}}),
         false},
        {"hard link to a folder",
         tar(with(good_bundle("program"), {{TarEntry::Kind::hardlink, BUNDLE + "/folder", BUNDLE + "/Contents"}})),
         false},
        {"hard link to a symbolic link",
         tar(with(good_bundle("program"),
                  {{TarEntry::Kind::hardlink, BUNDLE + "/alias", BUNDLE + "/Contents/Resources/current"}})),
         false},
        {"hard link out of the package",
         tar(with(good_bundle("program"), {{TarEntry::Kind::hardlink, BUNDLE + "/Contents/passwd", "../../etc/passwd"}})),
         false},
        {"hard link to a system file",
         tar(with(good_bundle("program"), {{TarEntry::Kind::hardlink, BUNDLE + "/Contents/passwd", "etc/passwd"}})),
         false},
        // Symbolic links, followed through the links unpacked with them.
        {"link chain through a link to \".\"",
         tar(with(good_bundle("program"), {{TarEntry::Kind::symlink, BUNDLE + "/Contents/x", "."},
                                           {TarEntry::Kind::symlink, BUNDLE + "/Contents/esc",
                                            "x/x/../../../../victim"}})),
         false},
        {"link chain staying inside",
         tar(with(good_bundle("program"), {{TarEntry::Kind::symlink, BUNDLE + "/Contents/x", "."},
                                           {TarEntry::Kind::symlink, BUNDLE + "/Contents/program",
                                            "x/x/MacOS/drevon-connector"}})),
         true,
         [](const fs::path& out) { EXPECT_EQ(read_text(out / BUNDLE / "Contents/program"), "program"); }},
        {"link made to leave by a later entry",
         tar(with(good_bundle("program"), {{TarEntry::Kind::symlink, BUNDLE + "/Contents/a", "MacOS"},
                                           {TarEntry::Kind::symlink, BUNDLE + "/Contents/up", "a/../.."},
                                           {TarEntry::Kind::symlink, BUNDLE + "/Contents/a", "."}})),
         false},
        {"link to the bundle's parent",
         tar(with(good_bundle("program"), {{TarEntry::Kind::symlink, BUNDLE + "/Contents/apps", "../.."}})), false},
        {"link in place of the bundle", tar({{TarEntry::Kind::symlink, BUNDLE, "."}}), false},
        {"links that loop",
         tar(with(good_bundle("program"), {{TarEntry::Kind::symlink, BUNDLE + "/a", "b"},
                                           {TarEntry::Kind::symlink, BUNDLE + "/b", "a"}})),
         false},
        {"escaping link", tar(with(good_bundle("program"), {{TarEntry::Kind::symlink, BUNDLE + "/Contents/escape", "../../../etc"}})), false},
        {"absolute link", tar(with(good_bundle("program"), {{TarEntry::Kind::symlink, BUNDLE + "/Contents/root", "/"}})), false},
        // "." and modes.
        {"\".\" and everything 0777",
         tar({{TarEntry::Kind::folder, ".", "", 0777},
              {TarEntry::Kind::folder, "./" + BUNDLE, "", 0777},
              {TarEntry::Kind::folder, "./" + BUNDLE + "/Contents", "", 0777},
              {TarEntry::Kind::folder, "./" + MACOS, "", 0777},
              {TarEntry::Kind::file, "./" + PROGRAM, "program", 06777},
              {TarEntry::Kind::file, "./" + BUNDLE + "/Contents/Info.plist", "info", 0666},
              {TarEntry::Kind::folder, BUNDLE + "/./Contents/.", "", 0777}}),
         true,
         [](const fs::path& out) {
             // The archive asks for 0777 on ".", but the folder was made 0700 before unpacking and
             // must stay closed to others. Below it, write permission for group and others and the
             // set-id bits are taken away: 06777 becomes 0755 and 0666 becomes 0644.
             EXPECT_EQ(mode_of(out), 0700u) << "the unpack folder keeps its own mode";
             EXPECT_EQ(mode_of(out / BUNDLE), 0755u);
             EXPECT_EQ(mode_of(out / BUNDLE / "Contents"), 0755u);
             EXPECT_EQ(mode_of(program_in(out)), 0755u);
             EXPECT_EQ(mode_of(out / BUNDLE / "Contents/Info.plist"), 0644u);
             EXPECT_EQ(read_text(program_in(out)), "program");
         }},
        // Paths and kinds.
        {"dot-dot", tar(with(good_bundle("program"), {{TarEntry::Kind::file, "../x", "evil"}})), false},
        {"dot-dot inside", tar(with(good_bundle("program"), {{TarEntry::Kind::file, BUNDLE + "/../../x", "evil"}})), false},
        {"absolute", tar(with(good_bundle("program"), {{TarEntry::Kind::file, "/etc/x", "evil"}})), false},
        {"fifo", tar(with(good_bundle("program"), {{TarEntry::Kind::fifo, BUNDLE + "/Contents/pipe", ""}})), false},
        {"device", tar(with(good_bundle("program"), {{TarEntry::Kind::device, BUNDLE + "/Contents/null", ""}})), false},
    };
    // A fresh temporary folder per case keeps files left by one package from deciding the result
    // of the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The target lies two folders deep so that a path climbing out of it still lands in this
        // temporary folder, where it can be seen. For instance "../x" would create a/b/x.
        const auto out = dir.path() / "a" / "b" / "unpacked";
        fs::create_directories(out);
        fs::permissions(out, fs::perms(0700));
        const auto package = c.package(dir.path());
        const auto unpacked = extract_package(package, out);
        EXPECT_EQ(unpacked.has_value(), c.accepted) << (unpacked ? "" : unpacked.error());
        // The contents are looked at only after a success. A wrong verdict is already reported
        // above, and a half-unpacked folder would just add misleading failures.
        if (c.accepted && unpacked) {
            c.check(out);
            EXPECT_TRUE(find_bundle(out, "drevon-connector").has_value());
        }
        // These hold for refused and accepted packages alike: a refusal must come before the
        // harmful entry is written, not after. The last check expects the machine to have no
        // /etc/x of its own.
        EXPECT_FALSE(fs::exists(dir.path() / "a" / "b" / "x"));
        EXPECT_FALSE(fs::exists(dir.path() / "x"));
        EXPECT_FALSE(fs::exists("/etc/x"));
    }
}

namespace {

// Stands in for the system's renames: each call plays the next step of
// `script`, then does the real rename unless the step failed it. A stop is
// thrown, so nothing after it runs, as when the process is killed there.
struct Interrupted {};
// Exchanges and renames draw from one list, so a step is chosen by its position in the whole
// sequence of calls and not by its kind. With {refused, {}, fail} the exchange is refused, the
// first rename is real and the second one fails.
struct RenameScript {
    enum class Step { real, fail, stop_before, stop_after };
    struct Play {
        Step step = Step::real;
        // The errno value handed back by a failing step; the other steps ignore it.
        int error = 0;
    };
    std::vector<Play> plays;
    // The index of the next step. It also grows past the end of the list, where calls are real.
    std::size_t calls = 0;

    // The returned functions keep a pointer to this script, so it must outlive the swap that uses
    // them. The two flushes are passed on as they are and do not use up a step.
    BundleRenames renames() {
        auto system = system_renames();
        auto play = [this](auto real) {
            return [this, real](const fs::path& from, const fs::path& to) {
                // A missing step counts as a real one, so a case lists steps up to the last one it
                // cares about, and an empty list means an undisturbed swap.
                const auto now = calls < plays.size() ? plays[calls] : Play{};
                ++calls;
                if (now.step == Step::fail) return now.error;
                if (now.step == Step::stop_before) throw Interrupted{};
                // For stop_after the rename has happened on disk but its result never reaches the
                // caller, which is the state a kill right after the system call leaves behind.
                const int result = real(from, to);
                if (now.step == Step::stop_after) throw Interrupted{};
                return result;
            };
        };
        return {play(system.exchange), play(system.rename), system.flush_file_system, system.flush_folder};
    }
};

}  // namespace

namespace {

// A new bundle as unpacking leaves it in `staging`, its program saying "new".
fs::path unpacked_new_bundle(const fs::path& staging) {
    // The bundle holds its program and nothing else; that is enough, since these tests tell
    // bundles apart by the program's text alone.
    const auto fresh = staging / BUNDLE;
    fs::create_directories(fresh / "Contents" / "MacOS");
    write_text(fresh / "Contents/MacOS/drevon-connector", "new");
    return fresh;
}

}  // namespace

TEST(Package, the_installed_path_holds_a_whole_bundle_whatever_step_fails_or_stops) {
    using Step = RenameScript::Step;
    using Play = RenameScript::Play;
    // This error value is what sends the swap to its fallback of two renames. Another error, EIO
    // below, fails the swap at once and leaves the old bundle in place.
    const Play refused{Step::fail, EINVAL};  // a file system without the exchange
    struct Case {
        const char* name;
        std::vector<Play> plays;
        // Compared with the result only if the swap returned; a stopped case has no result to
        // compare.
        bool swapped;
        const char* installed;             // the program at the installed path, or none
        const char* aside = nullptr;       // the program of a bundle left beside it
    };
    // The worst row in steps: the exchange is refused, the old bundle is moved aside, moving the
    // new one in fails, and so does moving the old one back. Nothing is then at the installed
    // path, but the old bundle is whole beside it. In the stop between the renames the disk looks
    // the same, though no error was returned.
    const Case cases[] = {
        {"exchange", {}, true, "new"},
        {"exchange fails", {{Step::fail, EIO}}, false, "old"},
        {"stopped before the exchange", {{Step::stop_before}}, false, "old"},
        {"stopped after the exchange", {{Step::stop_after}}, false, "new"},
        {"fallback", {refused}, true, "new"},
        {"fallback: moving aside fails", {refused, {Step::fail, EIO}}, false, "old"},
        {"fallback: moving in fails", {refused, {}, {Step::fail, EIO}}, false, "old"},
        {"fallback: moving in and back fail", {refused, {}, {Step::fail, EIO}, {Step::fail, EIO}}, false, nullptr,
         "old"},
        {"fallback: stopped before moving aside", {refused, {Step::stop_before}}, false, "old"},
        {"fallback: stopped between the renames", {refused, {Step::stop_after}}, false, nullptr, "old"},
        {"fallback: stopped after moving in", {refused, {}, {Step::stop_after}}, false, "new", "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto installed = install_old_bundle(dir.path(), "old");
        // Staging sits in the same folder as the installed bundle, so both are on one file system,
        // which an exchange or a rename of folders requires.
        const auto fresh = unpacked_new_bundle(dir.path() / ".zelvo-update-1");

        RenameScript script{c.plays};
        bool stopped = false;
        // Starts out as a success, because that is the default of an expected without a value. It
        // means nothing after a stop, hence the flag checked before it is read.
        std::expected<void, std::string> outcome;
        try {
            outcome = swap_bundle(installed, fresh, script.renames());
        } catch (const Interrupted&) {
            stopped = true;
        }
        if (!stopped) {
            EXPECT_EQ(outcome.has_value(), c.swapped) << (outcome ? "" : outcome.error());
        }

        if (c.installed) {
            EXPECT_EQ(read_text(installed / "Contents/MacOS/drevon-connector"), c.installed);
        } else {
            EXPECT_FALSE(fs::exists(installed));
        }
        // Whatever is not at the installed path is whole somewhere beside it.
        std::vector<std::string> beside;
        // A bundle moved aside gets a name with this prefix next to the installed one. Comparing
        // the list as a whole also fails on a second leftover, not just on a missing one.
        for (const auto& child : fs::directory_iterator(dir.path())) {
            if (child.path().filename().string().starts_with(".zelvo-previous-"))
                beside.push_back(read_text(child.path() / "Contents/MacOS/drevon-connector"));
        }
        if (c.aside) {
            EXPECT_EQ(beside, std::vector<std::string>{c.aside});
        } else {
            EXPECT_TRUE(beside.empty());
        }
        // A string_view compares the text; comparing the two char pointers would compare
        // addresses.
        const std::string_view now = c.installed ? c.installed : "";
        // What the staging path holds tells how far the swap got. After a full swap it is gone.
        // After a stop right behind the exchange it holds the old bundle, as the two have traded
        // places. After a failure that kept the old bundle installed it still holds the new one,
        // which the caller has to clear away.
        if (c.swapped) {
            EXPECT_FALSE(fs::exists(fresh)) << "the old bundle is removed";
        } else if (stopped && now == "new" && !c.aside) {
            EXPECT_EQ(read_text(fresh / "Contents/MacOS/drevon-connector"), "old") << "the old bundle is whole";
        } else if (!stopped && now == "old") {
            EXPECT_EQ(read_text(fresh / "Contents/MacOS/drevon-connector"), "new") << "the new bundle is left to remove";
        }
    }
}

// No renames are passed, so swap_bundle() uses the system's own. The scripted tests wrap those;
// this one shows that the default works on the file system at hand.
TEST(Package, swap_with_the_system_renames_replaces_the_bundle) {
    TempDir dir;
    const auto installed = install_old_bundle(dir.path(), "old");
    const auto fresh = unpacked_new_bundle(dir.path() / "staging");

    // A new bundle that is not there: the old one stays.
    EXPECT_FALSE(swap_bundle(installed, dir.path() / "missing").has_value());
    EXPECT_EQ(read_text(installed / "Contents/MacOS/drevon-connector"), "old");

    ASSERT_TRUE(swap_bundle(installed, fresh).has_value());
    EXPECT_EQ(read_text(installed / "Contents/MacOS/drevon-connector"), "new");
    EXPECT_FALSE(fs::exists(fresh));
    for (const auto& child : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(child.path().filename().string().starts_with(".zelvo-previous-")) << "the old bundle is removed";
}

// The new bundle reaches the disk before it takes the installed one's place, and
// the folder holding it after, before the old bundle goes; a flush that fails
// leaves the installed bundle as it was. The same on a file system without the
// exchange, where the bundles are moved one after the other.
TEST(Package, a_swap_flushes_the_new_bundle_before_and_its_folder_after) {
    // The expected steps are the whole list, in order. In the "moves" row "exchange" is still
    // there, because it is tried first and its refusal leads to the two renames. In the failing
    // row the list ends after the first flush: nothing was moved.
    const struct {
        const char* name;
        bool exchange_supported;
        bool flush_fails;
        std::vector<std::string> steps;
    } cases[] = {
        {"exchange", true, false, {"flush the new bundle's file system", "exchange", "flush the folder"}},
        {"moves", false, false, {"flush the new bundle's file system", "exchange", "rename", "rename", "flush the folder"}},
        {"the flush fails", true, true, {"flush the new bundle's file system"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto installed = install_old_bundle(dir.path(), "old");
        const auto fresh = unpacked_new_bundle(dir.path() / "staging");
        std::vector<std::string> steps;
        auto system = system_renames();
        // The members are filled by position: exchange, rename, flush of the file system, flush of
        // a folder. Each function notes its step and then does the real work, so the disk ends up
        // as after a normal swap and the last check can read it.
        const BundleRenames recorded{
            [&](const fs::path& from, const fs::path& to) {
                steps.push_back("exchange");
                return c.exchange_supported ? system.exchange(from, to) : EINVAL;
            },
            [&](const fs::path& from, const fs::path& to) {
                steps.push_back("rename");
                return system.rename(from, to);
            },
            [&](const fs::path& folder) {
                // A flush of any path but the expected one gets another label, so flushing the
                // wrong folder fails the comparison of the steps.
                steps.push_back(folder == fresh ? "flush the new bundle's file system" : "flush another");
                return c.flush_fails ? EIO : system.flush_file_system(folder);
            },
            [&](const fs::path& folder) {
                steps.push_back(folder == dir.path() ? "flush the folder" : "flush another");
                return system.flush_folder(folder);
            },
        };
        const auto swapped = swap_bundle(installed, fresh, recorded);
        EXPECT_EQ(swapped.has_value(), !c.flush_fails);
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(read_text(installed / "Contents/MacOS/drevon-connector"), c.flush_fails ? "old" : "new");
    }
}

// ---------------------------------------------------------------- the facility and the store

namespace {

// A loopback HTTPS host that serves one manifest and one package. The handler reads the fields
// anew at every request, so a test can change an answer between a check and the install that
// follows it.
struct UpdateHost {
    // Declared before the proxy, so it is made first and removed last; the proxy is given this
    // folder.
    TempDir dir;
    std::unique_ptr<FakeFilesProxy> proxy;
    std::string manifest_body;
    std::uint16_t manifest_status = 200;
    FilesReply package_reply;

    UpdateHost() {
        // The handler keeps a pointer to this object, which therefore has to stay where it was
        // built.
        proxy = std::make_unique<FakeFilesProxy>(dir.path(), [this](const ProxyRequest& request) {
            if (request.target == "/latest.json") {
                FilesReply reply = FilesReply::bytes(manifest_body, manifest_status);
                return reply;
            }
            if (request.target == "/package.tar.gz") return package_reply;
            return FilesReply::bytes("", 404);
        });
    }
    std::string url(std::string_view path) const { return proxy->url(path); }
};

// A client that accepts the loopback host because that host's CA file is added to its options. The
// timeout keeps a stuck transfer from hanging the test run.
net::HttpClient trusting_client(const fs::path& ca_file) {
    net::HttpClientOptions options;
    options.extra_ca_file = ca_file;
    options.timeout = std::chrono::seconds(20);
    return *net::HttpClient::create(options);
}

// Records what the store asks of the program's shell and does none of it. The tests read the
// counters and the event list afterwards, and `config` is used at each make_updater(), so it can
// be changed up to that moment.
struct FakeShell : UpdateShell {
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
    int tray_rebuilds = 0;
    int windows_shown = 0;
    int restarts = 0;
    fs::path restart_program;
    std::vector<std::string> questions;
    // The user's answer to the install question. Left unset, it keeps the dialog open and the
    // check waiting. Once set it stays set, so it also answers later questions at once.
    runtime::SharedResult<bool> answer;
    UpdaterConfig config;
    std::optional<std::string> make_error;

    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        events.emplace_back(std::string(event), payload);
    }
    void rebuild_tray() override { ++tray_rebuilds; }
    void show_main_window() override { ++windows_shown; }
    Task<bool> ask_to_install(const std::string& offered, const std::string& running) override {
        // Noted before waiting, so that a test can see from the list that the dialog is open.
        questions.push_back(offered + " / " + running);
        co_return co_await answer.wait();
    }
    void request_restart(const fs::path& program) override {
        ++restarts;
        restart_program = program;
    }
    std::expected<Updater, std::string> make_updater() override {
        if (make_error) return std::unexpected(*make_error);
        return Updater::create(config);
    }

    // The statuses in the order they were emitted. Progress events carry a status too, so
    // "downloading" can appear many times in a row.
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto& [name, payload] : events)
            if (name == "connector-update-changed") out.push_back(payload["status"].get<std::string>());
        return out;
    }
    // Progress values of the downloading phase, nulls included: null marks a download whose size
    // is unknown or whose first bytes are still to come.
    std::vector<nlohmann::ordered_json> progress_values() const {
        std::vector<nlohmann::ordered_json> out;
        for (const auto& [name, payload] : events)
            if (name == "connector-update-changed" && payload["status"] == "downloading")
                out.push_back(payload["progress"]);
        return out;
    }
};

// Joins the host, a signing key, an installed old bundle and the recording shell. The usual path
// through it: offer() publishes a signed manifest, check() finds the update, and install_command()
// downloads, verifies, swaps and asks for a restart.
struct UpdaterFixture : ::testing::Test {
    UpdateHost host;
    TempDir prefix;
    SodiumKey key;
    FakeShell shell;
    // offer() signs these bytes while the host sends package_reply, a separate copy. A test that
    // replaces the package must update the reply as well and do so before offer(), or the
    // signature won't match what is downloaded.
    std::string package = make_targz(good_bundle("new program"));

    void SetUp() override {
        shell.config.endpoint = host.url("/latest.json");
        shell.config.public_key = key.public_file_base64();
        shell.config.current_version = "0.1.2289";
        shell.config.bundle = install_old_bundle(prefix.path(), "old program");
        shell.config.client = trusting_client(host.proxy->ca_file());
        host.package_reply = FilesReply::bytes(package);
    }

    // The version shown in the manifest and the one inside the signature are separate arguments,
    // so a test can offer one version with a package signed as another. The host's status and
    // package reply are left as they are.
    void offer(std::string_view version, std::string_view signed_version) {
        nlohmann::json manifest = {
            {"version", version},
            {"platforms",
             {{"linux-x86_64",
               {{"url", host.url("/package.tar.gz")}, {"signature", key.sign(package, "version:" + std::string(signed_version), true)}}}}}};
        host.manifest_body = manifest.dump();
    }

    std::string installed_program() const {
        return read_text(shell.config.bundle / "Contents/MacOS/drevon-connector");
    }
};

}  // namespace

TEST_F(UpdaterFixture, check_answers_by_status_manifest_and_version) {
    const auto updater = Updater::create(shell.config);
    ASSERT_TRUE(updater.has_value()) << updater.error();
    // "V" is a placeholder filled in by regex_replace in the table. It works because a capital V
    // occurs nowhere else in the text.
    const std::string platforms =
        R"({"version":"V","platforms":{"linux-x86_64":{"url":"https://127.0.0.1/p","signature":"S"}}})";
    // Only a strictly newer version counts as an update; equal and older ones give "none", so a
    // host can't offer a downgrade. A redirect status is an error like any other failure, and a
    // package address without https is refused although the manifest itself came over https.
    const struct {
        const char* name;
        std::uint16_t status;
        std::string body;
        const char* expect;  // "none", "update", or a fragment of the error
    } cases[] = {
        {"204", 204, "", "none"},
        {"500", 500, "{}", "500"},
        {"302", 302, "", "302"},
        {"broken JSON", 200, "{\"version\":", "manifest:"},
        {"platforms, newer", 200, std::regex_replace(platforms, std::regex("V"), "0.1.2290"), "update"},
        {"flat, newer", 200, R"({"version":"0.2.0","url":"https://127.0.0.1/p","signature":"S"})", "update"},
        {"equal", 200, std::regex_replace(platforms, std::regex("V"), "0.1.2289"), "none"},
        {"older", 200, std::regex_replace(platforms, std::regex("V"), "0.1.2288"), "none"},
        {"missing signature", 200, R"({"version":"0.2.0","url":"https://127.0.0.1/p"})", "signature"},
        {"plain http package", 200, R"({"version":"0.2.0","url":"http://127.0.0.1/p","signature":"S"})", "https"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.manifest_status = c.status;
        host.manifest_body = c.body;
        const auto found = runtime::block_on(updater->check());
        // The result has two layers. An outer error means the check failed; an outer value with an
        // empty inner one means it worked and found nothing new.
        if (std::string_view(c.expect) == "none") {
            ASSERT_TRUE(found.has_value()) << found.error();
            EXPECT_FALSE(found->has_value());
        } else if (std::string_view(c.expect) == "update") {
            ASSERT_TRUE(found.has_value() && found->has_value()) << (found ? "none" : found.error());
            EXPECT_EQ((*found)->current_version, "0.1.2289");
        } else {
            ASSERT_FALSE(found.has_value());
            EXPECT_NE(found.error().find(c.expect), std::string::npos) << found.error();
        }
    }
}

TEST_F(UpdaterFixture, only_https_endpoints_and_readable_keys_make_an_updater) {
    auto config = shell.config;
    config.endpoint = "http://127.0.0.1/latest.json";
    EXPECT_FALSE(Updater::create(config).has_value());
    // The good configuration is restored first, so that the key is the single thing wrong in the
    // second attempt.
    config = shell.config;
    config.public_key = "bm90IGEga2V5";
    EXPECT_FALSE(Updater::create(config).has_value());
}

// Percentages are rounded down, so 666 of 1000 gives 66, and capped at 100 when more arrives than
// was announced. An unknown or zero total gives no value, which also avoids dividing by zero. In
// the last case the count times 100 doesn't fit 64 bits: it stays at the maximum, and that divided
// by the same maximum is 1.
TEST(UpdateProgress, whole_percent_once_per_change) {
    EXPECT_EQ(progress_percent(333, 1000), 33u);
    EXPECT_EQ(progress_percent(666, 1000), 66u);
    EXPECT_EQ(progress_percent(1000, 1000), 100u);
    EXPECT_EQ(progress_percent(2000, 1000), 100u);
    EXPECT_EQ(progress_percent(500, std::nullopt), std::nullopt);
    EXPECT_EQ(progress_percent(500, 0), std::nullopt);
    EXPECT_EQ(progress_percent(std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()),
              1u) << "the product saturates before the division";
}

TEST_F(UpdaterFixture, before_any_check_the_state_is_idle) {
    // The text of the whole snapshot is compared, so the key names, their order and the explicit
    // nulls are fixed along with the values.
    UpdateStore store(shell, "0.1.2289");
    EXPECT_EQ(store.snapshot().dump(),
              R"({"currentVersion":"0.1.2289","error":null,"latestVersion":null,"progress":null,"status":"idle"})");
}

TEST_F(UpdaterFixture, a_good_package_installs_and_restarts_once) {
    UpdateStore store(shell, "0.1.2289");
    offer("0.1.2290", "0.1.2290");
    // With false the check does not ask the user, so it ends at "available" and leaves the install
    // to an explicit command.
    runtime::block_on(store.check(false));
    EXPECT_EQ(store.snapshot()["latestVersion"], "0.1.2290");
    EXPECT_EQ(shell.statuses(), (std::vector<std::string>{"checking", "available"}));

    // An announced size gives percentages something to divide by, and small pieces make the
    // download arrive in many steps; in a single piece there would be nothing to see between the
    // start and 100.
    host.package_reply.content_length = package.size();
    host.package_reply.piece = 333;
    const auto state = runtime::block_on(store.install_command());
    EXPECT_EQ(shell.restarts, 1);
    EXPECT_EQ(shell.restart_program, shell.config.bundle / "Contents/MacOS/drevon-connector");
    EXPECT_EQ(installed_program(), "new program");
    // After a successful install the status stays at "installing", since a restart has been asked
    // for and the running program is about to be replaced. The gate is free again all the same.
    EXPECT_EQ(state["status"], "installing");
    EXPECT_TRUE(store.gate().available());

    const auto progress = shell.progress_values();
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(progress.front().is_null()) << "the status change to downloading clears progress";
    EXPECT_EQ(progress.back(), 100);
    // Entry 0 is the null and entry 1 the first number, so the first pair of numbers is 1 and 2.
    // Starting lower would ask a null for an int, which throws.
    for (std::size_t i = 2; i < progress.size(); ++i)
        EXPECT_GT(progress[i].get<int>(), progress[i - 1].get<int>()) << "each change is emitted once";
    const auto statuses = shell.statuses();
    EXPECT_EQ(statuses.back(), "installing");
}

TEST_F(UpdaterFixture, without_a_content_length_progress_stays_null) {
    UpdateStore store(shell, "0.1.2289");
    offer("0.1.2290", "0.1.2290");
    runtime::block_on(store.check(false));
    // A chunked reply carries no Content-Length. The install must still succeed; only the
    // percentage is missing.
    host.package_reply.chunked = true;
    host.package_reply.piece = 333;
    runtime::block_on(store.install_command());
    EXPECT_EQ(shell.restarts, 1);
    for (const auto& value : shell.progress_values()) EXPECT_TRUE(value.is_null());
}

TEST_F(UpdaterFixture, refused_installs_keep_the_old_bundle_and_the_offer) {
    struct Case {
        std::string name;
        std::function<void(UpdaterFixture&)> arrange;
    };
    // Order matters in this list. The first case leaves the host's reply untouched and relies on
    // the one from SetUp, so it has to run before the cases that replace it; later it would be
    // refused for another reason than the one it is named for.
    std::vector<Case> cases = {
        {"replayed older package", [](UpdaterFixture& f) { f.offer("0.1.2291", "0.1.2290"); }},
        {"flipped byte",
         [](UpdaterFixture& f) {
             f.offer("0.1.2290", "0.1.2290");
             std::string flipped = f.package;
             // The manifest was signed for the intact package and the size is unchanged, so the
             // refusal has to come from the signature.
             flipped[flipped.size() / 3] ^= 0x40;
             f.host.package_reply = FilesReply::bytes(flipped);
         }},
        {"404", [](UpdaterFixture& f) {
             f.offer("0.1.2290", "0.1.2290");
             f.host.package_reply = FilesReply::bytes("", 404);
         }},
        {"escaping link",
         [](UpdaterFixture& f) {
             // This package is signed correctly after the link is added, so verification passes
             // and the unpacking itself must refuse it. The order is the point: build the package,
             // set the reply, then sign it with offer().
             auto entries = good_bundle("new program");
             entries.push_back({TarEntry::Kind::symlink, BUNDLE + "/Contents/out", "../../.."});
             f.package = make_targz(entries);
             f.host.package_reply = FilesReply::bytes(f.package);
             f.offer("0.1.2290", "0.1.2290");
         }},
        {"../x", [](UpdaterFixture& f) {
             auto entries = good_bundle("new program");
             entries.push_back({TarEntry::Kind::file, "../x", "evil"});
             f.package = make_targz(entries);
             f.host.package_reply = FilesReply::bytes(f.package);
             f.offer("0.1.2290", "0.1.2290");
         }},
    };
    // The packages the root helper must refuse are refused here too.
    for (const auto& hostile : hostile_packages()) {
        // The entries are copied into the lambda, because it runs in the loop below, after the
        // list it was made from is gone.
        cases.push_back({std::string("hostile: ") + hostile.name, [entries = hostile.entries](UpdaterFixture& f) {
                             f.package = make_targz(entries);
                             f.host.package_reply = FilesReply::bytes(f.package);
                             f.offer("0.1.2290", "0.1.2290");
                         }});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shell.events.clear();
        c.arrange(*this);
        drevon_connector_core::log::CaptureSink log;
        // A new store per case starts from idle, so no offer or error is carried over from the
        // case before.
        UpdateStore store(shell, "0.1.2289");
        runtime::block_on(store.check(false));
        const auto state = runtime::block_on(store.install_command());
        EXPECT_EQ(shell.restarts, 0);
        EXPECT_EQ(installed_program(), "old program");
        // A refused install goes back to "available" and keeps the version, so the user can try
        // again without another check. The text shown is one fixed sentence, and the cause goes to
        // the log.
        EXPECT_EQ(state["status"], "available");
        EXPECT_EQ(state["error"], INSTALL_FAILED_TEXT);
        EXPECT_TRUE(state["progress"].is_null());
        EXPECT_FALSE(state["latestVersion"].is_null());
        EXPECT_TRUE(log.contains("[update] installation failed: "));
        EXPECT_FALSE(fs::exists(prefix.path() / "x"));
        // Unpacking happens next to the installed bundle, so a failure must also clear its working
        // folder.
        for (const auto& child : fs::directory_iterator(prefix.path()))
            EXPECT_EQ(child.path().filename(), BUNDLE) << "nothing is left beside the bundle";
    }
}

TEST_F(UpdaterFixture, a_failed_check_clears_the_offer_and_says_why_in_the_log_only) {
    UpdateStore store(shell, "0.1.2289");
    offer("0.1.2290", "0.1.2290");
    runtime::block_on(store.check(false));
    ASSERT_EQ(store.snapshot()["latestVersion"], "0.1.2290");

    drevon_connector_core::log::CaptureSink log;
    // The store keeps its offer from the first check, and the failing one has to drop it: an
    // install afterwards must not use an offer that could not be confirmed.
    host.manifest_status = 500;
    runtime::block_on(store.check(false));
    const auto state = store.snapshot();
    EXPECT_EQ(state["status"], "error");
    EXPECT_EQ(state["error"], CHECK_FAILED_TEXT);
    EXPECT_TRUE(state["latestVersion"].is_null());
    EXPECT_TRUE(log.contains("[update] check failed: "));

    host.manifest_status = 204;
    runtime::block_on(store.check(false));
    EXPECT_EQ(store.snapshot()["status"], "current");
    // Three checks with two status changes each make six: checking and available, checking and
    // error, checking and current.
    EXPECT_GE(shell.tray_rebuilds, 6) << "every status change rebuilds the tray";
}

TEST_F(UpdaterFixture, the_gate_drops_checks_and_installs_while_a_dialog_is_open) {
    boost::asio::io_context io;
    UpdateStore store(shell, "0.1.2289");
    offer("0.1.2290", "0.1.2290");
    // With true the check asks the user and then waits for the answer, holding the gate meanwhile.
    // It runs as a task of its own so that other requests can be made while it waits.
    auto prompted = runtime::spawn(io.get_executor(), store.check(true));
    // The coroutine reads its captures from the lambda object, a temporary that lives until this
    // statement ends. That is long enough because block_on runs the coroutine to its end within
    // the statement.
    runtime::block_on(io, [&]() -> Task<void> {
        // A recorded question is the sign that the dialog is open and the gate taken; asking
        // sooner could race with the check itself.
        const bool asked = co_await drevon_connector_core::testing::eventually([&] { return !shell.questions.empty(); });
        CO_ASSERT(asked);
        const auto events_before = shell.events.size();
        // Dropped requests return the current state at once. The status is still "available" and
        // not "checking", which shows that no second check began.
        const auto checked = co_await store.check_command();
        EXPECT_EQ(checked["status"], "available");
        const auto installed = co_await store.install_command();
        EXPECT_EQ(installed["status"], "available");
        EXPECT_EQ(shell.events.size(), events_before) << "a dropped request emits nothing";
    }());
    EXPECT_EQ(shell.questions, (std::vector<std::string>{"0.1.2290 / 0.1.2289"}));
    EXPECT_EQ(shell.windows_shown, 1);
    EXPECT_EQ(shell.events.back().first, "show-device-updates");

    shell.answer.set(false);  // "Later"
    // The check ends only after the answer, so it has to be joined before the final state and the
    // free gate can be looked at.
    runtime::block_on(io, prompted.join());
    EXPECT_EQ(store.snapshot()["status"], "available");
    EXPECT_EQ(store.snapshot()["latestVersion"], "0.1.2290");
    EXPECT_TRUE(store.gate().available());
    EXPECT_EQ(shell.restarts, 0);
}

TEST_F(UpdaterFixture, an_accepted_prompt_installs_inside_the_check) {
    UpdateStore store(shell, "0.1.2289");
    offer("0.1.2290", "0.1.2290");
    // The answer is there before the question, so the prompt returns at once. The install then
    // runs while the check still holds the gate; if it had to take the gate anew, it would be
    // dropped like the requests in the test before.
    shell.answer.set(true);
    runtime::block_on(store.check(true));
    EXPECT_EQ(shell.restarts, 1);
    EXPECT_EQ(installed_program(), "new program");
}

// Without an earlier check there is no offer. The command returns the idle state and emits no
// event, not even a passing status change.
TEST_F(UpdaterFixture, install_with_nothing_pending_changes_nothing) {
    UpdateStore store(shell, "0.1.2289");
    const auto state = runtime::block_on(store.install_command());
    EXPECT_EQ(state["status"], "idle");
    EXPECT_TRUE(shell.events.empty());
    EXPECT_TRUE(store.gate().available());
}

TEST_F(UpdaterFixture, the_loop_checks_after_its_first_delay_with_the_prompt) {
    boost::asio::io_context io;
    UpdateStore store(shell, "0.1.2289");
    offer("0.1.2290", "0.1.2290");
    // One stored answer serves every round: each prompt is declined at once, so the loop goes on
    // to its next check with the update still pending.
    shell.answer.set(false);
    auto loop = runtime::spawn(io.get_executor(), store.run_loop({std::chrono::milliseconds(20), std::chrono::milliseconds(20)}));
    runtime::block_on(io, [&]() -> Task<void> {
        const bool twice = co_await drevon_connector_core::testing::eventually([&] { return shell.questions.size() >= 2; });
        EXPECT_TRUE(twice) << "every later check with the update pending asks again";
    }());
    // The loop is stopped and then joined, so that it has ended before the store and the shell it
    // uses are destroyed. Further rounds may pass before the abort, hence the "at least" in the
    // last check.
    loop.abort();
    runtime::block_on(io, loop.join());
    EXPECT_GE(shell.windows_shown, 2);
}

// ---------------------------------------------------------------- administrator retry

namespace {

// Stands in for pkexec: records its argument vector, the modes of the file it
// was handed and of that file's folder, and the file's bytes; prints a line to
// standard error as the helper would, then ends as `ending` says.
fs::path fake_pkexec(const fs::path& folder, std::string_view ending) {
    // In the script $1 is the helper, $2 "--package", $3 the package's path, $4 "--signature" and
    // $5 the signature. The arguments are written one to a line for lines_of(). Modes and bytes
    // are copied while the script runs, because the original is removed once pkexec has ended.
    const auto script = folder / "pkexec";
    write_text(script, "#!/bin/sh\nout='" + folder.string() +
                           "'\n"
                           "printf '%s\\n' \"$0\" \"$@\" > \"$out/argv\"\n"
                           "stat -c %a \"$3\" > \"$out/file-mode\"\n"
                           "stat -c %a \"$(dirname \"$3\")\" > \"$out/folder-mode\"\n"
                           "cp \"$3\" \"$out/handed-package\"\n"
                           "echo 'zelvo-update-helper: the package is not newer than the installed bundle' >&2\n" +
                           std::string(ending) + "\n");
    // Without the execute bit the script could not be started, and the cases would all look like a
    // missing pkexec.
    fs::permissions(script, fs::perms(0755));
    return script;
}

// A final newline adds no empty line at the end, so the number of lines equals the number of
// recorded arguments.
std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream text(read_text(file));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

// The retry's temporary files go to a folder of the test's, to be seen gone.
struct RetryFixture : UpdaterFixture {
    TempDir scratch;
    // Used as TMPDIR during a test, so whatever the install puts into the temporary folder can be
    // found, and found missing, here.
    TempDir temporary;
    // Read while the fixture is built, before SetUp changes the variable. Unset and empty are
    // treated alike: TearDown then removes the variable.
    std::string old_tmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";

    // A skip leaves SetUp before the environment is touched, and the test body does not run.
    // TearDown still does, and puts back the value that is already there.
    void SetUp() override {
        // Only a bundle that root alone can change is handed to pkexec; the inner
        // run as another user finds one that root's outer run made.
        if (::geteuid() != 0 && !std::getenv("ZELVO_TEST_ROOT_OWNED_BUNDLE"))
            GTEST_SKIP() << "the installed bundle must be root's: run as root";
        // The base part comes first because it creates the installed bundle; helper() and the
        // version file are paths inside it.
        UpdaterFixture::SetUp();
        ::setenv("TMPDIR", temporary.path().c_str(), 1);
        write_text(helper(), "the installed bundle's root helper");
        write_text(shell.config.bundle / "Contents/version.txt", "0.1.2289\n");
    }
    fs::path helper() const { return shell.config.bundle / "Contents/MacOS/zelvo-update-helper"; }
    void TearDown() override {
        if (old_tmpdir.empty()) ::unsetenv("TMPDIR");
        else ::setenv("TMPDIR", old_tmpdir.c_str(), 1);
    }

    // The bundle swap answers `error`, as the kernel does for a folder this user may not write.
    void refuse_swap(int error) {
        // Only the exchange is replaced. It must be set before the store makes its updater, and it
        // stays set for the later cases of a test until it is called again.
        shell.config.renames.exchange = [error](const fs::path&, const fs::path&) { return error; };
    }

    // One full round with a new store: publish, check, install. The returned state is that after
    // the install, whether or not it worked.
    nlohmann::ordered_json install_once() {
        UpdateStore store(shell, "0.1.2289");
        offer("0.1.2290", "0.1.2290");
        runtime::block_on(store.check(false));
        return runtime::block_on(store.install_command());
    }

    void expect_nothing_left() {
        for (const auto& child : fs::directory_iterator(prefix.path()))
            EXPECT_EQ(child.path().filename(), BUNDLE) << "nothing is left beside the bundle";
        EXPECT_TRUE(fs::is_empty(temporary.path())) << "the package handed to the helper is removed";
    }
};

}  // namespace

// The retry depends on three things at once: the error must be about permission, the bundle's own
// helper must exist, and the bundle must belong to root. The last matters because pkexec runs that
// helper as root, so a bundle someone else can change must not supply it.
TEST_F(RetryFixture, a_swap_refused_for_lack_of_permission_is_repeated_through_pkexec) {
    const struct {
        const char* name;
        int refusal;
        bool helper_in_place;
        bool contents_roots;
        bool retried;
        std::string logged;
    } cases[] = {
        {"EACCES", EACCES, true, true, true, "asking for administrator rights"},
        {"EPERM", EPERM, true, true, true, "asking for administrator rights"},
        {"EXDEV is no question of rights", EXDEV, true, true, false, "installation failed"},
        {"no bundle's helper left to ask", EACCES, false, true, false, "administrator rights are not asked for"},
        {"a bundle another user could change", EACCES, true, false, false,
         "administrator rights are not asked for: " + BUNDLE + "/Contents does not belong to root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is emptied for each case, so an argv file found later was written by this
        // case and not by the one before.
        fs::remove_all(scratch.path());
        fs::create_directories(scratch.path());
        shell.restarts = 0;
        shell.config.pkexec = fake_pkexec(scratch.path(), "exit 0");
        if (!c.helper_in_place) fs::remove(helper());
        const auto contents = shell.config.bundle / "Contents";
        // Set in every case, so that the owner chosen by one case does not carry over to the next.
        // Any owner but root will do for the refusal.
        ASSERT_EQ(::chown(contents.c_str(), c.contents_roots ? 0 : 65534, 0), 0);
        refuse_swap(c.refusal);
        drevon_connector_core::log::CaptureSink log;
        const auto state = install_once();
        expect_nothing_left();
        EXPECT_TRUE(log.contains(c.logged));
        if (!c.retried) {
            // The script writes this file first thing, so its absence shows that it was not
            // started at all.
            EXPECT_FALSE(fs::exists(scratch.path() / "argv")) << "pkexec was not asked";
            EXPECT_EQ(shell.restarts, 0);
            EXPECT_EQ(state["error"], INSTALL_FAILED_TEXT);
            continue;
        }
        const auto argv = lines_of(scratch.path() / "argv");
        // The script's own name and five arguments. It is an ASSERT because the lines below index
        // the list.
        ASSERT_EQ(argv.size(), 6u);
        EXPECT_EQ(argv[0], shell.config.pkexec.string());
        EXPECT_EQ(argv[1], (shell.config.bundle / "Contents/MacOS/zelvo-update-helper").string());
        EXPECT_EQ(argv[2], "--package");
        // The package lies in a folder of its own within the temporary folder, hence two steps up.
        EXPECT_EQ(fs::path(argv[3]).parent_path().parent_path(), temporary.path());
        EXPECT_EQ(argv[4], "--signature");
        // Ed25519 signatures are deterministic: signing the same bytes and comment again gives the
        // same text that offer() put into the manifest. The helper gets that signature so that it
        // can verify the package by itself.
        EXPECT_EQ(argv[5], key.sign(package, "version:0.1.2290", true));
        // File and folder are open to their owner only, so no other user can read the package or
        // swap it between the verification and the helper's start.
        EXPECT_EQ(read_text(scratch.path() / "file-mode"), "600\n");
        EXPECT_EQ(read_text(scratch.path() / "folder-mode"), "700\n");
        EXPECT_EQ(read_text(scratch.path() / "handed-package"), package) << "the verified bytes, as downloaded";
        EXPECT_TRUE(log.contains("asking for administrator rights"));
        // The helper replaced the bundle: the program restarts from the same path.
        EXPECT_EQ(shell.restarts, 1);
        EXPECT_EQ(shell.restart_program, shell.config.bundle / "Contents/MacOS/drevon-connector");
    }
}

// Success is exit status 0 and nothing else. pkexec itself uses 126 for a dismissed prompt and 127
// for a refusal or an error of its own; other statuses come from the helper, and a signal is
// reported by its number.
TEST_F(RetryFixture, every_pkexec_answer_but_success_fails_the_install_with_its_cause_in_the_log_only) {
    const struct {
        const char* name;
        std::string ending;  // of the stand-in's script; empty: no pkexec at all
        std::vector<std::string> logged;
    } cases[] = {
        {"prompt dismissed", "exit 126", {"the administrator prompt was dismissed"}},
        {"not authorized", "exit 127", {"exit status 127"}},
        // Where no polkit authentication agent runs, pkexec cannot ask and says so.
        {"no authentication agent",
         "echo 'Error executing command as another user: No authentication agent found.' >&2\nexit 127",
         {"exit status 127", "Error executing command as another user: No authentication agent found."}},
        {"helper refused",
         "exit 1",
         {"exit status 1", "zelvo-update-helper: the package is not newer than the installed bundle"}},
        {"killed", "kill -KILL $$", {"signal 9"}},
        {"no pkexec", "", {"couldn't start pkexec"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(scratch.path());
        fs::create_directories(scratch.path());
        // An empty ending selects a path where no file exists, so the start itself fails.
        shell.config.pkexec = c.ending.empty() ? scratch.path() / "missing-pkexec" : fake_pkexec(scratch.path(), c.ending);
        refuse_swap(EACCES);
        drevon_connector_core::log::CaptureSink log;
        const auto state = install_once();
        EXPECT_EQ(shell.restarts, 0);
        EXPECT_EQ(installed_program(), "old program");
        EXPECT_EQ(state["status"], "available");
        EXPECT_EQ(state["error"], INSTALL_FAILED_TEXT);
        EXPECT_FALSE(state["latestVersion"].is_null());
        std::string failure_line;
        // The fragments are looked for in one log line, the last failure, so the exit status and
        // what was printed to standard error have to appear together there.
        for (const auto& message : log.messages("drevon_connector_lib::updates"))
            if (message.starts_with("[update] installation failed: ")) failure_line = message;
        for (const auto& fragment : c.logged)
            EXPECT_NE(failure_line.find(fragment), std::string::npos) << failure_line;
        expect_nothing_left();
    }
}

// The program quits while the administrator prompt is up: pkexec is ended and
// the package handed to the helper does not stay behind in the temporary folder.
TEST_F(RetryFixture, quitting_at_the_administrator_prompt_ends_pkexec_and_removes_the_package) {
    // The shell writes its process id and then becomes sleep through exec, so the recorded id is
    // that of the sleeping process. With a child process instead, ending the shell could leave the
    // sleep behind unnoticed. The long sleep plays a prompt nobody answers.
    shell.config.pkexec = fake_pkexec(scratch.path(), "echo $$ > \"$out/pid\"\nexec sleep 600");
    refuse_swap(EACCES);
    UpdateStore store(shell, "0.1.2289");
    offer("0.1.2290", "0.1.2290");
    runtime::block_on(store.check(false));

    boost::asio::io_context io;
    auto installing = runtime::spawn(io.get_executor(), store.install_command());
    // Another thread drives the install while this one watches the disk. Until the join, this
    // thread reads files and aborts the task but does not touch the store or the shell.
    std::thread loop([&] { runtime::block_on(io, installing.join()); });
    // The redirection creates the file before the id is written, so the wait is for content and
    // not for existence.
    const bool prompting = drevon_connector_core::testing::wait_until([&] {
        return !read_text(scratch.path() / "pid").empty();
    });
    installing.abort();  // what the shell does to its tasks when the program quits
    // Abort and join come before the ASSERT, which returns from the test when it fails: destroying
    // a thread that is still joinable would terminate the whole program.
    loop.join();
    ASSERT_TRUE(prompting) << "the stand-in pkexec never started";

    const int pid = std::stoi(read_text(scratch.path() / "pid"));
    // Polled, because the clean-up may finish a little after the task has ended.
    EXPECT_TRUE(drevon_connector_core::testing::wait_until([&] { return fs::is_empty(temporary.path()); }))
        << "the package handed to the helper is removed";
    // Signal 0 is not delivered; the call only tells whether the process exists. An ended process
    // that has not been waited for still exists, so this also needs pkexec to be reaped.
    EXPECT_TRUE(drevon_connector_core::testing::wait_until([&] { return ::kill(pid, 0) != 0; })) << "pkexec is ended";
    EXPECT_EQ(installed_program(), "old program");
    EXPECT_EQ(shell.restarts, 0);
}

// The install run by a user who may not write the folder holding the bundle (as
// after the installer put it in place as root): the kernel refuses, and the
// install is asked of pkexec with the exact command. The outer case (root) sets
// the scene and runs the inner one as nobody; the inner one is skipped otherwise.
TEST_F(RetryFixture, unprivileged_inner_run) {
    const char* bundle = std::getenv("ZELVO_TEST_ROOT_OWNED_BUNDLE");
    const char* out = std::getenv("ZELVO_TEST_RETRY_RECORD");
    if (!bundle || !out) GTEST_SKIP() << "run by a_user_who_may_not_write_applications_is_asked_for_administrator_rights";
    // Replaces the bundle that SetUp made in this process's own folder with the one that belongs
    // to root. refuse_swap() is not called here: the refusal has to come from the kernel.
    shell.config.bundle = bundle;
    shell.config.pkexec = fake_pkexec(out, "exit 0");
    const auto state = install_once();
    EXPECT_EQ(shell.restarts, 1) << state.dump();
    const auto argv = lines_of(fs::path(out) / "argv");
    ASSERT_EQ(argv.size(), 6u);
    EXPECT_EQ(argv[0], shell.config.pkexec.string());
    EXPECT_EQ(argv[1], (fs::path(bundle) / "Contents/MacOS/zelvo-update-helper").string());
    EXPECT_EQ(argv[2], "--package");
    EXPECT_EQ(argv[4], "--signature");
    // The signing key belongs to this inner process, so the signature can be checked here and not
    // by the outer test.
    EXPECT_EQ(argv[5], key.sign(package, "version:0.1.2290", true));
    EXPECT_EQ(read_text(fs::path(out) / "handed-package"), package);
    EXPECT_TRUE(fs::is_empty(temporary.path()));
}

TEST(RetryAsAnotherUser, a_user_who_may_not_write_applications_is_asked_for_administrator_rights) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv is not installed";
    TempDir applications;  // root's, 0755
    // The other user must be able to enter and read this folder but not write to it; that is what
    // makes the swap fail.
    fs::permissions(applications.path(), fs::perms(0755));
    const auto bundle = install_old_bundle(applications.path(), "old program");
    write_text(bundle / "Contents/MacOS/zelvo-update-helper", "the installed bundle's root helper");
    write_text(bundle / "Contents/version.txt", "0.1.2289\n");
    // Set explicitly so that the result does not depend on the umask of whoever runs the tests.
    // The program loses its execute bit, which does no harm because nothing starts it.
    for (const auto& entry : fs::recursive_directory_iterator(applications.path()))
        fs::permissions(entry.path(), fs::perms(entry.is_directory() ? 0755 : 0644));
    TempDir record;
    fs::permissions(record.path(), fs::perms(0777));
    const auto before = read_text(bundle / "Contents/MacOS/drevon-connector");

    std::error_code error;
    // The test program runs itself again, so its own path is needed. The link under /proc gives it
    // however the program was started.
    const auto self = fs::read_symlink("/proc/self/exe", error);
    ASSERT_FALSE(error);
    // The two variables switch the inner test on and name its bundle and record folder. The filter
    // picks that one test. The log file is opened by the outer shell, before setpriv gives up
    // root's rights.
    const auto command = "ZELVO_TEST_ROOT_OWNED_BUNDLE='" + bundle.string() + "' ZELVO_TEST_RETRY_RECORD='" +
                         record.path().string() + "' HOME=/tmp setpriv --reuid=nobody --regid=nogroup --clear-groups '" +
                         self.string() + "' --gtest_filter=RetryFixture.unprivileged_inner_run >'" +
                         (record.path() / "inner.log").string() + "' 2>&1";
    const int status = std::system(command.c_str());
    const auto log = read_text(record.path() / "inner.log");
    EXPECT_EQ(status, 0) << log;
    // A skipped test also ends with status 0, so the status alone could hide that nothing ran. The
    // line counting one passed test shows that it did.
    EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(record.path() / "argv")) << "pkexec was asked";
    EXPECT_EQ(read_text(bundle / "Contents/MacOS/drevon-connector"), before);
    for (const auto& child : fs::directory_iterator(applications.path()))
        EXPECT_EQ(child.path().filename(), BUNDLE) << "nothing is left beside the bundle";
}
