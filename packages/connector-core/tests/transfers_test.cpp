/*
 * Tests the transfer helpers on their own, then TransferManager's folders and id checks, then
 * whole downloads and uploads against a fake files proxy. The transfer tests share one pattern:
 * script the proxy's reply, start a transfer on the harness's io_context, run that context until
 * the transfer ends, then compare the snapshot, the folders, the log and what the proxy received.
 * Tables of cases carry the expected error text, where no error means the transfer must complete.
 * Clocks, stall limits and a hook before the upload opens its file are set through TransferConfig,
 * so old entries, silence and swapped files can be arranged without luck.
 */
#include "transfers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/block_on.hpp"
#include "runtime/timeout.hpp"
#include "support/fake_files_proxy.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"
#include "util/web_url.hpp"
#include "support/wait_until.hpp"

using namespace drevon_connector_core;
using namespace drevon_connector_core::transfers;
using namespace drevon_connector_core::testing;
using namespace std::chrono_literals;
using runtime::block_on;
namespace fs = std::filesystem;

namespace {

// A well-formed id that no test starts a transfer with.
const std::string ID = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";

// Replaces an existing file, and needs the folder above it to exist.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Sets an entry's modification time (without following a link).
void set_mtime(const fs::path& path, std::chrono::system_clock::time_point when) {
    auto since = when.time_since_epoch();
    // The whole seconds are cut off first and the rest becomes the nanoseconds. This fits times
    // after the epoch, as used here; an earlier one could give negative nanoseconds, which
    // utimensat refuses.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    timespec times[2];
    times[0].tv_sec = secs.count();
    times[0].tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
    times[1] = times[0];
    // A failed ASSERT leaves just this helper; the calling test is marked as failed but goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

}  // namespace

// A name from outside becomes a single path component. Separators, angle brackets and control
// characters each turn into an underscore, a pair of dots turns into one underscore, and blanks at
// the ends go. When nothing but a dot or blanks remains, the name is "file".
TEST(TransferHelpers, sanitize_upload_name_cleans_separators_dots_controls_and_blanks) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // In "..." the first two dots become "_" and the third stays, hence "_.". The
    // control-character row is split into several literals because "b" and "c" are hexadecimal
    // digits that the escapes before them would take in. Its explicit length of 7 keeps the final
    // NUL, which would otherwise end the string.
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

// Two spellings of one host must compare as equal, so parsing brings letters, percent-encoded
// bytes and full-width forms to the same ASCII text before validate_transfer_url() compares it.
TEST(TransferHelpers, hosts_outside_ascii_are_compared_in_their_ascii_form) {
    const std::pair<std::string, std::optional<std::string>> hosts[] = {
        {"https://B\u00fccher.example/x", "xn--bcher-kva.example"},
        {"https://B%C3%BCcher.example/x", "xn--bcher-kva.example"},
        {"https://\uff22\uff35\uff23\uff28\uff25\uff32\u3002example/x", "bucher.example"},  // full-width letters and dot
        {"https://FILES.example/x", "files.example"},
        {"https://a\u200db.example/x", std::nullopt},  // a joiner with nothing to join
    };
    for (const auto& [url, host] : hosts) {
        auto parsed = util::parse_web_url(url);
        if (!host) {
            // The streamed text is evaluated just when the check fails, so parsed->host is read
            // only if there is a value.
            EXPECT_FALSE(parsed) << url << " -> " << parsed->host;
            continue;
        }
        ASSERT_TRUE(parsed) << url;
        EXPECT_EQ(parsed->host, *host) << url;
    }
    EXPECT_TRUE(validate_transfer_url("https://B\u00fccher.example/a", "xn--bcher-kva.example"));
    // Dropping the accent names another host, not another spelling of the same one.
    EXPECT_FALSE(validate_transfer_url("https://B\u00fccher.example/a", "bucher.example"));
}

TEST(TransferHelpers, validate_transfer_url_checks_scheme_then_host) {
    struct Case {
        std::string url;
        std::optional<std::string> allowed;
        std::optional<std::string> error;  // none: passes
    };
    // The port plays no part in the comparison, so 8443 passes. The host must match as a whole: a
    // longer name that merely begins with the allowed one is refused. With no allowed host, an
    // https URL to an unrelated host passes.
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
            // As with other streamed messages, result.error() is read only when the check has
            // failed, that is, when there is an error to read.
            EXPECT_TRUE(result) << c.url << ": " << result.error();
        }
    }
}

