/*
 * Builds release packages and signatures in memory, so a test can hand an installer any package it
 * likes, signed with a key made on the spot. A list of TarEntry values describes the package,
 * make_targz packs it in the order given, and SodiumKey signs the bytes. The hostile packages
 * extend the good bundle by a few entries or replace it, so each differs from an acceptable
 * release in a known way. The file helpers report no errors: a failed read simply gives empty
 * text.
 */
#pragma once
// Release packages for the updater's tests and the root helper's: a tar.gz
// builder, the bundle a release holds, hostile packages that every installer
// of ours must refuse, and a minisign key made with libsodium.
#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace drevon_connector_lib::updates::testing {
namespace fs = std::filesystem;

// A missing or unreadable file gives an empty string, so comparing with the expected text fails
// instead of throwing.
inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_text(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string base64(std::string_view bytes) {
    // The length macro counts the terminating NUL, so 3 bytes ask for 5 characters, of which 4 are
    // kept.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// ---------------------------------------------------------------- tar.gz fixtures

struct TarEntry {
    // The kind decides how data is used: content for a file, target for either sort of link, and
    // nothing for the others.
    enum class Kind { file, folder, symlink, hardlink, fifo, device } kind;
    std::string path;
    std::string data;  // file content, or a link's target
    unsigned mode = 0644;
};

inline std::string make_targz(const std::vector<TarEntry>& entries, int format = ARCHIVE_FORMAT_TAR_PAX_RESTRICTED) {
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format(writer, format);
    // The packed result must fit in these 4 MiB, as the return codes of libarchive are not looked
    // at. Half a gigabyte of zeros still fits, since gzip shrinks it about a thousandfold.
    std::string out(1 << 22, '\0');
    size_t used = 0;
    archive_write_open_memory(writer, out.data(), out.size(), &used);
    // Entries keep their order and repeated paths stay in, which the hostile package that
    // redefines a link depends on.
    for (const auto& item : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.path.c_str());
        archive_entry_set_perm(entry, item.mode);
        switch (item.kind) {
        case TarEntry::Kind::file:
            archive_entry_set_filetype(entry, AE_IFREG);
            // A tar header comes before the content and states its length, so the size must be set
            // before the header is written.
            archive_entry_set_size(entry, static_cast<la_int64_t>(item.data.size()));
            break;
        case TarEntry::Kind::folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
        case TarEntry::Kind::symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, item.data.c_str());
            break;
        case TarEntry::Kind::hardlink:
            // A hard link is a regular-file entry with a link target; it carries no content of its
            // own.
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, item.data.c_str());
            break;
        case TarEntry::Kind::fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
        case TarEntry::Kind::device:
            archive_entry_set_filetype(entry, AE_IFCHR);
            archive_entry_set_rdev(entry, makedev(1, 3));
            break;
        }
        archive_write_header(writer, entry);
        if (item.kind == TarEntry::Kind::file) archive_write_data(writer, item.data.data(), item.data.size());
        archive_entry_free(entry);
    }
    // Closing flushes the last of the gzip stream, so used is final only after this and the buffer
    // can be cut to it.
    archive_write_close(writer);
    archive_write_free(writer);
    out.resize(used);
    return out;
}

// Defined ahead of the strings built from it, because their initialisers read it at start-up.
inline const std::string BUNDLE = "Zelvo Connector.app";

inline std::vector<TarEntry> good_bundle(std::string_view program_text) {
    return {
        {TarEntry::Kind::folder, BUNDLE, "", 0755},
        {TarEntry::Kind::folder, BUNDLE + "/Contents", "", 0755},
        {TarEntry::Kind::folder, BUNDLE + "/Contents/MacOS", "", 0755},
        {TarEntry::Kind::file, BUNDLE + "/Contents/MacOS/drevon-connector", std::string(program_text), 04755},
        {TarEntry::Kind::folder, BUNDLE + "/Contents/Resources", "", 0755},
        {TarEntry::Kind::symlink, BUNDLE + "/Contents/Resources/current", "../MacOS/drevon-connector"},
    };
}

// An installed bundle whose program holds `text`.
inline fs::path install_old_bundle(const fs::path& prefix, std::string_view text) {
    const auto bundle = prefix / BUNDLE;
    fs::create_directories(bundle / "Contents" / "MacOS");
    write_text(bundle / "Contents" / "MacOS" / "drevon-connector", text);
    return bundle;
}

inline const std::string MACOS = BUNDLE + "/Contents/MacOS";
inline const std::string PROGRAM = MACOS + "/drevon-connector";

// Takes the list by value, so the caller's bundle stays as it was and can be extended again for
// the next package.
inline std::vector<TarEntry> with(std::vector<TarEntry> entries, std::initializer_list<TarEntry> more) {
    entries.insert(entries.end(), more);
    return entries;
}

