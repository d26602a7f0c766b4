/*
 * Drives the files connector's four tools against a fake HTTP proxy and a real transfer manager
 * working in a temporary folder. A call's arguments are parsed strictly, its transfer id is
 * checked, and only then does the manager fetch or send anything; the answer is a single JSON text
 * item. Bad arguments, ids and tool names come back as connector errors, while a transfer that
 * fails is a normal answer with status "failed". The result texts are compared character by
 * character, so key order and omitted fields are part of what is checked.
 */
#include "connectors/files.hpp"

#include <fstream>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/block_on.hpp"
#include "support/fake_files_proxy.hpp"
#include "support/temp_dir.hpp"

using namespace drevon_connector_core;
using namespace drevon_connector_core::connectors;
using namespace drevon_connector_core::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using runtime::block_on;
namespace fs = std::filesystem;

namespace {

const std::string ID = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";

// The folder is declared first because the proxy and the manager both work inside it, and so it is
// also the last to be destroyed.
struct Harness {
    TempDir dir;
    FakeFilesProxy proxy{dir.path()};
    boost::asio::io_context io;
    std::shared_ptr<transfers::TransferManager> manager;
    std::shared_ptr<FilesConnector> files;

    // The limit is how long a call waits for a transfer before answering that it is still in
    // progress. Ten seconds lets the local transfers finish; one test passes 50 ms to see the
    // unfinished answer.
    explicit Harness(runtime::Duration wait_limit = 10s) {
        transfers::TransferConfig config;
        // Passes the proxy's own CA file to the manager, which has to be done before the manager
        // is created from this configuration.
        config.extra_ca_file = proxy.ca_file();
        manager = transfers::TransferManager::create(dir / "transfers", config);
        files = std::make_shared<FilesConnector>(manager, FilesConfig{wait_limit});
    }

    Result<ToolResult> call(std::string name, json arguments) {
        return block_on(io, files->call_tool(std::move(name), std::move(arguments)));
    }
    // The text of a successful call's one text item.
    std::string text(std::string name, json arguments) {
        // A failed call is recorded and answered with an empty string, so the caller's comparison
        // fails too and the test carries on.
        auto result = call(std::move(name), std::move(arguments));
        if (!result) {
            ADD_FAILURE() << result.error().code << " " << result.error().message;
            return {};
        }
        EXPECT_EQ(result->content.size(), 1u);
        EXPECT_FALSE(result->is_error);
        EXPECT_EQ(result->content.at(0).at("type"), "text");
        return result->content.at(0).at("text").get<std::string>();
    }
};

void expect_error(const Result<ToolResult>& result, std::int32_t code, std::string_view message) {
    // A fatal check leaves only this helper, not the test, which is enough to keep the lines below
    // from reading an error that isn't there.
    ASSERT_FALSE(result) << "expected " << message;
    EXPECT_EQ(result.error().code, code);
    EXPECT_EQ(result.error().message, message);
    // These errors carry a code and a message only; unexpected data is a failure.
    EXPECT_FALSE(result.error().data);
}

}  // namespace

TEST(FilesConnector, lists_its_four_tools_in_order) {
    Harness h;
    EXPECT_EQ(h.files->slug(), "files");
    auto tools = block_on(h.io, h.files->list_tools());
    ASSERT_TRUE(tools);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"download_file", "Download a signed URL into the device staging dir."},
        {"prepare_upload", "Reserve a staging path for a CAD export."},
        {"upload_file", "Stream a staged file to a signed upload URL."},
        {"transfer_status", "Long-poll a transfer until it is terminal."},
    };
    ASSERT_EQ(tools->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((*tools)[i].name, expected[i].first);
        EXPECT_EQ((*tools)[i].description, expected[i].second);
        // The schema says no more than "object"; the field rules show only in the errors from
        // parsing.
        EXPECT_EQ((*tools)[i].input_schema, json({{"type", "object"}}));
    }
    EXPECT_FALSE(h.files->has_host_probe());
    EXPECT_TRUE(block_on(h.io, h.files->check_host()));
}