// The id becomes a folder name in the inbox, so its shape is also what keeps a transfer inside
// that folder. Both letter cases and a mix of them are accepted.
TEST(TransferHelpers, transfer_ids_must_be_five_hexadecimal_groups) {
    for (std::string id : {"0a1b2c3d-4e5f-6789-abcd-ef0123456789", "0A1B2C3D-4E5F-6789-ABCD-EF0123456789",
                           "0a1B2c3D-4e5F-6789-AbCd-eF0123456789"})
        EXPECT_TRUE(is_valid_transfer_id(id)) << id;
    // Most rows are near misses: no dashes, braces, a trailing blank, a group too many or too few,
    // a doubled dash. The rows ending in "g" and "/" have the right length and dashes, so a check
    // of length and layout alone would let them through.
    for (std::string id : {"0a1b2c3d4e5f6789abcdef0123456789", "{0a1b2c3d-4e5f-6789-abcd-ef0123456789}",
                           "0a1b2c3d-4e5f-6789-abcd-ef0123456789 ", "0a1b2c3d-4e5f-6789-abcd-ef0123456789-0000",
                           "0a1b2c3d-4e5f-6789-abcd-ef012345678g", "0a1b2c3d-4e5f-6789-abcd", "..", "",
                           "0a1b2c3d-4e5f-6789-abcd-ef012345678/", "0a1b2c3d--4e5f-6789-abcd-ef0123456789"})
        EXPECT_FALSE(is_valid_transfer_id(id)) << id;
}

TEST(TransferHelpers, hex_lower_writes_two_lower_case_digits_per_byte) {
    const std::array<unsigned char, 4> bytes{0x00, 0x0f, 0xab, 0xff};
    // 0x00 and 0x0f need their leading zero; without it the text would be shorter than two digits
    // per byte and no longer comparable with another digest.
    EXPECT_EQ(hex_lower(bytes), "000fabff");
    // These are the well-known SHA-256 values for empty input and for "abc". Feeding "ab" and then
    // "c" shows that the digest does not depend on how the input is cut into pieces.
    HashState empty;
    EXPECT_EQ(empty.hex_digest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    HashState abc;
    abc.update("ab");
    abc.update("c");
    EXPECT_EQ(abc.hex_digest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Age is measured against the configured clock, which stands still here, so the limit can be
// tested to the second.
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
    // The times are set after the folders are filled, because creating an entry inside a folder
    // updates that folder's own modification time. The limit is exclusive: 86,401 seconds is too
    // old, while 86,400, exactly a day, stays. A time in the future stays as well. The link gets
    // its own old time while its target remains fresh, so the two can be told apart.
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

// Creating a manager also clears out leftovers of earlier runs, in both folders.
TEST(TransferManager, create_cleans_and_makes_inbox_and_outbox) {
    TempDir dir;
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    fs::create_directories(dir / "transfers" / "inbox" / "stale");
    fs::create_directories(dir / "transfers" / "outbox" / "recent");
    // 100,000 seconds is more than a day and 100 seconds far less, so one entry must go and the
    // other stay.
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
    // create() can't make folders below a plain file, yet it still answers a manager. The trouble
    // comes up at the first call that needs a folder, as an error value.
    auto blocked = TransferManager::create(dir / "blocked");
    EXPECT_FALSE(fs::exists(blocked->inbox()));
    auto staged = blocked->prepare_upload("a.txt");
    ASSERT_FALSE(staged);
    EXPECT_TRUE(staged.error().starts_with("create staging dir: ")) << staged.error();
}

// The staging folder's name joins the clock's nanoseconds in hexadecimal with a counter, so two
// uploads of the same name get different folders.
TEST(TransferManager, prepare_upload_reserves_a_fresh_staging_folder_per_call) {
    TempDir dir;
    TransferConfig config;
    // With the clock standing still, just the counter can keep the names apart: 0x1234abcd gives
    // "1234abcd-0" and then "1234abcd-1".
    config.clock = [] { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(0x1234abcd)); };
    auto manager = TransferManager::create(dir / "transfers", config);
    auto first = manager->prepare_upload("../model/part.step");
    auto second = manager->prepare_upload("../model/part.step");
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(first->parent_path(), manager->outbox() / "1234abcd-0");
    EXPECT_EQ(second->parent_path(), manager->outbox() / "1234abcd-1");
    // The ".." and the two slashes each become an underscore, so "../model/part.step" turns into
    // "__model_part.step" and stays inside its folder.
    EXPECT_EQ(first->filename(), "__model_part.step");
    EXPECT_TRUE(fs::is_directory(first->parent_path()));
    // The call makes the folder but not the file; writing it is left to the caller.
    EXPECT_FALSE(fs::exists(*first));

    // Before the epoch the time counts as 0.
    TransferConfig early;
    // Five seconds before the epoch would be negative, which has no place in the name, so it is
    // written as 0. The counter starts again at 0 for the new manager, giving "0-0".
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
        // A host is set first, so that a case expecting none proves the second call cleared the
        // old value instead of leaving it in place.
        manager->set_allowed_files_host("https://previous.example.com");
        manager->set_allowed_files_host(c.url);
        EXPECT_EQ(manager->allowed_files_host(), c.host) << c.url.value_or("(none)");
    }
}

// An id that is not well formed is refused before it can take part in a path. Starting gives an
// error, while waiting answers nothing, just as for an id that is merely unknown.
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
    // A well-formed id is not enough: without a started transfer there is no snapshot to answer.
    EXPECT_FALSE(block_on(io, manager->wait(ID, 10s)));
    EXPECT_FALSE(fs::exists(dir / "inbox" / ".."/ "etc"));
}

