/*
 * Checks the path of a tool call: arguments are rebuilt from the tool's schema, reshaped where the
 * wire form differs, sent to a plug-in over loopback, and the reply is turned into tool content.
 * The connector tests each start a FakePlugin with a scripted answer, or use a closed port, then
 * compare both the result and the requests the plug-in recorded. Documentation tools are tested
 * apart, first on small hand-built references and then on the shipped one. Most tests are tables
 * of cases, with SCOPED_TRACE naming the case that failed.
 */
#include "connectors/rhino/connector.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "connectors/rhino/arguments.hpp"
#include "connectors/rhino/docs.hpp"
#include "support/fake_plugin.hpp"
#include "support/reactor.hpp"

using namespace drevon_connector_core;
using namespace drevon_connector_core::connectors;
using namespace drevon_connector_core::connectors::rhino;
using namespace drevon_connector_core::testing;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Returns a reference into the tool table, so callers can hold on to a schema without copying it.
// An unknown name throws, which fails the running test at once instead of comparing against a
// wrong schema.
const ToolDescriptor& tool_named(std::string_view name) {
    for (const auto& tool : tools())
        if (tool.name == name) return tool;
    throw std::runtime_error("no tool " + std::string(name));
}

// The error side is plain text, not a ConnectorError. The connector test for `modify_objects`
// shows the same text coming back as a tool result flagged as an error.
std::expected<json, std::string> rebuild(std::string_view tool, const json& arguments) {
    return rebuild_arguments(tool, tool_named(tool).input_schema, arguments);
}

// The short retry pause keeps tests that lose a connection quick, while the long timeouts keep a
// slow machine from failing them.
RhinoConfig quick_config(std::uint16_t port) {
    RhinoConfig config;
    config.port = port;
    // Far above what loopback needs: only a hang meets these.
    config.link.connect_timeout = 60s;
    config.link.request_timeout = 60s;
    config.link.retry_pause = 20ms;
    config.probe_timeout = 60s;
    return config;
}

// A request without a type becomes an empty string, so the list still has one entry per request
// and positions match plugin.requests().
std::vector<std::string> types_of(const std::vector<json>& requests) {
    std::vector<std::string> types;
    for (const auto& request : requests) types.push_back(request.value("type", ""));
    return types;
}

// Without support the flag is absent, not false. The second command carries a true flag under a
// name that isn't a string: it must neither break the parsing nor count as support for
// boolean_union.
json capabilities(bool supports) {
    json command = {{"name", "boolean_union"}, {"read_only", false}};
    if (supports) command["supports_dry_run"] = true;
    return {{"commands", json::array({command, {{"name", 5}, {"supports_dry_run", true}}})}};
}

}  // namespace

// Positions are pinned as well as names, so inserting or moving a tool means updating this test.
TEST(RhinoTools, table_holds_the_68_tools_in_order) {
    const auto& table = tools();
    // Has to stop the test on a mismatch, because the next lines index into the table.
    ASSERT_EQ(table.size(), 68u);
    EXPECT_EQ(table.front().name, "loft");
    EXPECT_EQ(table[59].name, "search_rhinoscript_functions");
    EXPECT_EQ(table.back().name, "redo");
    for (const auto& tool : table) {
        SCOPED_TRACE(tool.name);
        EXPECT_EQ(tool.input_schema["type"], "object");
        // The title is derived from the name: `loft` gives `loftArguments`.
        EXPECT_EQ(tool.input_schema["title"], tool.name + "Arguments");
        EXPECT_TRUE(tool.input_schema["properties"].is_object());
        EXPECT_TRUE(tool.description && !tool.description->empty());
    }
    EXPECT_EQ(omission_tool_count(), 33u);
}