TEST(FilesConnector, argument_records_are_read_strictly) {
    Harness h;
    // A complete, well-formed record. The cases below are mostly this one with a single field
    // removed or replaced, so the error can be put down to that change.
    const json download = {{"transferId", ID}, {"url", "https://127.0.0.1:1/x"}, {"filename", "a"},
                           {"sha256", "00"}, {"size", 1}};
    auto without = [&](std::string key) {
        json copy = download;
        copy.erase(key);
        return copy;
    };
    auto with = [&](std::string key, json value) {
        json copy = download;
        copy[key] = std::move(value);
        return copy;
    };
    struct Case {
        std::string tool;
        json arguments;
        std::string problem;
    };
    // With several fields missing, the first in order is named, so an empty object complains about
    // transferId. A negative integer is a wrong value but any floating point number is a wrong
    // type, even the whole number 2.0. Arrays are read by position: two elements are too few for
    // the five download fields, six are too many, and -3 in fifth place gets the same error as a
    // negative size.
    const std::vector<Case> cases{
        {"download_file", json::object(), "missing field `transferId`"},
        {"download_file", without("sha256"), "missing field `sha256`"},
        {"download_file", with("size", -1), "invalid value: integer `-1`, expected u64"},
        {"download_file", with("size", 1.5), "invalid type: floating point `1.5`, expected u64"},
        {"download_file", with("size", "1"), "invalid type: string \"1\", expected u64"},
        {"download_file", with("size", nullptr), "invalid type: null, expected u64"},
        {"download_file", with("url", nullptr), "invalid type: null, expected a string"},
        {"download_file", with("filename", 5), "invalid type: integer `5`, expected a string"},
        {"download_file", with("sha256", true), "invalid type: boolean `true`, expected a string"},
        {"download_file", "text", "invalid type: string \"text\", expected struct DownloadArgs"},
        {"download_file", nullptr, "invalid type: null, expected struct DownloadArgs"},
        {"download_file", json::array({ID, "https://x/"}),
         "invalid length 2, expected struct DownloadArgs with 5 elements"},
        {"download_file", json::array({ID, "https://x/", "a", "00", 1, 2}),
         "invalid length 6, expected fewer elements in array"},
        {"download_file", json::array({ID, "https://x/", "a", "00", -3}), "invalid value: integer `-3`, expected u64"},
        {"upload_file", {{"transferId", ID}, {"path", "/p"}, {"url", "https://x/"}}, "missing field `maxBytes`"},
        {"upload_file", {{"transferId", ID}, {"path", "/p"}, {"url", "https://x/"}, {"maxBytes", 2.0}},
         "invalid type: floating point `2.0`, expected u64"},
        {"upload_file", 5, "invalid type: integer `5`, expected struct UploadArgs"},
        {"upload_file", json::array({ID}), "invalid length 1, expected struct UploadArgs with 4 elements"},
        {"prepare_upload", json::object(), "missing field `filename`"},
        {"prepare_upload", json::array(), "invalid length 0, expected struct PrepareUploadArgs with 1 element"},
        {"prepare_upload", {{"filename", json::array()}}, "invalid type: sequence, expected a string"},
        {"transfer_status", {{"transferId", json::object()}}, "invalid type: map, expected a string"},
        {"transfer_status", json::array({ID, ID}), "invalid length 2, expected fewer elements in array"},
        {"transfer_status", false, "invalid type: boolean `false`, expected struct TransferStatusArgs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.arguments.dump());
        expect_error(h.call(c.tool, c.arguments), codes::INVALID_PARAMS, "invalid arguments: " + c.problem);
    }
    // Nothing was requested or staged by any of the refused calls.
    EXPECT_TRUE(h.proxy.requests().empty());
    EXPECT_TRUE(fs::is_empty(h.manager->inbox()));
    EXPECT_TRUE(fs::is_empty(h.manager->outbox()));

    // The array form and extra keys are accepted.
    auto parsed = files::parse_args<files::UploadArgs>(json::array({ID, "/p", "https://x/", 7}));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->path, "/p");
    EXPECT_EQ(parsed->max_bytes, 7u);
    auto extra = files::parse_args<files::DownloadArgs>(with("unexpected", "ignored"));
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->size, 1u);
}