// ---------------------------------------------------------------------------
// Transfers through the files proxy

namespace {

// The number fills the last group as 12 hexadecimal digits, so the id passes the format check: 1
// gives "...-abcd-000000000001".
std::string id_number(int n) { return fmt::format("0a1b2c3d-4e5f-6789-abcd-{:012x}", n); }

// A manager over a test folder whose client trusts the proxy's authority.
struct Harness {
    // The order matters: the proxy is given the folder's path, so the folder is built first, and
    // it is removed last, after the proxy and the io_context are gone.
    TempDir dir;
    FakeFilesProxy proxy{dir.path()};
    boost::asio::io_context io;

    // The defaults suit a transfer that should simply work. Tests of silence pass a short stall
    // limit, and the test of forgotten ids a short keep time.
    TransferConfig config(runtime::Duration stall = 10s, runtime::Duration keep = 600s) const {
        TransferConfig config;
        config.extra_ca_file = proxy.ca_file();
        config.stall_limit = stall;
        config.keep_time = keep;
        return config;
    }
    std::shared_ptr<TransferManager> manager(std::string_view name, TransferConfig config) {
        return TransferManager::create(dir / name, std::move(config));
    }
    TransferSnapshot download(TransferManager& manager, DownloadArgs args) {
        // The id is copied before `args` is moved into the call, since it is needed again to wait
        // for the result.
        const std::string id = args.transfer_id;
        EXPECT_TRUE(manager.start_download(io.get_executor(), std::move(args)));
        // Work posted to `io` advances only while block_on runs it, so this call both drives the
        // transfer and waits for its end, for at most 20 seconds.
        auto snapshot = block_on(io, manager.wait(id, 20s));
        EXPECT_TRUE(snapshot);
        // When there is no snapshot the test has already failed; the default one lets the later
        // checks run instead of reading an empty optional.
        return snapshot.value_or(TransferSnapshot{});
    }
    TransferSnapshot upload(TransferManager& manager, UploadArgs args) {
        const std::string id = args.transfer_id;
        EXPECT_TRUE(manager.start_upload(io.get_executor(), std::move(args)));
        auto snapshot = block_on(io, manager.wait(id, 20s));
        EXPECT_TRUE(snapshot);
        return snapshot.value_or(TransferSnapshot{});
    }
};

std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // A directory iterator gives names in no fixed order, so they are sorted to compare with a
    // list.
    std::ranges::sort(names);
    return names;
}

}  // namespace