// Rebuilding drops every key a schema lacks, so a property missing from our
// schema would silently strip what the model asked for.
TEST(RhinoTools, every_contract_property_is_in_the_schema) {
    // Counted so that an empty or incomplete contracts directory can't pass by running the loop
    // too few times. The check goes one way: a schema property that no contract lists isn't
    // reported.
    std::size_t contracts = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(RHINO_CONTRACTS_DIR) / "commands")) {
        // The file name without its extension is the tool name, and tool_named throws if no such
        // tool exists.
        const std::string name = entry.path().stem().string();
        SCOPED_TRACE(name);
        ++contracts;
        json contract = json::parse(std::ifstream(entry.path()));
        // Its contract describes the wire form after reshaping, not the tool's arguments.
        if (name == "create_objects") continue;
        const json& ours = tool_named(name).input_schema["properties"];
        // A contract without properties passes with nothing to check. The object needs a name of
        // its own because items() only refers to it, and a temporary could be gone while the loop
        // still runs.
        const json properties = contract.value("properties", json::object());
        for (const auto& [property, schema] : properties.items())
            EXPECT_TRUE(ours.contains(property)) << property;
    }
    EXPECT_EQ(contracts, 64u);
}

// Covers rebuilding alone, without a connector: defaults are filled in, unknown keys dropped and
// wrongly typed booleans refused.
TEST(RhinoArguments, rebuilt_from_the_schema) {
    struct Case {
        std::string tool;
        json arguments;
        std::expected<json, std::string> expected;
    };
    // Arguments that aren't an object count as empty, and a null `delete_sources` falls back to
    // its default of true. For boolean_union, an empty name and the unknown `extra` vanish while
    // `dry_run` false is added. Dropping depends on the tool and property: delete_object loses
    // `all` when false but keeps an empty id, and split_curve loses empty `parameters` but keeps a
    // name of 0.
    const std::vector<Case> cases = {
        {"loft", json::object(), json{{"closed", false}, {"loft_type", 0}}},
        {"loft", "not an object", json{{"closed", false}, {"loft_type", 0}}},
        {"boolean_union", {{"object_ids", {"a", "b"}}, {"name", ""}, {"extra", 1}},
         json{{"delete_sources", true}, {"dry_run", false}, {"object_ids", {"a", "b"}}}},
        {"boolean_union", {{"object_ids", {"a"}}, {"name", "Joined"}, {"delete_sources", nullptr}},
         json{{"delete_sources", true}, {"dry_run", false}, {"name", "Joined"}, {"object_ids", {"a"}}}},
        {"modify_objects", {{"objects", json::array()}, {"all", "yes"}},
         std::unexpected(std::string("`all` must be true or false."))},
        {"get_rhinoscript_docs", {{"topic", "x"}, {"include_examples", 1}},
         std::unexpected(std::string("`include_examples` must be true or false."))},
        {"delete_object", {{"all", false}}, json::object()},
        {"delete_object", {{"all", true}}, json{{"all", true}}},
        {"delete_object", {{"id", ""}}, json{{"id", ""}}},
        // Empty values are left out only for the listed properties.
        {"create_object", {{"type", "BOX"}, {"name", ""}, {"color", json::array()}, {"params", json::object()}},
         json{{"params", json::object()}, {"type", "BOX"}}},
        {"create_layer", {{"name", ""}, {"color", json::array()}}, json{{"color", json::array()}, {"name", ""}}},
        {"split_curve", {{"curve_id", "c"}, {"parameters", json::array()}, {"point_ids", {"p"}}, {"name", 0}},
         json{{"curve_id", "c"}, {"delete_source", true}, {"name", 0}, {"point_ids", {"p"}}}},
        {"capture_viewport", json::object(),
         json{{"height", 600},
              {"show_axes", true},
              {"show_cplane_axes", false},
              {"show_grid", true},
              {"viewport", "active"},
              {"width", 800},
              {"zoom_to_fit", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.arguments.dump());
        // Compares whole objects, so one unexpected extra key fails the case. Key order doesn't
        // matter, since json keeps object keys sorted.
        EXPECT_EQ(rebuild(c.tool, c.arguments), c.expected);
    }
}

// The plug-in takes new objects as a map, so the list is turned into one whose keys come from the
// names or, failing that, from list positions.
TEST(RhinoArguments, create_objects_are_keyed_by_name) {
    struct Case {
        json arguments;
        Result<json> expected;
    };
    // Expected both when `objects` is absent and when it is null.
    const auto missing = std::unexpected(ConnectorError::make(codes::INVALID_PARAMS, "missing required argument `objects`"));
    // In the first case the third entry replaces the first, as both are named A, and the unnamed
    // one at index 1 becomes `object_1`. A name that isn't a string also falls back to the index,
    // so 7 gives `object_0`, and an entry that isn't an object is passed on as it is. A string in
    // place of the list gives an empty map, not an error.
    const std::vector<Case> cases = {
        {{{"objects", {{{"name", "A"}}, {{"type", "BOX"}}, {{"name", "A"}, {"type", "SPHERE"}}}}},
         json{{"A", {{"name", "A"}, {"type", "SPHERE"}}}, {"object_1", {{"type", "BOX"}}}}},
        {{{"objects", {{{"name", 7}}, "loose"}}}, json{{"object_0", {{"name", 7}}}, {"object_1", "loose"}}},
        {{{"objects", "a string"}}, json::object()},
        {json::object(), missing},
        {{{"objects", nullptr}}, missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.dump());
        // value() throws if rebuilding fails, so these cases also show that a missing required
        // argument gets through rebuilding and is caught only by the reshaping.
        EXPECT_EQ(reshape_create_objects(rebuild("create_objects", c.arguments).value()), c.expected);
    }
}

TEST(RhinoConnector, calls_send_rebuilt_arguments_and_present_the_reply) {
    FakePlugin plugin;
    // The get_objects answer is a successful exchange whose payload says `success` is false. The
    // connector has to notice that in the payload and flag the result as an error.
    plugin.set_script([](const json& request, std::size_t) {
        if (request["type"] == "capture_viewport") return PluginAction::success({{"image_data", "iVBOR"}, {"width", 8}});
        if (request["type"] == "get_objects") return PluginAction::success({{"success", false}, {"error", "x"}});
        return PluginAction::success({{"created", 2}});
    });
    RhinoConnector connector(quick_config(plugin.port()));

    // A reply with `image_data` becomes image content, and its other fields, here `width`, are
    // left out.
    auto image = run(connector.call_tool("capture_viewport", json::object())).value();
    EXPECT_EQ(image.content, (std::vector<json>{{{"data", "iVBOR"}, {"mimeType", "image/png"}, {"type", "image"}}}));
    EXPECT_EQ(run(connector.call_tool("get_objects", {{"limit", 5}})).value(),
              text_result(R"({"error":"x","success":false})", true));
    EXPECT_EQ(run(connector.call_tool("create_objects", {{"objects", {{{"name", "A"}, {"type", "BOX"}}}}})).value(),
              text_result(R"({"created":2})"));
    // Failures take two forms: a missing `objects` or an unknown tool gives a ConnectorError,
    // while a wrongly typed boolean gives an ordinary result with the error flag set.
    EXPECT_EQ(run(connector.call_tool("create_objects", json::object())).error().code, codes::INVALID_PARAMS);
    EXPECT_EQ(run(connector.call_tool("fly", json::object())),
              std::unexpected(ConnectorError::make(codes::INVALID_PARAMS, "Unknown tool: fly")));
    EXPECT_EQ(run(connector.call_tool("modify_objects", {{"objects", json::array()}, {"all", "yes"}})).value(),
              text_result("`all` must be true or false.", true));

    const auto requests = plugin.requests();
    // Six calls were made, but the three with bad arguments or an unknown tool must be stopped
    // before anything is sent. Asserted because the checks below index the list.
    ASSERT_EQ(requests.size(), 3u);
    // The seven defaults of capture_viewport, sent although the call gave no arguments.
    EXPECT_EQ(requests[0]["params"].size(), 7u);
    EXPECT_EQ(requests[1]["params"],
              (json{{"include_geometry", true}, {"limit", 5}, {"offset", 0}}));
    // The whole message is compared, so it holds nothing beyond `type` and `params`. The map of
    // names is itself the params, with no `objects` key around it.
    EXPECT_EQ(requests[2], (json{{"params", {{"A", {{"name", "A"}, {"type", "BOX"}}}}}, {"type", "create_objects"}}));
}

// These answers must work with Rhino closed, hence the check that no connection was even opened.
TEST(RhinoConnector, documentation_is_answered_without_rhino) {
    FakePlugin plugin;
    RhinoConnector connector(quick_config(plugin.port()));
    auto result = run(connector.call_tool("list_rhinoscript_modules", json::object())).value();
    ASSERT_EQ(result.content.size(), 1u);
    EXPECT_FALSE(result.is_error);
    // The answer is JSON written into a text item, so it has to be parsed again before its fields
    // can be read.
    EXPECT_EQ(json::parse(result.content[0]["text"].get<std::string>())["total_functions"], 899);
    EXPECT_EQ(plugin.connections_accepted(), 0u);
}

// When the connection breaks after a request was sent, nobody knows whether Rhino ran it.
// Repeating a read does no harm, but repeating a boolean union could change the model twice, so
// that call is sent once and reported.
TEST(RhinoConnector, interrupted_exchanges_are_repeated_for_read_only_tools) {
    struct Case {
        std::string tool;
        json arguments;
        std::vector<std::string> sent;
        bool is_error;
    };
    const std::vector<Case> cases = {
        {"get_objects", json::object(), {"get_objects", "get_objects"}, false},
        {"boolean_union", {{"object_ids", {"a", "b"}}}, {"boolean_union"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        FakePlugin plugin;
        // Connections are numbered from 1: the first one hangs up after the request arrived, and
        // later ones answer. A repeated call therefore succeeds on its second connection.
        plugin.set_script([](const json&, std::size_t connection) {
            return connection == 1 ? PluginAction::hang_up() : PluginAction::success("done");
        });
        RhinoConnector connector(quick_config(plugin.port()));
        auto result = run(connector.call_tool(c.tool, c.arguments)).value();
        // The request that got no answer is recorded too, which is why the repeated tool appears
        // twice.
        EXPECT_EQ(types_of(plugin.requests()), c.sent);
        if (c.is_error)
            EXPECT_EQ(result, text_result("Connection to Rhino was interrupted at 127.0.0.1:" + std::to_string(plugin.port()) +
                                              ". Retry the request. If this keeps happening, confirm Rhino is open and "
                                              "run the Rhino command `mcpstart`.",
                                          true));
        else
            EXPECT_EQ(result, text_result(R"("done")"));
    }
    // Nothing listens on this port, so the call fails before it is sent. The message then tells
    // the user to open Rhino instead of saying the exchange was interrupted.
    const auto port = FakePlugin::closed_port();
    RhinoConnector nobody(quick_config(port));
    EXPECT_EQ(run(nobody.call_tool("undo", json::object())).value(),
              text_result("Could not connect to Rhino at 127.0.0.1:" + std::to_string(port) +
                              ". Open Rhino 8 with the connector's plug-in installed; if it still doesn't connect, run "
                              "mcpstart in Rhino.",
                          true));
}

// A plug-in that doesn't know `dry_run` would carry out the real operation, so the connector asks
// for its capabilities before sending such a call.
TEST(RhinoConnector, dry_run_needs_declared_support_asked_once_per_connection) {
    const json union_args = {{"object_ids", {"a", "b"}}, {"dry_run", true}};
    const ToolResult refusal = text_result(
        "The installed Rhino plug-in does not report dry_run support for 'boolean_union', so a preview would run as the "
        "real operation and could delete the source objects. The command was not sent. Update the plug-in from the "
        "Zelvo connector, or retry without dry_run.",
        true);
    for (bool supports : {false, true}) {
        SCOPED_TRACE(supports);
        FakePlugin plugin;
        // The script refers to the loop variable `supports`, which is declared outside the
        // plug-in's scope and so outlives it.
        plugin.set_script([&](const json& request, std::size_t) {
            if (request["type"] == "describe_capabilities") return PluginAction::success(capabilities(supports));
            return PluginAction::success({{"previewed", true}});
        });
        RhinoConnector connector(quick_config(plugin.port()));
        const ToolResult expected = supports ? text_result(R"({"previewed":true})") : refusal;
        EXPECT_EQ(run(connector.call_tool("boolean_union", union_args)).value(), expected);
        // The second call on the same connection must reuse the first answer; the list of sent
        // requests below proves it.
        EXPECT_EQ(run(connector.call_tool("boolean_union", union_args)).value(), expected);
        // A new connection asks again.
        plugin.drop_connections();
        // Uses up the dropped connection with a read-only tool, which may be repeated. Otherwise
        // the next boolean_union could meet the dead connection and return the interruption error.
        run(connector.call_tool("get_objects", json::object()));
        EXPECT_EQ(run(connector.call_tool("boolean_union", union_args)).value(), expected);

        std::vector<std::string> sent = types_of(plugin.requests());
        // Only the capability questions and the unions matter here, so the call that renewed the
        // connection is taken out.
        std::erase(sent, "get_objects");
        if (supports) {
            // One question and two unions on the first connection, then a question and a union on
            // the second.
            EXPECT_EQ(sent, (std::vector<std::string>{"describe_capabilities", "boolean_union", "boolean_union",
                                                      "describe_capabilities", "boolean_union"}));
            // Index 1 is valid in the unfiltered list because get_objects was sent only after the
            // first two unions.
            EXPECT_EQ(plugin.requests()[1]["params"]["dry_run"], true);
        } else {
            // Three refused calls lead to two questions and no union: a negative answer is
            // remembered for the connection as well.
            EXPECT_EQ(sent, (std::vector<std::string>{"describe_capabilities", "describe_capabilities"}));
        }
    }
}

// Both parts replace hooks in config.setup, so the results don't depend on whether Rhino is
// installed or running on the test machine.
TEST(RhinoConnector, host_probe_and_installation_through_the_setup) {
    FakePlugin plugin;
    struct ProbeCase {
        std::uint16_t port;
        bool running;
        Result<void> expected;
    };
    // An answering port is enough, even when the process check says Rhino isn't running. That
    // check only chooses the message once the port is closed: open Rhino, or quit and reopen it.
    const std::vector<ProbeCase> probes = {
        {plugin.port(), false, {}},
        {FakePlugin::closed_port(), false, std::unexpected(ConnectorError::make(codes::NOT_RUNNING, "Open Rhino to connect."))},
        {FakePlugin::closed_port(), true,
         std::unexpected(ConnectorError::make(codes::NOT_RUNNING,
                                              "Rhino is open but the Zelvo plug-in isn't running. Quit and reopen Rhino."))},
    };
    for (const auto& c : probes) {
        auto config = quick_config(c.port);
        // Captures of a coroutine lambda live in the lambda object, not in the coroutine, so that
        // object has to last until the task ends. Here config and connector both outlive run.
        config.setup.rhino_running = [running = c.running]() -> runtime::Task<bool> { co_return running; };
        RhinoConnector connector(config);
        EXPECT_EQ(run(connector.check_host()), c.expected);
    }

    struct StateCase {
        SetupFacts facts;
        InstallState expected;
    };
    // A false first flag or no bundled version gives not_needed, even if a plug-in is installed.
    // Otherwise an installed 0.9 against a bundled 1.0 counts as missing, just like no plug-in at
    // all, and equal versions count as installed.
    const std::vector<StateCase> states = {
        {{false, false, std::nullopt, "1.0"}, InstallState::not_needed},
        {{true, true, "1.0", std::nullopt}, InstallState::not_needed},
        {{true, false, std::nullopt, "1.0"}, InstallState::missing},
        {{true, true, "1.0", "1.0"}, InstallState::installed},
        {{true, true, "0.9", "1.0"}, InstallState::missing},
    };
    for (const auto& c : states) {
        auto config = quick_config(1);
        config.setup.get_rhino_setup = [facts = c.facts](fs::path) -> runtime::Task<SetupFacts> { co_return facts; };
        // An empty optional ranks below any version. Versions compare as text, which puts 0.9
        // before 1.0 but also 10.0 before 9.0, so keep to single digits when adding cases.
        config.setup.is_current = [](const std::optional<std::string>& installed, const std::optional<std::string>& bundled) {
            return installed >= bundled;
        };
        RhinoConnector connector(config);
        EXPECT_EQ(run(connector.installation({})), c.expected);
    }
}

TEST(RhinoDocs, score_counts_whole_words_twice) {
    struct Case {
        std::vector<std::string> words;
        std::string text;
        unsigned expected;
    };
    // Scores add up over the query words, repeated ones included: `curve` given twice against
    // `curve` makes 2 + 2 = 4. A word that is absent adds 0, and `curve` found inside `curved` in
    // a sentence adds 1.
    const std::vector<Case> cases = {
        {{"curve"}, "curve length", 2}, {{"curve"}, "addcurve", 2},     {{"curve"}, "curvecurvature", 2},
        {{"curve"}, "a curved line", 1}, {{"curve"}, "surface", 0},     {{"curve", "curve"}, "curve", 4},
        {{"line"}, "addline adds a line curve.", 2}, {{"line"}, "addline(start, end)", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(score(c.words, c.text), c.expected) << c.text;
}

namespace {
// Fills the lower-cased copies that searching relies on: name and description joined by a space,
// and the signature by itself.
DocFunction function(std::string name, std::string description, std::string signature) {
    // The values go in by position, and the signature comes before the description here, unlike in
    // the parameter list.
    DocFunction f{name, signature, description, "", "", {}, lower(name + " " + description), lower(signature)};
    return f;
}
}  // namespace

TEST(RhinoDocs, search_orders_by_score_then_name) {
    // The modules are deliberately out of alphabetical order, so results in module order would
    // fail the first check.
    const Reference reference = {
        {"zeta", {function("a", "joins", "a()"), function("Z", "joins", "Z()")}},
        {"alpha",
         {function("BooleanUnion", "joins solids", "BooleanUnion(ids)"),
          function("BooleanDifference", "joins solids", "BooleanDifference(ids)"),
          function("AddLine", "Adds a line curve.", "AddLine(start, end)"),
          function("Σημείο", std::string(400, 'x') + "é" + "ΣΑΣ", "Σημείο()")}},
    };
    auto names = [&](std::string_view query, std::size_t limit) {
        std::vector<std::string> list;
        for (const auto& match : search(reference, query, limit)) list.push_back(match.function->name);
        return list;
    };
    // All four score the same, so the name decides, across modules. The comparison is
    // case-sensitive, which puts `Z` before `a`.
    EXPECT_EQ(names("JOINS", 10), (std::vector<std::string>{"BooleanDifference", "BooleanUnion", "Z", "a"}));
    // The limit applies after sorting; cutting earlier would have returned the two functions from
    // zeta.
    EXPECT_EQ(names("joins", 2), (std::vector<std::string>{"BooleanDifference", "BooleanUnion"}));
    EXPECT_EQ(names("Line", 10), (std::vector<std::string>{"AddLine"}));
    // The last capital sigma of a word lower-cases to a different letter than the others. Mapping
    // each character by itself would give `σασ`, which the query doesn't match.
    EXPECT_EQ(names("σας", 10), (std::vector<std::string>{"Σημείο"}));  // full Unicode lower-casing
    // Name and description give 2 for the separate word `line`, and the signature gives 1 for
    // `addline(`.
    EXPECT_EQ(score({"line"}, function("AddLine", "Adds a line curve.", "AddLine(start, end)").lower_text) +
                  score({"line"}, "addline(start, end)"),
              3u);

    // No match is still an array, holding one object with a message. The query is quoted as typed,
    // blanks included.
    const json none = json::array({{{"message", "No functions found matching '   '. Try different keywords."},
                                    {"suggestion", "Try broader terms like 'curve', 'surface', 'mesh', 'transform', etc."}}});
    EXPECT_EQ(documentation(reference, "search_rhinoscript_functions", {{"query", "   "}, {"limit", 10}}), none);
    // A limit of 0 gives the same message even though functions match.
    EXPECT_EQ(documentation(reference, "search_rhinoscript_functions", {{"query", "joins"}, {"limit", 0}})->at(0)["message"],
              "No functions found matching 'joins'. Try different keywords.");

    // Cuts count characters, not bytes.
    auto found = documentation(reference, "search_rhinoscript_functions", {{"query", "σημείο"}, {"limit", 1}}).value();
    EXPECT_EQ(found[0]["description"], std::string(300, 'x'));
    auto module = documentation(reference, "get_module_functions", {{"module_name", "ALPHA"}}).value();
    EXPECT_EQ(module["module"], "alpha");
    // Module listings cut at 150 characters where search cuts at 300. Functions keep their stored
    // order, so index 3 is the fourth one in alpha.
    EXPECT_EQ(module["functions"][3]["description"], std::string(150, 'x'));
    // The accented letter is character 300 but takes two bytes, so a cut at 300 bytes would split
    // it and leave invalid UTF-8.
    std::string long_text = std::string(299, 'x') + "é" + "tail";
    const Reference accented = {{"m", {function("F", long_text, "F()")}}};
    auto cut = documentation(accented, "search_rhinoscript_functions", {{"query", "f"}, {"limit", 1}}).value();
    EXPECT_EQ(cut[0]["description"], std::string(299, 'x') + "é");
    // An empty optional means this isn't a documentation tool, as opposed to a search that found
    // nothing.
    EXPECT_EQ(documentation(reference, "run_command", json::object()), std::nullopt);
}

// Pins the size and some content of the shipped reference, so regenerating it means updating these
// numbers.
TEST(RhinoDocs, shipped_reference_answers_the_four_tools) {
    const auto& docs = reference();
    ASSERT_EQ(docs.size(), 26u);
    std::size_t functions = 0;
    for (const auto& module : docs) functions += module.functions.size();
    EXPECT_EQ(functions, 899u);

    // A null in place of the arguments is accepted by this tool, which needs none.
    auto modules = documentation("list_rhinoscript_modules", nullptr).value();
    EXPECT_EQ(modules["total_modules"], 26);
    EXPECT_EQ(modules["total_functions"], 899);
    const json linetype = {{"module", "linetype"},
                           {"function_count", 4},
                           {"example_functions", {"IsLinetype", "IsLinetypeReference", "LinetypeCount", "LinetypeNames"}}};
    EXPECT_EQ(modules["modules"][12], linetype);

    auto functions_of = documentation("get_module_functions", {{"module_name", "linetype"}}).value();
    EXPECT_EQ(functions_of["function_count"], 4);
    ASSERT_EQ(functions_of["functions"].size(), 4u);
    EXPECT_EQ(functions_of["functions"][0]["name"], "IsLinetype");
    EXPECT_EQ(documentation("get_module_functions", {{"module_name", "CURVE"}}).value()["module"], "curve");
    // Module names ignore case but must otherwise match in full: `curves` doesn't find `curve`.
    // The failure comes back as an answer listing the valid names.
    auto missing = documentation("get_module_functions", {{"module_name", "curves"}}).value();
    EXPECT_EQ(missing["error"], "Module 'curves' not found");
    EXPECT_EQ(missing["available_modules"].size(), 26u);
    EXPECT_EQ(missing["available_modules"][0], "application");

    auto docs_answer = documentation("get_rhinoscript_docs",
                                     {{"topic", "loft"}, {"max_functions", 2}, {"include_examples", false}})
                           .value();
    EXPECT_EQ(docs_answer["success"], true);
    // Only the upper limit is checked, since the number of matches depends on the reference text.
    EXPECT_LE(docs_answer["functions_found"].get<int>(), 2);
    EXPECT_EQ(docs_answer["documentation"].size(), docs_answer["functions_found"].get<std::size_t>());
    // With examples turned off the key is missing altogether, not empty.
    for (const auto& entry : docs_answer["documentation"]) EXPECT_FALSE(entry.contains("example"));
    auto with_examples = documentation("get_rhinoscript_docs", {{"topic", "AddLoftSrf"}, {"max_functions", 5}, {"include_examples", true}}).value();
    // A topic that is exactly a function's name must put that function first.
    EXPECT_EQ(with_examples["documentation"][0]["name"], "AddLoftSrf");
    EXPECT_TRUE(with_examples["documentation"][0].contains("example"));
    auto nothing = documentation("get_rhinoscript_docs", {{"topic", "qqqzzz"}, {"max_functions", 5}}).value();
    EXPECT_EQ(nothing["success"], false);
    EXPECT_TRUE(nothing["suggestion"].get<std::string>().starts_with("Try different keywords. Available modules: application, block, curve"));
}