TEST(FilesConnector, transfer_ids_are_checked_before_anything_starts) {
    Harness h;
    // The proxy would serve the file, so a bad id that got through would complete and leave a
    // request behind.
    h.proxy.set_script([](const ProxyRequest&) { return FilesReply::bytes("x"); });
    // The id becomes a folder name in the inbox, so only the plain hyphenated form may pass. The
    // rows break it by dropping the hyphens, adding braces, a trailing space or a further group,
    // using a letter that isn't hexadecimal, and giving a path that climbs out of the folder.
    for (std::string id : {"0a1b2c3d4e5f6789abcdef0123456789", "{0a1b2c3d-4e5f-6789-abcd-ef0123456789}",
                           "0a1b2c3d-4e5f-6789-abcd-ef0123456789 ", "0a1b2c3d-4e5f-6789-abcd-ef0123456789-0",
                           "0a1b2c3d-4e5f-6789-abcd-ef012345678g", "../../../tmp/x"}) {
        SCOPED_TRACE(id);
        json download = {{"transferId", id}, {"url", h.proxy.url("/f")}, {"filename", "a"},
                         {"sha256", sha256_hex("x")}, {"size", 1}};
        expect_error(h.call("download_file", download), codes::INVALID_PARAMS, "invalid transferId");
        json upload = {{"transferId", id}, {"path", "/p"}, {"url", h.proxy.url("/f")}, {"maxBytes", 1}};
        expect_error(h.call("upload_file", upload), codes::INVALID_PARAMS, "invalid transferId");
        expect_error(h.call("transfer_status", {{"transferId", id}}), codes::INVALID_PARAMS, "invalid transferId");
    }
    EXPECT_TRUE(h.proxy.requests().empty());
    // Letter case is free. Each spelling is a transfer of its own, which is why three requests are
    // expected afterwards; ids folded to one case would have shared a single download.
    for (std::string id : {"0a1b2c3d-4e5f-6789-abcd-ef0123456789", "0A1B2C3D-4E5F-6789-ABCD-EF0123456789",
                           "0a1B2c3D-4e5F-6789-AbCd-eF0123456789"}) {
        json download = {{"transferId", id}, {"url", h.proxy.url("/f")}, {"filename", "a"},
                         {"sha256", sha256_hex("x")}, {"size", 1}};
        EXPECT_TRUE(h.text("download_file", download).contains("\"status\":\"complete\"")) << id;
    }
    EXPECT_EQ(h.proxy.requests().size(), 3u);
}