// Each case runs one download with its own manager and folder. On success the folder holds exactly
// the finished file, and on failure the transfer's whole folder is gone. The number of requests
// shows whether a refusal came before or after the network was used.
TEST(TransferDownload, checks_size_and_digest_and_leaves_nothing_behind_on_failure) {
    Harness h;
    const std::string body = pattern_bytes(200'000, 1);
    const std::string digest = sha256_hex(body);
    std::string upper_digest = digest;
    // The case must not matter when digests are compared. The unsigned char parameter is needed
    // because toupper is undefined for negative values.
    std::ranges::transform(upper_digest, upper_digest.begin(), [](unsigned char c) { return std::toupper(c); });

    struct Case {
        std::string name;
        FilesReply reply;
        std::uint64_t size;
        std::string sha256;
        std::optional<std::string> error;  // none: completes
        bool error_is_prefix = false;
        // How often the proxy must be asked: 0 for what is refused up front, 1 otherwise, also for
        // a redirect, which must not be followed.
        std::size_t requests = 1;
        std::string filename = "part.step";
        // The values "http" and "localhost" are not paths but marks; the loop below replaces them
        // with a URL of another scheme or another host.
        std::string url_path = "/file?sig=SECRET-SIGNATURE";
    };
    FilesReply chunked = FilesReply::bytes(body);
    chunked.chunked = true;
    chunked.piece = 7'000;
    FilesReply redirect = FilesReply::bytes("", 302);
    // Following this would lead to another port and a different error, so the expected "HTTP 302
    // Found" shows that the redirect is taken as the final answer.
    redirect.headers.emplace_back("Location", "https://127.0.0.1:1/elsewhere");
    FilesReply cut_short = FilesReply::bytes(body.substr(0, 1'000));
    // The header promises 200,000 bytes and 1,000 come, so the failure belongs to reading the body
    // and not to the later size check.
    cut_short.content_length = body.size();
    FilesReply longer = FilesReply::bytes(body + "extra bytes");
    // 200,005 bytes go out and then nothing more, so the download has to fail at the first surplus
    // byte; one that waited for the end of the body would report a stall instead.
    longer.stall_after = body.size() + 5;  // then holds the connection open
    FilesReply stalled = FilesReply::bytes(body);
    stalled.stall_after = 10;
    FilesReply silent;
    silent.no_reply = true;

    // Size is judged before the digest: with 150,000 of 200,000 bytes both are wrong, and the size
    // is reported. The limit itself is allowed: 104,857,600 passes the first check and fails later
    // because 10 bytes came, while one more is refused without a request.
    const std::vector<Case> cases{
        {"exact", FilesReply::bytes(body), body.size(), digest, std::nullopt},
        {"upper-case digest", FilesReply::bytes(body), body.size(), upper_digest, std::nullopt},
        {"chunked", chunked, body.size(), digest, std::nullopt},
        {"blank name", FilesReply::bytes(body), body.size(), digest, std::nullopt, false, 1, "   "},
        {"wrong digest", FilesReply::bytes(body), body.size(), sha256_hex("other"), "sha256 mismatch"},
        {"fewer bytes", FilesReply::bytes(body.substr(0, 150'000)), body.size(), digest,
         "size mismatch: got 150000, expected 200000"},
        {"more bytes", longer, body.size(), digest, "stream exceeded the declared size 200000"},
        {"cut short", cut_short, body.size(), digest, "read body: ", true},
        {"redirect", redirect, body.size(), digest, "download returned HTTP 302 Found"},
        {"not found", FilesReply::bytes("gone", 404), body.size(), digest, "download returned HTTP 404 Not Found"},
        {"limit passes", FilesReply::bytes("0123456789"), MAX_TRANSFER_BYTES, digest,
         "size mismatch: got 10, expected 104857600"},
        {"over the limit", FilesReply::bytes(body), MAX_TRANSFER_BYTES + 1, digest,
         "declared size 104857601 exceeds the 104857600 byte limit", false, 0},
        {"stalled body", stalled, body.size(), digest, "transfer stalled: nothing sent or received for 300 ms"},
        {"no reply", silent, body.size(), digest, "transfer stalled: nothing sent or received for 300 ms"},
        {"plain http", FilesReply::bytes(body), body.size(), digest, "transfer URL must use https", false, 0, "a",
         "http"},
        {"other host", FilesReply::bytes(body), body.size(), digest, "transfer URL host is not the files-proxy", false,
         0, "a", "localhost"},
    };

    log::CaptureSink logs;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool stall = c.error && c.error->starts_with("transfer stalled");
        // 300 ms keeps the stall cases short. The others get 30 seconds, more than the 20 the
        // harness waits, so a slow machine can't turn their result into a stall.
        auto manager = h.manager(fmt::format("case-{}", n), h.config(stall ? 300ms : 30s));
        manager->set_allowed_files_host(h.proxy.url("/"));
        FilesReply reply = c.reply;
        std::atomic<int> requests{0};
        // The script refers to `reply` and `requests` of this round. The next round installs a new
        // script before it starts a transfer.
        h.proxy.set_script([&](const ProxyRequest&) {
            ++requests;
            return reply;
        });
        std::string url = h.proxy.url(c.url_path);
        if (c.url_path == "http") url = fmt::format("http://127.0.0.1:{}/file?sig=SECRET-SIGNATURE", h.proxy.port());
        if (c.url_path == "localhost") url = h.proxy.url("/file?sig=SECRET-SIGNATURE", "localhost");
        // The folder above is named before the increment and the id after it: the first case uses
        // "case-0" and id 1, the id looked up in the log after the loop.
        const std::string id = id_number(++n);
        auto snapshot = h.download(*manager, DownloadArgs{id, url, c.filename, c.sha256, c.size});
        const fs::path folder = manager->inbox() / id;
        EXPECT_EQ(requests.load(), static_cast<int>(c.requests));
        if (!c.error) {
            // A blank name goes through the same cleaning as an upload's name and is stored as
            // "file".
            const std::string stored = c.filename == "   " ? "file" : c.filename;
            EXPECT_EQ(snapshot.state, TransferState::complete) << snapshot.error.value_or("");
            EXPECT_EQ(snapshot.path, (folder / stored).string());
            EXPECT_EQ(snapshot.bytes, body.size());
            // A finished download reports its path; size and digest are left for uploads to
            // report.
            EXPECT_FALSE(snapshot.size || snapshot.sha256 || snapshot.error);
            // One name in the folder also proves that no partial file was left next to the
            // finished one.
            EXPECT_EQ(folder_names(folder), std::vector<std::string>{stored});
            std::ifstream in(folder / stored, std::ios::binary);
            std::string stored_bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_TRUE(stored_bytes == body);
        } else {
            EXPECT_EQ(snapshot.state, TransferState::failed);
            ASSERT_TRUE(snapshot.error);
            if (c.error_is_prefix)
                EXPECT_TRUE(snapshot.error->starts_with(*c.error)) << *snapshot.error;
            else
                EXPECT_EQ(*snapshot.error, *c.error);
            EXPECT_EQ(snapshot.bytes, 0u);
            EXPECT_FALSE(snapshot.size || snapshot.sha256 || snapshot.path);
            EXPECT_FALSE(fs::exists(folder));
            EXPECT_TRUE(logs.contains(fmt::format("[files] download {} failed: {}", id, *snapshot.error)));
        }
        // The query of the URL grants access to the file, so its text must not reach an error
        // message, nor the log checked after the loop.
        EXPECT_FALSE(snapshot.error.value_or("").contains("SECRET"));
    }
    EXPECT_TRUE(logs.contains(fmt::format("[files] download {} from 127.0.0.1", id_number(1))));
    for (const auto& message : logs.messages()) EXPECT_FALSE(message.contains("SECRET")) << message;
}

// Watches a download of 3 MiB and one of 500 KiB. The large one must show progress without a flood
// of updates, and the small one nothing before its final snapshot.
TEST(TransferDownload, publishes_progress_in_steps_of_at_least_a_mebibyte) {
    Harness h;
    for (std::size_t size : {std::size_t{3} << 20, std::size_t{500} << 10}) {
        SCOPED_TRACE(size);
        const std::string body = pattern_bytes(size, 2);
        h.proxy.set_script([&](const ProxyRequest&) { return FilesReply::bytes(body); });
        auto manager = h.manager(fmt::format("p{}", size), h.config());
        const std::string id = id_number(static_cast<int>(size));
        ASSERT_TRUE(manager->start_download(h.io.get_executor(), {id, h.proxy.url("/f"), "f", sha256_hex(body), size}));
        // `io` has not run since the start, so watching begins before the transfer's handlers on
        // it can run.
        auto receiver = manager->watch(id);
        ASSERT_TRUE(receiver);
        std::vector<TransferSnapshot> seen;
        // The lambda is a temporary that lives until the end of this whole statement. Since
        // block_on runs the coroutine to its end within it, the captured references stay valid.
        block_on(h.io, [&]() -> runtime::Task<void> {
            for (;;) {
                auto snapshot = receiver->borrow_and_mark_seen();
                // The first value may be the untouched starting snapshot, which is not a progress
                // step.
                if (snapshot != TransferSnapshot{}) seen.push_back(snapshot);
                if (snapshot.state != TransferState::in_progress) co_return;
                if (!co_await receiver->changed()) co_return;
            }
        }());
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().state, TransferState::complete);
        EXPECT_EQ(seen.back().bytes, size);
        // The final snapshot is checked above and taken off, because its byte count need not lie a
        // full step after the one before.
        seen.pop_back();
        std::uint64_t last = 0;
        for (const auto& step : seen) {
            EXPECT_EQ(step.state, TransferState::in_progress);
            // Steps are measured from the last published count, so none may lie closer than
            // PROGRESS_STEP to the one before it, or to zero for the first.
            EXPECT_GE(step.bytes, last + PROGRESS_STEP);
            EXPECT_FALSE(step.path || step.size || step.sha256 || step.error);
            last = step.bytes;
        }
        if (size < PROGRESS_STEP) {
            EXPECT_TRUE(seen.empty());
        } else {
            EXPECT_GE(seen.size(), 1u);
            // Three steps of at least a mebibyte are the most that fit into 3 MiB. Fewer are
            // allowed, as the exact number depends on how the bytes arrive.
            EXPECT_LE(seen.size(), 3u);
        }
    }
}

// The table remembers an id from its start until the keep time after its end has passed. During
// that time, starting it again reports success but changes nothing, so a repeated command does no
// harm.
TEST(TransferTable, a_repeated_id_starts_nothing_until_the_finished_transfer_is_forgotten) {
    Harness h;
    std::atomic<int> requests{0};
    // A proxy that never answers keeps the transfer running long enough to repeat its id, and then
    // lets it fail by the 300 ms stall limit.
    FilesReply silent;
    silent.no_reply = true;
    h.proxy.set_script([&](const ProxyRequest&) {
        ++requests;
        return silent;
    });
    // Kept for seconds, so the checks right after the failure find it however busy the machine.
    auto manager = h.manager("table", h.config(300ms, 3s));
    const std::string id = id_number(7);
    ASSERT_TRUE(manager->start_download(h.io.get_executor(), {id, h.proxy.url("/first"), "a", "", 10}));
    // Other arguments, same id: nothing new starts.
    ASSERT_TRUE(manager->start_upload(h.io.get_executor(), {id, "/etc/passwd", h.proxy.url("/second"), 10}));
    auto running = block_on(h.io, manager->wait(id, 0s));
    ASSERT_TRUE(running);
    // The running download still has its starting snapshot. Had the upload taken its place, its
    // path outside the outbox would have made it fail.
    EXPECT_EQ(*running, TransferSnapshot{});

    auto failed = block_on(h.io, manager->wait(id, 20s));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->state, TransferState::failed);
    ASSERT_TRUE(manager->start_download(h.io.get_executor(), {id, h.proxy.url("/third"), "a", "", 10}));
    // The same failure as before is answered at once, without a new attempt.
    EXPECT_EQ(block_on(h.io, manager->wait(id, 0s)), failed);
    // One request in total shows that neither the upload nor the repeated download reached the
    // proxy.
    EXPECT_EQ(requests.load(), 1);
    ASSERT_EQ(h.proxy.requests().size(), 1u);
    EXPECT_EQ(h.proxy.requests()[0].target, "/first");

    // After the keep time the id is unknown, and may start a new transfer.
    block_on(h.io, runtime::sleep_for(3300ms));
    // 3,300 ms lies just beyond the keep time of 3 seconds, so the entry must be gone.
    EXPECT_FALSE(block_on(h.io, manager->wait(id, 0s)));
    ASSERT_TRUE(manager->start_download(h.io.get_executor(), {id, h.proxy.url("/fourth"), "a", "", 10}));
    auto again = block_on(h.io, manager->wait(id, 20s));
    ASSERT_TRUE(again);
    // It fails because the proxy is still silent; that its target reached the proxy is what proves
    // a new transfer ran.
    EXPECT_EQ(again->state, TransferState::failed);
    EXPECT_EQ(h.proxy.requests().back().target, "/fourth");
}

// The file's real location decides, after links and dot-dot parts are resolved, and it must be a
// regular file. A refused path causes no request, while a reply with an error status comes after
// the whole body was sent.
TEST(TransferUpload, sends_only_regular_files_inside_the_outbox) {
    Harness h;
    const std::string content = pattern_bytes(300'000, 3);
    fs::create_directories(h.dir / "outside");
    write_file(h.dir / "outside" / "secret.txt", "outside the outbox");

    struct Case {
        std::string name;
        // Makes the file to send in the outbox given; answers the path to pass.
        std::function<fs::path(const fs::path& outbox)> stage;
        std::uint64_t max_bytes;
        FilesReply reply;
        std::optional<std::string> error;  // none: completes
        bool error_is_prefix = false;
        // Together with an expected error, an empty value means that the proxy must not be asked
        // at all.
        std::string sent;                  // what the proxy must have received whole
    };
    auto staged = [&](std::string bytes) {
        // The bytes are captured by value, because the returned function runs later, when the
        // parameter no longer exists.
        return [bytes](const fs::path& outbox) {
            fs::create_directories(outbox / "s1");
            write_file(outbox / "s1" / "part.step", bytes);
            return outbox / "s1" / "part.step";
        };
    };
    FilesReply silent;
    silent.no_reply = true;
    // The dot-dot row climbs from the outbox to the manager's folder and on to the test folder, so
    // it names a file that does exist; the refusal can't come from a missing file. The limit row
    // allows 299,999 bytes for a file of 300,000. A link is acceptable as long as its target lies
    // inside the outbox.
    const std::vector<Case> cases{
        {"regular file", staged(content), content.size(), FilesReply::bytes("", 200), std::nullopt, false, content},
        {"empty file", staged(""), 10, FilesReply::bytes("", 201), std::nullopt, false, ""},
        {"link inside to a file inside",
         [&](const fs::path& outbox) {
             staged(content)(outbox);
             fs::create_symlink(outbox / "s1" / "part.step", outbox / "s1" / "link.step");
             return outbox / "s1" / "link.step";
         },
         content.size(), FilesReply::bytes("", 200), std::nullopt, false, content},
        {"over max bytes", staged(content), content.size() - 1, FilesReply::bytes(""),
         "file size 300000 exceeds the transfer limit", false, ""},
        {"outside the outbox", [&](const fs::path&) { return h.dir / "outside" / "secret.txt"; }, 1'000,
         FilesReply::bytes(""), "upload path escapes the staging directory", false, ""},
        {"dot-dot out of the outbox",
         [&](const fs::path& outbox) { return outbox / ".." / ".." / "outside" / "secret.txt"; }, 1'000,
         FilesReply::bytes(""), "upload path escapes the staging directory", false, ""},
        {"link pointing out",
         [&](const fs::path& outbox) {
             fs::create_directories(outbox / "s1");
             fs::create_symlink(h.dir / "outside" / "secret.txt", outbox / "s1" / "link.txt");
             return outbox / "s1" / "link.txt";
         },
         1'000, FilesReply::bytes(""), "upload path escapes the staging directory", false, ""},
        {"the staging folder itself",
         [&](const fs::path& outbox) {
             fs::create_directories(outbox / "s1");
             return outbox / "s1";
         },
         1'000, FilesReply::bytes(""), "upload path is not a file", false, ""},
        {"the outbox itself", [&](const fs::path& outbox) { return outbox; }, 1'000, FilesReply::bytes(""),
         "upload path is not a file", false, ""},
        {"missing file", [&](const fs::path& outbox) { return outbox / "s1" / "none"; }, 1'000,
         FilesReply::bytes(""), "resolve path: ", true, ""},
        {"redirect", staged(content), content.size(), FilesReply::bytes("", 307),
         "upload returned HTTP 307 Temporary Redirect", false, content},
        {"server error", staged(content), content.size(), FilesReply::bytes("", 500),
         "upload returned HTTP 500 Internal Server Error", false, content},
        {"no reply", staged(content), content.size(), silent,
         "transfer stalled: nothing sent or received for 300 ms", false, content},
    };

    log::CaptureSink logs;
    int n = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool stall = c.error && c.error->starts_with("transfer stalled");
        auto manager = h.manager(fmt::format("u{}", n), h.config(stall ? 300ms : 30s));
        const fs::path path = c.stage(manager->outbox());
        // The proxy keeps its requests over the whole loop, so each case counts from here.
        const std::size_t before = h.proxy.requests().size();
        FilesReply reply = c.reply;
        h.proxy.set_script([&](const ProxyRequest&) { return reply; });
        const std::string id = id_number(++n);
        auto snapshot = h.upload(*manager, {id, path.string(), h.proxy.url("/put?X-Sig=SECRET-SIGNATURE"), c.max_bytes});
        auto requests = h.proxy.requests();
        if (c.error && c.sent.empty() && c.name != "empty file") {
            EXPECT_EQ(requests.size(), before);  // refused before any request
        } else {
            ASSERT_EQ(requests.size(), before + 1);
            const auto& put = requests.back();
            EXPECT_EQ(put.method, "PUT");
            // The signed query must arrive unchanged, though it may not appear in the log.
            EXPECT_EQ(put.target, "/put?X-Sig=SECRET-SIGNATURE");
            // The length is declared up front, and an empty file must send 0 and still count as a
            // complete body.
            EXPECT_EQ(put.header("content-length"), std::to_string(c.sent.size()));
            EXPECT_TRUE(put.body_complete);
            EXPECT_TRUE(put.body == c.sent);
        }
        if (!c.error) {
            EXPECT_EQ(snapshot.state, TransferState::complete) << snapshot.error.value_or("");
            EXPECT_EQ(snapshot.size, c.sent.size());
            EXPECT_EQ(snapshot.bytes, c.sent.size());
            // The digest is of the bytes sent, so the receiver of the snapshot can compare it with
            // what was stored. A path is not reported for an upload.
            EXPECT_EQ(snapshot.sha256, sha256_hex(c.sent));
            EXPECT_FALSE(snapshot.path || snapshot.error);
        } else {
            EXPECT_EQ(snapshot.state, TransferState::failed);
            ASSERT_TRUE(snapshot.error);
            if (c.error_is_prefix)
                EXPECT_TRUE(snapshot.error->starts_with(*c.error)) << *snapshot.error;
            else
                EXPECT_EQ(*snapshot.error, *c.error);
            // The count goes back to 0 on failure, even when the whole body went out before the
            // proxy answered with an error.
            EXPECT_EQ(snapshot.bytes, 0u);
            EXPECT_FALSE(snapshot.size || snapshot.sha256 || snapshot.path);
            EXPECT_TRUE(logs.contains(fmt::format("[files] upload {} failed: {}", id, *snapshot.error)));
        }
        // The staged file stays where it was.
        if (c.name != "missing file") {
            // symlink_status looks at the entry itself, so a staged link counts as present without
            // following it.
            EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
        }
    }
    for (const auto& message : logs.messages()) EXPECT_FALSE(message.contains("SECRET")) << message;
    // "outside the outbox" is 18 bytes long: the file that the refused paths led to is unchanged
    // in size.
    EXPECT_EQ(fs::file_size(h.dir / "outside" / "secret.txt"), 18u);
}

// The length in the header comes from the size check, and the body from a later read. When they
// disagree the request is broken off, so that the proxy can't take a wrong file for a complete
// one.
TEST(TransferUpload, a_file_that_changes_size_while_it_is_sent_fails_without_a_whole_body) {
    Harness h;
    const std::string content = pattern_bytes(200'000, 4);
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> change;
        std::string cause;
    };
    const std::vector<Case> cases{
        {"grows",
         [](const fs::path& path) {
             // Four more bytes make 200,004 against 200,000 declared; the other case leaves
             // 70,000.
             std::ofstream out(path, std::ios::binary | std::ios::app);
             out << "more";
         },
         "file grew past its declared size"},
        {"shrinks", [](const fs::path& path) { fs::resize_file(path, 70'000); },
         "the body ended before its declared length"},
    };
    int n = 300;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The size changes right after it was checked, before the file is opened
        // and sent: the declared length no longer matches what is read.
        auto config = h.config();
        // The hook runs between the size check and the opening of the file, which makes the change
        // fall into that gap on each run.
        config.before_upload_open = c.change;
        auto manager = h.manager(c.name, config);
        auto path = manager->prepare_upload("changing.bin");
        ASSERT_TRUE(path);
        write_file(*path, content);
        // Counted before the upload, since the wait below looks for exactly one more.
        const std::size_t before = h.proxy.requests().size();
        h.proxy.set_script([](const ProxyRequest&) { return FilesReply::bytes("", 200); });
        auto snapshot = h.upload(*manager, {id_number(++n), path->string(), h.proxy.url("/put"), MAX_TRANSFER_BYTES});
        EXPECT_EQ(snapshot.state, TransferState::failed);
        ASSERT_TRUE(snapshot.error);
        EXPECT_TRUE(snapshot.error->starts_with("upload request failed: ")) << *snapshot.error;
        EXPECT_TRUE(snapshot.error->contains(c.cause)) << *snapshot.error;
        // The proxy records a cut-off request once it sees the connection end,
        // which may come after the client has given up.
        ASSERT_TRUE(wait_until([&] { return h.proxy.requests().size() == before + 1; }));
        auto requests = h.proxy.requests();
        EXPECT_EQ(requests.back().header("content-length"), std::to_string(content.size()));
        EXPECT_FALSE(requests.back().body_complete);
        // This holds for the grown file too: although enough bytes were there to fill the declared
        // length, the last part is held back, and what did arrive is a true beginning of the file.
        EXPECT_LT(requests.back().body.size(), content.size());
        EXPECT_TRUE(content.starts_with(requests.back().body));
    }
}

// A path that passed its checks may name something else by the time it is opened. The upload must
// notice this from the opened file itself and fail before it contacts the proxy.
TEST(TransferUpload, a_staged_file_swapped_after_its_checks_is_not_sent) {
    Harness h;
    write_file(h.dir / "outside.txt", "outside the outbox");
    fs::create_directories(h.dir / "elsewhere");
    // It has the same name as the staged file, so after the folder is swapped the path still leads
    // to a regular file, and just its identity gives the change away.
    write_file(h.dir / "elsewhere" / "part.step", "elsewhere");
    struct Case {
        std::string name;
        std::function<void(const fs::path& staged)> swap;
        std::string error;
    };
    const std::vector<Case> cases{
        {"file replaced by a link",
         [&](const fs::path& staged) {
             // The last part of the path is now a link. Opening it without following links fails
             // with ELOOP, whose Linux text is the one expected below.
             fs::remove(staged);
             fs::create_symlink(h.dir / "outside.txt", staged);
         },
         "open file: Too many levels of symbolic links"},
        {"file replaced by another file",
         [&](const fs::path& staged) {
             // rename() puts the new file in place in one step. The path is still a regular file
             // in the outbox, so looking at its type or location again would find nothing wrong.
             write_file(staged.parent_path() / "other", "other bytes");
             fs::rename(staged.parent_path() / "other", staged);
         },
         "open file: the staged file changed while it was checked"},
        {"folder replaced by a link",
         [&](const fs::path& staged) {
             // The real folder is moved aside and a link takes its name. Refusing links in the
             // last part of the path doesn't catch this one, as the link stands in the middle.
             fs::rename(staged.parent_path(), staged.parent_path().string() + ".moved");
             fs::create_symlink(h.dir / "elsewhere", staged.parent_path());
         },
         "open file: the staged file changed while it was checked"},
    };
    int n = 400;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = h.config();
        config.before_upload_open = c.swap;
        auto manager = h.manager(fmt::format("swap{}", n), config);
        auto path = manager->prepare_upload("part.step");
        ASSERT_TRUE(path);
        write_file(*path, "staged bytes");
        auto snapshot = h.upload(*manager, {id_number(++n), path->string(), h.proxy.url("/put"), 1'000});
        EXPECT_EQ(snapshot.state, TransferState::failed);
        EXPECT_EQ(snapshot.error, c.error);
    }
    // The proxy recorded nothing over all three cases, so no byte of a swapped file went out.
    EXPECT_TRUE(h.proxy.requests().empty());
}
