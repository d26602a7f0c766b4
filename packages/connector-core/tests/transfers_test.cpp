#include "transfers.hpp"

#include <sys/stat.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "runtime/block_on.hpp"
#include "support/temp_dir.hpp"

using namespace drevon_connector_core;
using namespace drevon_connector_core::transfers;
using namespace drevon_connector_core::testing;
using namespace std::chrono_literals;
using runtime::block_on;
namespace fs = std::filesystem;

namespace {

const std::string ID = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Sets an entry's modification time (without following a link).
void set_mtime(const fs::path& path, std::chrono::system_clock::time_point when) {
    auto since = when.time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    timespec times[2];
    times[0].tv_sec = secs.count();
    times[0].tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

}  // namespace

TEST(TransferHelpers, sanitize_upload_name_cleans_separators_dots_controls_and_blanks) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"a/b.txt", "a_b.txt"},
        {"../x", "__x"},
        {"a..b", "a_b"},
        {"...", "_."},
        {"   ", "file"},
        {"", "file"},
        {".", "file"},
        {" . ", "file"},
        {"  report.step  ", "report.step"},
        {"c:\\dir\\part.stl", "c:_dir_part.stl"},
        {"<a>", "_a_"},
        {std::string("a\x01" "b\x7f" "c\n\0", 7), "a_b_c__"},
        {"\u00a0name\u3000", "name"},
        {"mod\u00e8le.3dm", "mod\u00e8le.3dm"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_upload_name(c.input), c.expected) << '"' << c.input << '"';
}