TEST(FilesConnector, results_keep_their_key_order_and_leave_out_absent_fields) {
    Harness h;
    const std::string body = pattern_bytes(5'000, 9);
    // The path alone decides the failure, and only a GET gets the body; an upload is answered with
    // an empty success.
    h.proxy.set_script([&](const ProxyRequest& request) {
        if (request.target.starts_with("/missing")) return FilesReply::bytes("", 404);
        return FilesReply::bytes(request.method == "GET" ? body : "");
    });
    // Pads the number to twelve hexadecimal digits, so 1 gives an id ending in 000000000001 that
    // passes the id check.
    auto with_id = [](int n) { return fmt::format("0a1b2c3d-4e5f-6789-abcd-{:012x}", n); };

    // A finished download; asked again with the same id (other arguments) it
    // reports that same transfer.
    json download = {{"transferId", with_id(1)}, {"url", h.proxy.url("/f?sig=1")}, {"filename", "m.step"},
                     {"sha256", sha256_hex(body)}, {"size", body.size()}};
    const fs::path final_path = h.manager->inbox() / with_id(1) / "m.step";
    // Doubled braces are literal ones in the format string. The path goes through json so that it
    // is quoted and escaped just as in the real answer.
    const std::string complete = fmt::format(R"({{"transferId":"{}","status":"complete","path":{},"bytesTransferred":5000}})",
                                             with_id(1), json(final_path.string()).dump());
    EXPECT_EQ(h.text("download_file", download), complete);
    // A fresh download from this address would fail with 404, so getting the completed answer
    // again proves that the id alone decides.
    download["url"] = h.proxy.url("/missing");
    EXPECT_EQ(h.text("download_file", download), complete);
    EXPECT_EQ(h.text("transfer_status", {{"transferId", with_id(1)}}), complete);
    // Three calls, one request: neither the repeated download nor the status query went to the
    // network.
    EXPECT_EQ(h.proxy.requests().size(), 1u);

    // A failed download.
    json failing = {{"transferId", with_id(2)}, {"url", h.proxy.url("/missing")}, {"filename", "m.step"},
                    {"sha256", ""}, {"size", 1}};
    // The call itself succeeds and the failure is in the status. The byte count is left out for a
    // failed transfer.
    EXPECT_EQ(h.text("download_file", failing),
              fmt::format(R"({{"transferId":"{}","status":"failed","error":"download returned HTTP 404 Not Found"}})",
                          with_id(2)));

    // prepare_upload, then upload_file.
    auto reserved = json::parse(h.text("prepare_upload", {{"filename", "../exports/a/b.stl"}}));
    // The same file name is reserved again, this time in the array form, and has to get a path of
    // its own so that two exports can't overwrite each other.
    auto again = json::parse(h.text("prepare_upload", json::array({"../exports/a/b.stl"})));
    ASSERT_EQ(reserved.size(), 1u);
    const fs::path staged = reserved.at("path").get<std::string>();
    EXPECT_NE(staged, fs::path(again.at("path").get<std::string>()));
    // The name is flattened so that it can't leave its folder: the leading "../" turns into two
    // underscores and each later slash into one, while the dot before the extension stays.
    EXPECT_EQ(staged.filename(), "__exports_a_b.stl");
    EXPECT_EQ(staged.parent_path().parent_path(), h.manager->outbox());
    {
        // The inner scope closes the file before the upload starts, so all 5,000 bytes are on disk
        // to be read.
        std::ofstream out(staged, std::ios::binary);
        out << body;
    }
    json upload = {{"transferId", with_id(3)}, {"path", staged.string()}, {"url", h.proxy.url("/put")},
                   {"maxBytes", 1'000'000}};
    // An upload's answer gives the checksum and size of what was sent and has no path, unlike a
    // download's.
    EXPECT_EQ(h.text("upload_file", upload),
              fmt::format(R"({{"transferId":"{}","status":"complete","sha256":"{}","size":5000,"bytesTransferred":5000}})",
                          with_id(3), sha256_hex(body)));

    // A transfer still running when the wait ends.
    Harness slow(50ms);
    FilesReply silent;
    // The proxy takes the request and never answers, so the transfer is sure to outlast the 50 ms
    // wait.
    silent.no_reply = true;
    slow.proxy.set_script([&](const ProxyRequest&) { return silent; });
    json pending = {{"transferId", with_id(4)}, {"url", slow.proxy.url("/f")}, {"filename", "a"},
                    {"sha256", ""}, {"size", 1}};
    const std::string in_progress =
        fmt::format(R"({{"transferId":"{}","status":"in_progress","bytesTransferred":0}})", with_id(4));
    EXPECT_EQ(slow.text("download_file", pending), in_progress);
    // The id is still known after the first wait ran out, so a caller can go on asking about the
    // same transfer.
    EXPECT_EQ(slow.text("transfer_status", {{"transferId", with_id(4)}}), in_progress);
}

TEST(FilesConnector, unknown_tools_ids_and_staging_failures_are_errors) {
    Harness h;
    // Tool names match by exact case, and the name is judged before the arguments: the empty
    // object isn't complained about.
    expect_error(h.call("Download_File", json::object()), codes::METHOD_NOT_FOUND, "Unknown tool: Download_File");
    expect_error(h.call("open_application", json::object()), codes::METHOD_NOT_FOUND,
                 "Unknown tool: open_application");
    // The id is well formed but was never started, which gives another message than a malformed
    // one.
    expect_error(h.call("transfer_status", {{"transferId", ID}}), codes::INVALID_PARAMS, "Unknown transferId");

    // The outbox is a file: the staging folder cannot be made.
    fs::remove_all(h.manager->outbox());
    {
        // Opening the stream is enough to create an empty file where the folder was.
        std::ofstream blocker(h.manager->outbox());
    }
    auto failed = h.call("prepare_upload", {{"filename", "a.stl"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, codes::INTERNAL_ERROR);
    // Only the start is compared, because the rest is the reason for the failure and can differ
    // between systems.
    EXPECT_TRUE(failed.error().message.starts_with("prepare upload: create staging dir: ")) << failed.error().message;
}

TEST(FilesConnector, transfer_results_follow_the_snapshot) {
    using transfers::TransferSnapshot;
    using transfers::TransferState;
    // With no snapshot to go by, the answer is a transfer in progress with nothing moved yet.
    auto result = files::transfer_result("id", std::nullopt);
    EXPECT_EQ(files::to_json(result).dump(), R"({"transferId":"id","status":"in_progress","bytesTransferred":0})");
    TransferSnapshot failed;
    failed.state = TransferState::failed;
    // Set to show that it is dropped: the expected text has the error but not these 12 bytes.
    failed.bytes = 12;
    failed.error = "boom";
    EXPECT_EQ(files::to_json(files::transfer_result("id", failed)).dump(),
              R"({"transferId":"id","status":"failed","error":"boom"})");
    // The state is left at its default, which must therefore read as in progress.
    TransferSnapshot running;
    // 3 shifted left by 20 is 3 times 1,048,576, the 3145728 expected below.
    running.bytes = 3 << 20;
    EXPECT_EQ(files::to_json(files::transfer_result("id", running)).dump(),
              R"({"transferId":"id","status":"in_progress","bytesTransferred":3145728})");
    // A path on disk may hold bytes that aren't UTF-8. The lone 0xff comes out as the three-byte
    // replacement character, so the answer is still valid JSON and the call doesn't fail.
    auto text = files::text_result(files::PrepareUploadResult{"/tmp/\xff.stl"});
    ASSERT_TRUE(text);
    EXPECT_EQ(text->content.at(0).at("text"), "{\"path\":\"/tmp/\xef\xbf\xbd.stl\"}");
}