// Packages that put something outside the bundle, a special file, or a link
// leading out on disk; each must be refused with nothing of it left.
struct HostilePackage {
    // The root helper's test picks the expected refusal by comparing this with "two bundles" and
    // "no program", so renaming those two changes what it expects.
    const char* name;
    std::vector<TarEntry> entries;
};
inline std::vector<HostilePackage> hostile_packages() {
    using Kind = TarEntry::Kind;
    // Complete and acceptable by itself, so a package that extends it can be refused only for the
    // entries added.
    const auto bundle = good_bundle("new program");
    // Link targets count from the link's own folder: from Contents, ".." is the bundle and "../.."
    // its parent. In the package with the later entry, "a/../.." first means MacOS, Contents,
    // bundle and stays inside; once "a" becomes ".", the same text means Contents, bundle, parent
    // and leads out.
    return {
        {"dot-dot", with(bundle, {{Kind::file, "../x", "evil"}})},
        {"dot-dot inside", with(bundle, {{Kind::file, BUNDLE + "/../../x", "evil"}})},
        {"absolute", with(bundle, {{Kind::file, "/etc/x", "evil"}})},
        {"fifo", with(bundle, {{Kind::fifo, BUNDLE + "/Contents/pipe", ""}})},
        {"device", with(bundle, {{Kind::device, BUNDLE + "/Contents/null", ""}})},
        {"escaping link", with(bundle, {{Kind::symlink, BUNDLE + "/Contents/escape", "../../../etc"}})},
        {"absolute link", with(bundle, {{Kind::symlink, BUNDLE + "/Contents/root", "/"}})},
        {"link to the bundle's parent", with(bundle, {{Kind::symlink, BUNDLE + "/Contents/apps", "../.."}})},
        {"link made to leave by a later entry",
         with(bundle, {{Kind::symlink, BUNDLE + "/Contents/a", "MacOS"},
                       {Kind::symlink, BUNDLE + "/Contents/up", "a/../.."},
                       {Kind::symlink, BUNDLE + "/Contents/a", "."}})},
        {"link in place of the bundle", {{Kind::symlink, BUNDLE, "."}}},
        {"hard link out of the package", with(bundle, {{Kind::hardlink, BUNDLE + "/Contents/passwd", "../../etc/passwd"}})},
        {"hard link to a system file", with(bundle, {{Kind::hardlink, BUNDLE + "/Contents/passwd", "etc/passwd"}})},
        {"entry beneath a link",
         with(bundle, {{Kind::symlink, BUNDLE + "/Contents/via", "MacOS"},
                       {Kind::file, BUNDLE + "/Contents/via/planted", "evil"}})},
        {"two bundles", with(bundle, {{Kind::folder, "Second.app", "", 0755}})},
        {"no program", {{Kind::folder, BUNDLE, "", 0755}, {Kind::folder, BUNDLE + "/Contents", "", 0755}}},
        {"program is a link",
         {{Kind::folder, BUNDLE, "", 0755},
          {Kind::folder, BUNDLE + "/Contents", "", 0755},
          {Kind::folder, MACOS, "", 0755},
          {Kind::symlink, PROGRAM, "/bin/sh"}}},
    };
}

// A key pair made with libsodium, writing the files the way the tool does.
struct SodiumKey {
    // Each object draws its own pair and key id, so two objects stand for two different signers.
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    unsigned char key_id[8];

    SodiumKey() {
        // Must run before any other libsodium call; only a negative answer is a failure, as 1
        // means it was already initialised.
        if (sodium_init() < 0) throw std::runtime_error("sodium_init");
        crypto_sign_keypair(public_key, secret_key);
        randombytes_buf(key_id, sizeof key_id);
    }
    std::string public_file_base64() const {
        // The key line decodes to 42 bytes: 2 of algorithm, 8 of key id and 32 of key. The whole
        // file is then encoded once more, which lets it travel as one argument.
        std::string raw = "Ed";
        raw.append(reinterpret_cast<const char*>(key_id), 8);
        raw.append(reinterpret_cast<const char*>(public_key), 32);
        return base64("untrusted comment: test key\n" + base64(raw) + "\n");
    }
    std::string sign(std::string_view bytes, std::string_view trusted_comment, bool prehash) const {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        const unsigned char* message = reinterpret_cast<const unsigned char*>(bytes.data());
        std::size_t length = bytes.size();
        // With prehash the signature covers the 64-byte BLAKE2b hash instead of the content, and
        // the tag "ED" in place of "Ed" tells the verifier so.
        if (prehash) {
            crypto_generichash(hash, sizeof hash, message, length, nullptr, 0);
            message = hash;
            length = sizeof hash;
        }
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr, message, length, secret_key);
        std::string line = prehash ? "ED" : "Ed";
        line.append(reinterpret_cast<const char*>(key_id), 8);
        line.append(reinterpret_cast<const char*>(signature), 64);
        // The second signature covers the first one followed by the comment, so a comment cannot
        // be exchanged or moved to another signature without failing verification.
        std::string global_input(reinterpret_cast<const char*>(signature), 64);
        global_input += trusted_comment;
        unsigned char global[crypto_sign_BYTES];
        crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                             global_input.size(), secret_key);
        const std::string file = "untrusted comment: signature\n" + base64(line) + "\ntrusted comment: " +
                                 std::string(trusted_comment) + "\n" +
                                 base64(std::string_view(reinterpret_cast<const char*>(global), 64)) + "\n";
        return base64(file);
    }
};

}  // namespace drevon_connector_lib::updates::testing