TEST(TransferHelpers, validate_transfer_url_checks_scheme_then_host) {
    struct Case {
        std::string url;
        std::optional<std::string> allowed;
        std::optional<std::string> error;  // none: passes
    };
    const std::vector<Case> cases{
        {"not a url", std::nullopt, "invalid transfer URL"},
        {"", "files.example.com", "invalid transfer URL"},
        {"http://files.example.com/a", std::nullopt, "transfer URL must use https"},
        {"HTTP://files.example.com/a", "files.example.com", "transfer URL must use https"},
        {"ftp://files.example.com/a", std::nullopt, "transfer URL must use https"},
        {"https://other.example.com/a?sig=1", "files.example.com", "transfer URL host is not the files-proxy"},
        {"https://files.example.com.evil.net/a", "files.example.com", "transfer URL host is not the files-proxy"},
        {"https://FILES.Example.com/a", "files.example.com", std::nullopt},
        {"https://files.example.com:8443/a", "files.example.com", std::nullopt},
        {"https://anything.example.net/a", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto result = validate_transfer_url(c.url, c.allowed);
        if (c.error) {
            ASSERT_FALSE(result) << c.url;
            EXPECT_EQ(result.error(), *c.error) << c.url;
        } else {
            EXPECT_TRUE(result) << c.url << ": " << result.error();
        }
    }
}

TEST(TransferHelpers, transfer_ids_must_be_five_hexadecimal_groups) {
    for (std::string id : {"0a1b2c3d-4e5f-6789-abcd-ef0123456789", "0A1B2C3D-4E5F-6789-ABCD-EF0123456789",
                           "0a1B2c3D-4e5F-6789-AbCd-eF0123456789"})
        EXPECT_TRUE(is_valid_transfer_id(id)) << id;
    for (std::string id : {"0a1b2c3d4e5f6789abcdef0123456789", "{0a1b2c3d-4e5f-6789-abcd-ef0123456789}",
                           "0a1b2c3d-4e5f-6789-abcd-ef0123456789 ", "0a1b2c3d-4e5f-6789-abcd-ef0123456789-0000",
                           "0a1b2c3d-4e5f-6789-abcd-ef012345678g", "0a1b2c3d-4e5f-6789-abcd", "..", "",
                           "0a1b2c3d-4e5f-6789-abcd-ef012345678/", "0a1b2c3d--4e5f-6789-abcd-ef0123456789"})
        EXPECT_FALSE(is_valid_transfer_id(id)) << id;
}

TEST(TransferHelpers, hex_lower_writes_two_lower_case_digits_per_byte) {
    const std::array<unsigned char, 4> bytes{0x00, 0x0f, 0xab, 0xff};
    EXPECT_EQ(hex_lower(bytes), "000fabff");
    HashState empty;
    EXPECT_EQ(empty.hex_digest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    HashState abc;
    abc.update("ab");
    abc.update("c");
    EXPECT_EQ(abc.hex_digest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(TransferHelpers, gc_stale_removes_entries_older_than_a_day_and_keeps_the_rest) {
    TempDir dir;
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    TransferConfig config;
    config.clock = [now] { return now; };

    fs::create_directories(dir / "old" / "inner");
    write_file(dir / "old" / "inner" / "f.bin", "x");
    write_file(dir / "exactly_a_day", "x");
    fs::create_directories(dir / "fresh");
    write_file(dir / "future", "x");
    fs::create_symlink(dir / "fresh", dir / "old_link");
    set_mtime(dir / "old", now - 86'401s);
    set_mtime(dir / "exactly_a_day", now - 86'400s);
    set_mtime(dir / "fresh", now - 10s);
    set_mtime(dir / "future", now + 1'000'000s);
    set_mtime(dir / "old_link", now - 90'000s);

    gc_stale(dir.path(), config);
    EXPECT_FALSE(fs::exists(dir / "old"));
    EXPECT_TRUE(fs::exists(dir / "exactly_a_day"));
    EXPECT_TRUE(fs::exists(dir / "fresh"));
    EXPECT_TRUE(fs::exists(dir / "future"));
    // The old link goes, not what it points to.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / "old_link")));

    gc_stale(dir / "missing", config);  // nothing to do, no failure
}

TEST(TransferManager, create_cleans_and_makes_inbox_and_outbox) {
    TempDir dir;
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    fs::create_directories(dir / "transfers" / "inbox" / "stale");
    fs::create_directories(dir / "transfers" / "outbox" / "recent");
    set_mtime(dir / "transfers" / "inbox" / "stale", now - 100'000s);
    set_mtime(dir / "transfers" / "outbox" / "recent", now - 100s);
    TransferConfig config;
    config.clock = [now] { return now; };
    auto manager = TransferManager::create(dir / "transfers", config);
    EXPECT_EQ(manager->inbox(), dir / "transfers" / "inbox");
    EXPECT_EQ(manager->outbox(), dir / "transfers" / "outbox");
    EXPECT_FALSE(fs::exists(dir / "transfers" / "inbox" / "stale"));
    EXPECT_TRUE(fs::exists(dir / "transfers" / "outbox" / "recent"));

    // A file where the base folder should be: no folders, no failure.
    write_file(dir / "blocked", "x");
    auto blocked = TransferManager::create(dir / "blocked");
    EXPECT_FALSE(fs::exists(blocked->inbox()));
    auto staged = blocked->prepare_upload("a.txt");
    ASSERT_FALSE(staged);
    EXPECT_TRUE(staged.error().starts_with("create staging dir: ")) << staged.error();
}

TEST(TransferManager, prepare_upload_reserves_a_fresh_staging_folder_per_call) {
    TempDir dir;
    TransferConfig config;
    config.clock = [] { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(0x1234abcd)); };
    auto manager = TransferManager::create(dir / "transfers", config);
    auto first = manager->prepare_upload("../model/part.step");
    auto second = manager->prepare_upload("../model/part.step");
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(first->parent_path(), manager->outbox() / "1234abcd-0");
    EXPECT_EQ(second->parent_path(), manager->outbox() / "1234abcd-1");
    EXPECT_EQ(first->filename(), "__model_part.step");
    EXPECT_TRUE(fs::is_directory(first->parent_path()));
    EXPECT_FALSE(fs::exists(*first));

    // Before the epoch the time counts as 0.
    TransferConfig early;
    early.clock = [] { return std::chrono::system_clock::time_point(-5s); };
    auto before_epoch = TransferManager::create(dir / "early", early)->prepare_upload("");
    ASSERT_TRUE(before_epoch);
    EXPECT_EQ(before_epoch->parent_path().filename(), "0-0");
    EXPECT_EQ(before_epoch->filename(), "file");
}

TEST(TransferManager, allowed_files_host_is_the_lower_case_host_or_none) {
    TempDir dir;
    auto manager = TransferManager::create(dir.path());
    struct Case {
        std::optional<std::string> url;
        std::optional<std::string> host;
    };
    const std::vector<Case> cases{
        {"https://Files.Example.COM:8443/proxy/path?x=1", "files.example.com"},
        {"https://127.0.0.1:9000/", "127.0.0.1"},
        {"not a url", std::nullopt},
        {"mailto:someone", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        manager->set_allowed_files_host("https://previous.example.com");
        manager->set_allowed_files_host(c.url);
        EXPECT_EQ(manager->allowed_files_host(), c.host) << c.url.value_or("(none)");
    }
}

TEST(TransferManager, refuses_malformed_ids_and_knows_nothing_of_unstarted_ones) {
    TempDir dir;
    auto manager = TransferManager::create(dir.path());
    boost::asio::io_context io;
    for (std::string id : {"../../etc", "..", "0a1b2c3d-4e5f-6789-abcd-ef012345678/"}) {
        DownloadArgs download{id, "https://files.example.com/a", "a", "", 1};
        auto started = manager->start_download(io.get_executor(), download);
        ASSERT_FALSE(started) << id;
        EXPECT_EQ(started.error(), "invalid transferId");
        UploadArgs upload{id, (manager->outbox() / "x").string(), "https://files.example.com/a", 1};
        EXPECT_FALSE(manager->start_upload(io.get_executor(), upload)) << id;
        EXPECT_FALSE(block_on(io, manager->wait(id, 0s))) << id;
    }
    EXPECT_EQ(io.poll(), 0u);  // nothing was started
    EXPECT_FALSE(block_on(io, manager->wait(ID, 10s)));
    EXPECT_FALSE(fs::exists(dir / "inbox" / ".."/ "etc"));
}
