// Fitting large tool results for the relay: where the size thresholds fall,
// how replacement files are named, and what the model is told when a text
// cannot be attached or saved.
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "connectors/fit.hpp"
#include "runtime/block_on.hpp"
#include "support/temp_dir.hpp"

using namespace drevon_connector_core;
using namespace drevon_connector_core::connectors;
using nlohmann::json;
using drevon_connector_core::testing::TempDir;

namespace {

// Builds the one shape that fit treats as text: type "text" with a string under "text". The notes
// that fit writes have the same shape, so the tests also use this to build the expected output.
json text_item(std::string text) { return json{{"type", "text"}, {"text", std::move(text)}}; }

// Decodes a padded blob back to its bytes, so a test can compare an attachment with the text that
// went in. Four characters stand for three bytes, which makes the buffer exactly as long as
// EVP_DecodeBlock needs.
std::string decode_base64(const std::string& blob) {
    std::string out(blob.size() / 4 * 3, '\0');
    // The return value is the number of bytes written, or a negative number for malformed input.
    // It has to be checked before the cast to an unsigned size below.
    int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(blob.data()), static_cast<int>(blob.size()));
    if (length < 0) throw std::runtime_error("invalid base64");
    // EVP_DecodeBlock keeps the bytes the padding stands for; drop them.
    std::size_t padding = 0;
    // One '=' stands for one surplus byte: "YWI=" decodes to length 3 with padding 1, which leaves
    // the two bytes "ab".
    for (auto it = blob.rbegin(); it != blob.rend() && *it == '='; ++it) ++padding;
    out.resize(static_cast<std::size_t>(length) - padding);
    return out;
}

// A file that can't be opened reads as an empty string instead of throwing. The callers compare
// against long texts, so a missing file still fails their expectation.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Records every staging call: the file name and whether it came from the
// thread that runs the caller's task.
struct Stager {
    // Without a refusal, staging grants a path in the folder. With one, it returns that text as
    // the error.
    explicit Stager(std::filesystem::path folder, std::optional<std::string> refusal = std::nullopt)
        : folder(std::move(folder)), refusal(std::move(refusal)) {}
    std::filesystem::path folder;
    std::optional<std::string> refusal;
    std::vector<std::string> names;
    bool called_on_caller_thread = false;
    // Taken when the Stager is built, so build it on the thread that later blocks in run_fit.
    // Otherwise the thread comparison says nothing.
    std::thread::id caller = std::this_thread::get_id();

    // The returned function holds a pointer to this Stager, which must therefore stay alive and in
    // place until the run has ended. The fields have no lock, so read them only after run_fit has
    // returned.
    fit::StageFn function() {
        return [this](std::string_view name) -> std::expected<std::filesystem::path, std::string> {
            // Recorded before the refusal is looked at, so a refused request counts as a staging
            // call too.
            names.emplace_back(name);
            if (std::this_thread::get_id() == caller) called_on_caller_thread = true;
            if (refusal) return std::unexpected(*refusal);
            // Only names the target. Nothing is created here, so a file found at this path later
            // was written by fit itself.
            return folder / name;
        };
    }
};

// Blocks until the task is done, which is why the stager can be taken by reference. The default
// slug and tool are the ones NAME_PATTERN expects; a test that passes others needs its own
// pattern.
ToolResult run_fit(ToolResult result, Stager& stager, std::string slug = "blender",
                   std::string tool = "get_scene_info") {
    return runtime::block_on(fit::fit(std::move(slug), std::move(tool), std::move(result), stager.function()));
}

// Group 1 is the token of the call, group 2 the item's number within it and group 3 the extension.
// regex_match has to cover the whole name, so a folder in front of it would not match.
const std::regex NAME_PATTERN(R"(blender-get_scene_info-([0-9a-f]{8})-(\d+)\.(json|txt))");

}  // namespace

