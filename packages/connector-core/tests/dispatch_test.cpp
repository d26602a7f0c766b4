/*
 * These tests send MCP requests through dispatch_mcp to scripted fake connectors and compare the
 * JSON or the error that comes back. A request passes through a fixed series of decisions: the
 * launcher's slug first, then the registry look-up, then the method, then the call's name, and
 * only then the connector. The fakes count and record what reaches them, so a test can also show
 * that a refused request went no further. The last test follows long result texts into attachments
 * or files staged in a temporary folder.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connectors/dispatch.hpp"
#include "runtime/block_on.hpp"
#include "support/fake_connector.hpp"
#include "support/temp_dir.hpp"
#include "transfers.hpp"

using namespace drevon_connector_core;
using namespace drevon_connector_core::connectors;
using drevon_connector_core::testing::FakeConnector;
using drevon_connector_core::testing::TempDir;
using drevon_connector_core::testing::fake_tool;
using nlohmann::json;

namespace {

// A registry holding one scripted connector "cad" (and, to show that the
// launcher's slug never reaches the registry, a fake registered as "applications").
struct Fixture {
    // The fixture keeps its own pointers to the fakes, so a test can script them and read their
    // counts after the registry has been built around the same objects.
    std::shared_ptr<FakeConnector> cad = FakeConnector::make("cad");
    std::shared_ptr<FakeConnector> impostor = FakeConnector::make("applications");
    // This member has to come after the two fakes: members are initialised in declaration order,
    // and the lambda copies both pointers.
    std::shared_ptr<ConnectorRegistry> registry = ConnectorRegistry::with_data_dir(
        "/resources", {}, [cad = cad, impostor = impostor] { return std::vector<ConnectorPtr>{cad, impostor}; });

    // Runs the coroutine to its end before returning, so a test can read a fake's counts or
    // recorded calls straight after a dispatch.
    Result<json> dispatch(std::string slug, std::string method, json params) {
        return runtime::block_on(dispatch_mcp(registry, std::move(slug), std::move(method), std::move(params)));
    }
};

// An unexpected success is recorded as a non-fatal failure and answered with a default error, so a
// loop over cases goes on to the next one instead of reading an error that isn't there.
ConnectorError error_of(const Result<json>& result) {
    if (result) ADD_FAILURE() << "expected an error, got " << result->dump();
    return result ? ConnectorError{} : result.error();
}

json text_item(std::string text) { return json{{"type", "text"}, {"text", std::move(text)}}; }

// Binary mode keeps the bytes as stored. A file that can't be opened reads as an empty string,
// which then fails the caller's comparison.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Each refusal is compared as a whole error value, so a changed code fails the test as much as a
// changed message does.
TEST(Dispatch, refuses_unknown_connectors_methods_and_calls_without_a_name) {
    struct Case {
        const char* slug;
        const char* method;
        json params;
        ConnectorError error;
    };
    const auto unknown = [](std::string slug) {
        return ConnectorError::make(codes::METHOD_NOT_FOUND, "Unknown connector: " + slug);
    };
    const auto unsupported = [](std::string method) {
        return ConnectorError::make(codes::METHOD_NOT_FOUND, "Unsupported MCP method: " + method);
    };
    const auto no_name = ConnectorError::make(codes::INVALID_PARAMS, "Missing required 'name' parameter");
    // "Cad" is unknown although "cad" is registered, so slugs match by exact case, and
    // "Tools/List" shows the same for methods. The tools/call rows give a name that is absent,
    // null or a number, and params that aren't an object at all; they all end in the same error.
    const std::vector<Case> cases{
        {"nope", "ping", json::object(), unknown("nope")},  // the look-up comes before the method test
        {"nope", "tools/list", json::object(), unknown("nope")},
        {"Cad", "tools/list", json::object(), unknown("Cad")},
        {"files", "tools/list", json::object(), unknown("files")},  // no files connector set
        {"cad", "Tools/List", json::object(), unsupported("Tools/List")},
        {"cad", "ping", json::object(), unsupported("ping")},
        {"cad", "", json::object(), unsupported("")},
        {"cad", "tools/call", nullptr, no_name},
        {"cad", "tools/call", json::array({"read"}), no_name},
        {"cad", "tools/call", json{{"name", 7}}, no_name},
        {"cad", "tools/call", json{{"name", nullptr}}, no_name},
        {"cad", "tools/call", json{{"arguments", json::object()}}, no_name},
        {"cad", "tools/call", "read", no_name},
    };
    // One fixture serves all the cases, so the counts read after the loop cover every refusal
    // together.
    Fixture fixture;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.slug) + " " + c.method + " " + c.params.dump());
        EXPECT_EQ(error_of(fixture.dispatch(c.slug, c.method, c.params)), c.error);
    }
    const auto counts = fixture.cad->counts();
    // The sum is zero only if neither call was ever made, so even the refused tools/call requests
    // stopped before the connector.
    EXPECT_EQ(counts.list_tools + counts.call_tool, 0u);
}

TEST(Dispatch, applications_go_to_the_launcher_before_any_registry_look_up) {
    Fixture fixture;
    // "ping" gets the launcher's own error here, not the "Unsupported MCP method" that a
    // registered connector's slug gives, so the slug is tested before the method.
    for (const char* method : {"tools/list", "ping"}) {
        EXPECT_EQ(error_of(fixture.dispatch("applications", method, json::object())),
                  ConnectorError::make(codes::METHOD_NOT_FOUND, "Unknown application operation"));
    }
    const auto counts = fixture.impostor->counts();
    // The impostor is registered under this very slug, so a request that slipped through to the
    // registry would show up in its counts.
    EXPECT_EQ(counts.list_tools + counts.call_tool, 0u);
}

TEST(Dispatch, tools_list_keeps_the_connector_order_and_leaves_out_missing_descriptions) {
    Fixture fixture;
    // The names are deliberately out of alphabetical order, so sorting them would fail the test.
    // The descriptions cover absent, filled and empty, and the last schema is null.
    fixture.cad->set_tools(std::vector<ToolDescriptor>{
        fake_tool("zeta", std::nullopt, json{{"type", "object"}, {"properties", json::object()}}),
        fake_tool("alpha", "Reads a file", json::array({1, "x"})),
        fake_tool("", "", nullptr),
    });
    // The params are null here and an empty object further down; tools/list accepts both.
    auto result = fixture.dispatch("cad", "tools/list", nullptr);
    ASSERT_TRUE(result) << result.error().message;
    // Comparing the dumped text tells an absent key from a null or empty one: "zeta" has no
    // description key, while the unnamed tool keeps its empty description and null schema. Keys
    // inside an object come out sorted, but the array keeps the connector's order.
    EXPECT_EQ(result->dump(),
              R"({"tools":[{"inputSchema":{"properties":{},"type":"object"},"name":"zeta"},)"
              R"({"description":"Reads a file","inputSchema":[1,"x"],"name":"alpha"},)"
              R"({"description":"","inputSchema":null,"name":""}]})");

    fixture.cad->set_tools(std::vector<ToolDescriptor>{});
    // With no tools the answer still holds an empty array rather than null or a missing key.
    EXPECT_EQ(fixture.dispatch("cad", "tools/list", json::object())->dump(), R"({"tools":[]})");
}

TEST(Dispatch, connector_errors_pass_through_unchanged) {
    Fixture fixture;
    // One error carries data and the other none, so both shapes are followed through the
    // dispatcher.
    const ConnectorError down{codes::NOT_RUNNING, "Open CAD to connect.", json{{"retry", false}}};
    const ConnectorError unknown_outcome{codes::OUTCOME_UNKNOWN, "It may have happened.", std::nullopt};
    fixture.cad->set_tools(std::unexpected(down));
    fixture.cad->set_call_result(std::unexpected(unknown_outcome));
    EXPECT_EQ(error_of(fixture.dispatch("cad", "tools/list", json::object())), down);
    EXPECT_EQ(error_of(fixture.dispatch("cad", "tools/call", json{{"name", "run"}})), unknown_outcome);
}

TEST(Dispatch, tools_call_passes_name_and_arguments_as_given) {
    struct Case {
        json params;
        std::string name;
        json arguments;
    };
    // Missing arguments become an empty object, but an explicit null stays null and an array stays
    // an array. The extra key doesn't reach the arguments, and an empty name counts as a name,
    // unlike a missing one.
    const std::vector<Case> cases{
        {json{{"name", "run"}}, "run", json::object()},
        {json{{"name", "run"}, {"arguments", nullptr}}, "run", nullptr},
        {json{{"name", "run"}, {"arguments", json::array({1, 2})}}, "run", json::array({1, 2})},
        {json{{"name", "run"}, {"arguments", json{{"path", "/a"}}}, {"extra", 1}}, "run", json{{"path", "/a"}}},
        {json{{"name", ""}}, "", json::object()},
    };
    Fixture fixture;
    // The answers are dropped because only what the fake recorded matters. Each dispatch ends
    // before the next begins, so recorded call i belongs to case i.
    for (const auto& c : cases) (void)fixture.dispatch("cad", "tools/call", c.params);
    const auto calls = fixture.cad->calls();
    // A fatal check, since the loop below indexes the calls by the number of cases.
    ASSERT_EQ(calls.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(calls[i].name, cases[i].name) << i;
        EXPECT_EQ(calls[i].arguments, cases[i].arguments) << i;
    }
}

TEST(Dispatch, tools_call_result_carries_is_error_only_when_the_connector_gave_one) {
    struct Case {
        std::optional<bool> is_error;
        const char* expected;
    };
    // An explicit false is written out and only an absent flag is left out, so the flag must stay
    // optional all the way and not collapse to a plain bool.
    const Case cases[] = {
        {std::nullopt, R"({"content":[{"text":"ok","type":"text"},{"data":"AA==","mimeType":"image/png","type":"image"}]})"},
        {false, R"({"content":[{"text":"ok","type":"text"},{"data":"AA==","mimeType":"image/png","type":"image"}],"isError":false})"},
        {true, R"({"content":[{"text":"ok","type":"text"},{"data":"AA==","mimeType":"image/png","type":"image"}],"isError":true})"},
    };
    Fixture fixture;
    for (const auto& c : cases) {
        ToolResult result;
        result.content = {text_item("ok"), json{{"type", "image"}, {"data", "AA=="}, {"mimeType", "image/png"}}};
        result.is_error = c.is_error;
        fixture.cad->set_call_result(result);
        auto answer = fixture.dispatch("cad", "tools/call", json{{"name", "shot"}});
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(answer->dump(), c.expected);
    }
}

TEST(Dispatch, large_texts_are_fitted_and_staged_through_the_files_connector_when_there_is_one) {
    struct Case {
        const char* name;
        std::size_t bytes;
        bool with_files;
    };
    // 100,000 bytes is the last size sent as it is and 100,001 the first to be attached; 700,000
    // is too large even to attach. The larger sizes run with and without a files connector to show
    // where it makes a difference.
    const Case cases[] = {
        {"at the limit", 100'000, false},
        {"attachable, no files", 100'001, false},
        {"attachable, files", 100'001, true},
        {"too large, no files", 700'000, false},
        {"too large, files", 700'000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Folder, registry and manager are new for each case, so a files connector set in one
        // can't help the next. The folder is declared first and so is removed last, after the
        // manager that works inside it.
        TempDir dir;
        Fixture fixture;
        std::shared_ptr<transfers::TransferManager> manager;
        if (c.with_files) {
            manager = transfers::TransferManager::create(dir / "transfers");
            fixture.registry->set_files(manager, {});
        }
        const std::string text(c.bytes, 'x');
        // The flag is set to false so that the check below can tell whether it survives when the
        // content is replaced.
        fixture.cad->set_call_result(ToolResult{{text_item(text)}, false});
        auto answer = fixture.dispatch("cad", "tools/call", json{{"name", "dump"}});
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ((*answer)["isError"], false);
        const json& content = (*answer)["content"];

        if (c.bytes <= 100'000) {
            EXPECT_EQ(content, json::array({text_item(text)}));
        } else if (c.bytes == 100'001) {
            // The note comes first and the attached text second, whether or not there is a files
            // connector. The note counts in thousands of bytes, rounded up: 100,001 bytes reads as
            // 101 KB, while 700,000 is exactly 700 KB.
            ASSERT_EQ(content.size(), 2u);
            EXPECT_TRUE(content[0]["text"].get<std::string>().starts_with("The result's text (101 KB) is attached as cad-dump-"));
            EXPECT_EQ(content[1]["type"], "resource");
            EXPECT_EQ(content[1]["resource"]["mimeType"], "text/plain");
        } else if (!c.with_files) {
            // With nowhere to save the text, only the note is left, and it has to end with the
            // reason.
            ASSERT_EQ(content.size(), 1u);
            const std::string note = content[0]["text"];
            EXPECT_TRUE(note.starts_with("The result's text (700 KB) is too large to send, and couldn't be saved")) << note;
            EXPECT_TRUE(note.ends_with("file transfers aren't set up")) << note;
        } else {
            ASSERT_EQ(content.size(), 1u);
            const std::string note = content[0]["text"];
            const std::string lead = "The result's text (700 KB) is too large to send. It is saved on the user's computer at ";
            ASSERT_TRUE(note.starts_with(lead)) << note;
            const std::string tail = "; fetch it with fetchFileFromDevice.";
            ASSERT_TRUE(note.ends_with(tail)) << note;
            // The path is whatever stands between the fixed lead and tail, so its length is the
            // note's length less both of theirs. The fatal checks on the two ends have to come
            // first, or the cut would yield something that isn't a path.
            const std::filesystem::path saved(note.substr(lead.size(), note.size() - lead.size() - tail.size()));
            // The file sits one folder below the outbox, so going up twice from it must arrive
            // there.
            EXPECT_EQ(saved.parent_path().parent_path(), manager->outbox());
            // The saved copy holds the whole text, not a shortened one.
            EXPECT_EQ(read_file(saved), text);
        }
    }
}