TEST(Fit, results_without_an_oversized_text_pass_unchanged) {
    TempDir temp;
    Stager stager{temp.path()};
    // Twice the 100,000 bytes that may stay inline, so an item below would be replaced if its
    // large string were taken for a result text.
    const std::string big(200'000, 'x');
    // The second item sits exactly on the limit, which still counts as inline. The large ones each
    // miss the text shape in one way: another type, no type, a type that isn't a string, a text
    // that isn't a string, a bare string, or a blob inside a resource.
    ToolResult input{{text_item("small"),
                      text_item(std::string(fit::INLINE_LIMIT, 'a')),
                      json{{"type", "image"}, {"data", big}, {"mimeType", "image/png"}},
                      json{{"type", "image"}, {"text", big}},
                      json{{"text", big}},
                      json{{"type", "text"}, {"text", json::array({big})}},
                      json{{"type", 7}, {"text", big}},
                      json(big),
                      json{{"type", "resource"}, {"resource", {{"uri", "a"}, {"blob", big}}}}},
                     true};
    auto output = run_fit(input, stager);
    EXPECT_EQ(output, input);
    EXPECT_TRUE(stager.names.empty());
}

TEST(Fit, sizes_decide_between_inline_attachment_and_staged_file) {
    TempDir temp;
    struct Case {
        std::string text;
        const char* expected;  // "inline", "attached" or "staged"
        // Thousands of bytes, rounded up: 100,001 bytes are reported as 101 KB and 637,500 bytes
        // as 638 KB.
        std::size_t kilobytes;
    };
    const std::string euro = "\xE2\x82\xAC";  // three bytes, one character
    std::string euros;
    // Gives 120,000 bytes but only 40,000 characters. A limit counted in characters would leave
    // this text inline.
    for (int i = 0; i < 40'000; ++i) euros += euro;
    // The cases sit on both sides of each threshold. Base64 turns 637,500 bytes into 637,500 / 3 *
    // 4 = 850,000 characters; one byte more starts a new group and gives 850,004, which no longer
    // fits in an attachment.
    const Case cases[] = {
        {std::string(100'000, 'a'), "inline", 0},
        {std::string(100'001, 'a'), "attached", 101},
        {euros, "attached", 120},                      // counted in bytes, not characters
        {std::string(637'500, 'b'), "attached", 638},  // base64 of exactly 850,000 characters
        {std::string(637'501, 'b'), "staged", 638},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.size());
        // A new stager for each case, so the number of recorded names belongs to this case alone.
        Stager stager{temp.path()};
        auto output = run_fit(ToolResult{{text_item(c.text)}, std::nullopt}, stager);
        // An absent error flag must stay absent and not turn into false.
        EXPECT_EQ(output.is_error, std::nullopt);
        if (std::string_view(c.expected) == "inline") {
            EXPECT_EQ(output.content, (std::vector<json>{text_item(c.text)}));
            continue;
        }
        if (std::string_view(c.expected) == "attached") {
            // An attachment takes two items, the note first and the resource after it. The
            // assertion stops the test before an index past the end is used.
            ASSERT_EQ(output.content.size(), 2u);
            const auto& resource = output.content[1].at("resource");
            const auto name = resource.at("uri").get<std::string>();
            EXPECT_TRUE(std::regex_match(name, NAME_PATTERN)) << name;
            EXPECT_EQ(output.content[0], text_item(fmt::format(
                                             "The result's text ({} KB) is attached as {}. Read that file.",
                                             c.kilobytes, name)));
            EXPECT_EQ(output.content[1].at("type"), "resource");
            // Just uri, mimeType and blob; an extra key would fail here.
            EXPECT_EQ(resource.size(), 3u);
            EXPECT_EQ(resource.at("mimeType"), "text/plain");
            const auto blob = resource.at("blob").get<std::string>();
            EXPECT_LE(blob.size(), fit::BLOB_LIMIT);
            EXPECT_EQ(decode_base64(blob), c.text);
            EXPECT_TRUE(stager.names.empty());
            continue;
        }
        // A staged text leaves one note and no resource, and the note gives the full path instead
        // of the bare name.
        ASSERT_EQ(stager.names.size(), 1u);
        const auto path = temp.path() / stager.names[0];
        EXPECT_EQ(output.content,
                  (std::vector<json>{text_item(fmt::format(
                      "The result's text ({} KB) is too large to send. It is saved on the user's computer at {}; "
                      "fetch it with fetchFileFromDevice.",
                      c.kilobytes, path.string()))}));
        EXPECT_EQ(read_file(path), c.text);
    }
}

TEST(Fit, the_blob_is_standard_padded_base64) {
    TempDir temp;
    Stager stager{temp.path()};
    // High bytes give '/' in the RFC 4648 alphabet; a two-byte tail gives one '='.
    std::string text;
    // 33,333 * 3 bytes plus the five below make 100,004, just over the inline limit, so the text
    // is attached and there is a blob to look at.
    for (int i = 0; i < 33'333; ++i) text += "ab?";
    text += "ab";
    text.push_back('\xff');
    text.push_back('\xfe');
    text.push_back('\xfb');
    ASSERT_EQ(text.size(), 100'004u);
    auto output = run_fit(ToolResult{{text_item(text)}, std::nullopt}, stager);
    ASSERT_EQ(output.content.size(), 2u);
    const auto blob = output.content[1]["resource"]["blob"].get<std::string>();
    std::string expected;
    for (int i = 0; i < 33'333; ++i) expected += "YWI/";
    // The tail "ab\xff" encodes to "YWL/" and the last two bytes, fe fb, to "/vs=". A URL-safe
    // alphabet would put '_' in place of '/', and an unpadded encoder would drop the '='.
    expected += "YWL//vs=";
    EXPECT_EQ(blob, expected);
}

TEST(Fit, items_are_numbered_per_call_share_one_token_and_are_named_by_kind) {
    TempDir temp;
    Stager stager{temp.path()};
    // Builds a valid JSON array of 150,003 bytes: too large for inline, small enough to attach.
    // The closing 0 is there because JSON allows no comma before the bracket.
    std::string array = "[";
    for (int i = 0; i < 30'000; ++i) array += "1234,";
    array += "0]";
    // White space around the value still leaves valid JSON, while the " x" after it in the next
    // text does not. That one must be named and typed as plain text although it starts like JSON.
    const std::string spaced_json = "  \n" + array + "\n ";
    const std::string json_then_more = array + " x";
    const std::string plain(150'000, 'p');
    ToolResult input{{text_item("first"), text_item(array), json{{"type", "image"}, {"data", "AAAA"}},
                      text_item(spaced_json), text_item(json_then_more), text_item(plain)},
                     true};
    auto output = run_fit(input, stager);
    EXPECT_EQ(output.is_error, std::optional<bool>(true));
    // Six items go in and four of them become a note plus an attachment, so ten come out. The
    // small text and the image keep their place in the order but use up no number.
    ASSERT_EQ(output.content.size(), 10u);
    EXPECT_EQ(output.content[0], text_item("first"));
    EXPECT_EQ(output.content[3], (json{{"type", "image"}, {"data", "AAAA"}}));

    struct Expected {
        // The note that belongs to the attachment is at index - 1.
        std::size_t index;  // of the attachment
        const char* number;
        const char* extension;
        const char* media_type;
        const std::string* text;
    };
    const Expected expected[] = {
        {2, "1", "json", "application/json", &array},
        {5, "2", "json", "application/json", &spaced_json},
        {7, "3", "txt", "text/plain", &json_then_more},
        {9, "4", "txt", "text/plain", &plain},
    };
    // Filled from the first attachment; the later ones must carry the same token.
    std::optional<std::string> token;
    for (const auto& e : expected) {
        SCOPED_TRACE(e.number);
        const auto& resource = output.content[e.index].at("resource");
        const auto name = resource.at("uri").get<std::string>();
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(name, parts, NAME_PATTERN)) << name;
        if (!token) token = parts[1].str();
        EXPECT_EQ(parts[1].str(), *token);
        EXPECT_EQ(parts[2].str(), e.number);
        EXPECT_EQ(parts[3].str(), e.extension);
        EXPECT_EQ(resource.at("mimeType"), e.media_type);
        // Compared with the original text, so the white space around spaced_json must survive as
        // well.
        EXPECT_EQ(decode_base64(resource.at("blob").get<std::string>()), *e.text);
        EXPECT_NE(output.content[e.index - 1].at("text").get<std::string>().find(name), std::string::npos);
    }
    // Each call draws its own token.
    Stager again{temp.path()};
    auto second = run_fit(ToolResult{{text_item(plain)}, std::nullopt}, again);
    std::smatch parts;
    const auto name = second.content.at(1).at("resource").at("uri").get<std::string>();
    ASSERT_TRUE(std::regex_match(name, parts, NAME_PATTERN));
    EXPECT_NE(parts[1].str(), *token);
}

TEST(Fit, staged_files_are_named_after_slug_and_tool_and_written_off_the_calling_thread) {
    TempDir temp;
    Stager stager{temp.path()};
    // 700,009 bytes, or 933,348 characters as base64, which is over the blob limit. The text is
    // valid JSON, hence the json extension in the expected name.
    const std::string huge = "{\"v\": \"" + std::string(700'000, 'z') + "\"}";
    auto output = run_fit(ToolResult{{text_item(huge)}, std::nullopt}, stager, "kicad", "execute");
    ASSERT_EQ(stager.names.size(), 1u);
    EXPECT_TRUE(std::regex_match(stager.names[0], std::regex(R"(kicad-execute-[0-9a-f]{8}-1\.json)")))
        << stager.names[0];
    // The flag is set when a staging call runs on the thread that built the stager, which is the
    // one waiting in run_fit.
    EXPECT_FALSE(stager.called_on_caller_thread);
    EXPECT_EQ(read_file(temp.path() / stager.names[0]), huge);
    ASSERT_EQ(output.content.size(), 1u);
}

TEST(Fit, a_text_that_cannot_be_staged_or_written_is_reported_in_the_note) {
    TempDir temp;
    std::filesystem::create_directory(temp / "taken.txt");
    struct Case {
        const char* name;
        std::optional<std::string> refusal;
        // The second case points to a folder that is never created. Staging succeeds there and
        // opening the file for writing is what fails.
        std::filesystem::path folder;
        std::string reason;
    };
    const Case cases[] = {
        {"staging refused", "file transfers aren't set up", temp.path(), "file transfers aren't set up"},
        {"folder missing", std::nullopt, temp / "missing", "No such file or directory"},
    };
    const std::string text(700'000, 'q');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stager stager{c.folder, c.refusal};
        // The item after the large one must come through unchanged: a failed save alters only the
        // note for that text.
        auto output = run_fit(ToolResult{{text_item(text), text_item("after")}, std::nullopt}, stager);
        EXPECT_EQ(output.content,
                  (std::vector<json>{
                      text_item("The result's text (700 KB) is too large to send, and couldn't be saved on the "
                                "user's computer: " +
                                c.reason),
                      text_item("after")}));
    }
    // A folder where the file should go: the system's description of the failure.
    auto stage = [&](std::string_view) -> std::expected<std::filesystem::path, std::string> {
        // Ignores the requested name and returns the directory created at the top of the test,
        // which can't be opened as a file.
        return temp / "taken.txt";
    };
    auto output = runtime::block_on(fit::fit("s", "t", ToolResult{{text_item(text)}, std::nullopt}, stage));
    EXPECT_EQ(output.content, (std::vector<json>{text_item("The result's text (700 KB) is too large to send, and "
                                                           "couldn't be saved on the user's computer: "
                                                           "Is a directory")}));
}
