/*
 * Checks how credentials and custom connector lists are parsed, written out and stored in a
 * folder, and which typed URLs count as local. The parser and writer tests work on strings alone,
 * while each file test gets its own temporary folder and goes through load, save or clear. There
 * an absent credentials file is a success that holds nothing, and a broken one is an error with
 * context. Tables of cases drive the parser and URL tests, and a failing row prints its input so
 * that it can be found.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "config.hpp"
#include "support/temp_dir.hpp"

using namespace drevon_connector_core;
using config::Credentials;
using config::CustomConnectorConfig;
using drevon_connector_core::testing::TempDir;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream is destroyed at the end of the statement, so the file is flushed and closed
// before the caller loads it. The string's own length is used, so NUL bytes inside the text are
// written too.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

const Credentials kPaired{"dev-1", "tok-1", "wss://relay.example", "Studio", "https://api.example", std::nullopt};

}  // namespace

// In the object form key order is free, unknown keys are skipped and a null files proxy equals an
// absent one. In the array form position decides, and five strings give the same record as five
// strings plus null.
TEST(ConfigCredentials, reads_the_object_and_array_forms) {
    struct Case {
        const char* text;
        std::optional<std::string> files_proxy;
    };
    const Case cases[] = {
        {R"({"deviceId":"dev-1","deviceToken":"tok-1","relayUrl":"wss://relay.example","deviceName":"Studio","apiUrl":"https://api.example"})",
         std::nullopt},
        {R"({"apiUrl":"https://api.example","deviceName":"Studio","relayUrl":"wss://relay.example","deviceToken":"tok-1","deviceId":"dev-1","filesProxyUrl":null,"extra":[1,{"x":2}]})",
         std::nullopt},
        {R"( {"deviceId":"dev-1","deviceToken":"tok-1","relayUrl":"wss://relay.example","deviceName":"Studio","apiUrl":"https://api.example","filesProxyUrl":"https://files.example"} )",
         "https://files.example"},
        {R"(["dev-1","tok-1","wss://relay.example","Studio","https://api.example"])", std::nullopt},
        {R"(["dev-1","tok-1","wss://relay.example","Studio","https://api.example",null])", std::nullopt},
        {R"(["dev-1","tok-1","wss://relay.example","Studio","https://api.example","https://files.example"])",
         "https://files.example"},
    };
    for (const auto& c : cases) {
        auto read = config::parse_credentials(c.text);
        ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
        Credentials expected = kPaired;
        expected.files_proxy_url = c.files_proxy;
        EXPECT_EQ(*read, expected) << c.text;
    }
}

TEST(ConfigCredentials, rejects_any_flaw_in_the_whole_file) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Element positions count from 0, so the number in ["d","t","r",1,"a"] is reported as element
    // 3. Four elements are too few and seven too many, each with its own wording. A good object
    // followed by x is refused as well: the text must be used up to its end.
    const Case cases[] = {
        {R"({"deviceId":"d","deviceToken":"t","relayUrl":"r","deviceName":"n"})", "missing field `apiUrl`"},
        {R"({"deviceId":"d","deviceId":"d","deviceToken":"t","relayUrl":"r","deviceName":"n","apiUrl":"a"})",
         "duplicate key `deviceId`"},
        {R"({"deviceId":5,"deviceToken":"t","relayUrl":"r","deviceName":"n","apiUrl":"a"})",
         "invalid type: integer `5`, expected a string for key `deviceId`"},
        {R"({"deviceId":"d","deviceToken":"t","relayUrl":"r","deviceName":"n","apiUrl":null})",
         "invalid type: null, expected a string for key `apiUrl`"},
        {R"({"deviceId":"d","deviceToken":"t","relayUrl":"r","deviceName":"n","apiUrl":"a","filesProxyUrl":false})",
         "invalid type: boolean `false`, expected a string for key `filesProxyUrl`"},
        {R"({"deviceId":"d","deviceToken":"t","relayUrl":"r","deviceName":"n","apiUrl":"a"} x)", "parse error"},
        {R"(["d","t","r","n"])", "invalid length 4, expected struct Credentials with 6 elements"},
        {R"(["d","t","r","n","a",null,"x"])", "invalid length 7, expected fewer elements in array"},
        {R"(["d","t","r",1,"a"])", "invalid type: integer `1`, expected a string for element 3"},
        {R"("d")", "invalid type: string \"d\", expected struct Credentials"},
    };
    for (const auto& c : cases) {
        auto read = config::parse_credentials(c.text);
        ASSERT_FALSE(read.has_value()) << c.text;
        EXPECT_NE(read.error().find(c.error), std::string::npos) << c.text << " -> " << read.error();
    }
}

TEST(ConfigConnectors, reads_lists_of_objects_and_arrays) {
    auto read = config::parse_custom_connectors(
        R"([{"slug":"a","name":"A","url":"http://localhost/","more":1},["b","B","http://127.0.0.1/"]])");
    ASSERT_TRUE(read.has_value()) << read.error();
    const std::vector<CustomConnectorConfig> expected{{"a", "A", "http://localhost/"}, {"b", "B", "http://127.0.0.1/"}};
    EXPECT_EQ(*read, expected);
    auto empty = config::parse_custom_connectors(" [] ");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

// One bad entry costs the whole list. In the second case entry 0 is complete, yet the missing url
// of entry 1, counted from 0, turns the result into an error and no partial list is returned.
TEST(ConfigConnectors, rejects_the_whole_list_for_one_bad_entry) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"slug":"a","name":"A","url":"u"})", "invalid type: map, expected a sequence"},
        {R"([{"slug":"a","name":"A","url":"u"},{"slug":"b","name":"B"}])", "missing field `url` in entry 1"},
        {R"([{"slug":"a","name":"A","url":"u","name":"B"}])", "duplicate key `name`"},
        {R"([["a","A"]])", "invalid length 2, expected struct CustomConnectorConfig with 3 elements"},
        {R"([["a","A","u","x"]])", "invalid length 4, expected fewer elements in array"},
        {R"([null])", "invalid type: null, expected struct CustomConnectorConfig"},
        {"[]]", "parse error"},
    };
    for (const auto& c : cases) {
        auto read = config::parse_custom_connectors(c.text);
        ASSERT_FALSE(read.has_value()) << c.text;
        EXPECT_NE(read.error().find(c.error), std::string::npos) << c.text << " -> " << read.error();
    }
}

// The text is compared byte for byte: two spaces per level, fixed key order and no newline at the
// end. An absent files proxy is written as null, which the reader takes as absent again.
TEST(ConfigWriters, lay_out_the_files_exactly) {
    Credentials credentials = kPaired;
    credentials.device_name = "Zoë's \"Mac\"\n";
    EXPECT_EQ(config::serialize_credentials(credentials),
              "{\n"
              "  \"deviceId\": \"dev-1\",\n"
              "  \"deviceToken\": \"tok-1\",\n"
              "  \"relayUrl\": \"wss://relay.example\",\n"
              "  \"deviceName\": \"Zoë's \\\"Mac\\\"\\n\",\n"
              "  \"apiUrl\": \"https://api.example\",\n"
              "  \"filesProxyUrl\": null\n"
              "}");
    EXPECT_EQ(config::serialize_custom_connectors({}), "[]");
    EXPECT_EQ(config::serialize_custom_connectors({{"a", "A", "http://localhost/"}, {"b", "B", "u"}}),
              "[\n"
              "  {\n"
              "    \"slug\": \"a\",\n"
              "    \"name\": \"A\",\n"
              "    \"url\": \"http://localhost/\"\n"
              "  },\n"
              "  {\n"
              "    \"slug\": \"b\",\n"
              "    \"name\": \"B\",\n"
              "    \"url\": \"u\"\n"
              "  }\n"
              "]");
}

TEST(ConfigFiles, save_load_and_clear_round_trip) {
    TempDir dir;
    const fs::path config_dir = dir / "config";
    Credentials credentials = kPaired;
    credentials.files_proxy_url = "https://files.example";

    // The folder does not exist yet. The outer result tells whether loading worked and the inner
    // optional whether there was a file, so this must be a success without a value.
    auto missing = config::load_credentials(config_dir);
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());

    ASSERT_TRUE(config::save(config_dir, credentials).has_value());
    struct stat info {};
    ASSERT_EQ(::stat((config_dir / "credentials.json").c_str(), &info), 0);
    // The mask drops the file type bits that stat also puts into st_mode. The file holds the
    // device token, so only its owner may read or write it; the folder needs the execute bit as
    // well to be entered, hence 0700.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(config_dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    auto loaded = config::load_credentials(config_dir);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->value(), credentials);

    ASSERT_TRUE(config::clear(config_dir).has_value());
    EXPECT_FALSE(fs::exists(config_dir / "credentials.json"));
    ASSERT_TRUE(config::clear(config_dir).has_value());  // nothing there: still fine
    EXPECT_TRUE(fs::is_directory(config_dir));
}

// The two views of an error differ: message() gives the outermost context alone, while alternate()
// appends the cause after a colon. Each step builds on the folder the previous one left, so their
// order matters.
TEST(ConfigFiles, load_failures_name_the_file_and_the_cause) {
    TempDir dir;
    // The byte 0xFF cannot occur in UTF-8. The expected context says read and not parse, so the
    // encoding is checked before the JSON.
    write_file(dir / "credentials.json", "{\"deviceId\": \"\xFF\"}");
    auto bad_utf8 = config::load_credentials(dir.path());
    ASSERT_FALSE(bad_utf8.has_value());
    EXPECT_EQ(bad_utf8.error().alternate(), "failed to read credentials from " + (dir / "credentials.json").string() +
                                                ": stream did not contain valid UTF-8");

    write_file(dir / "connectors.json", "{}");
    auto not_a_list = config::load_custom_connectors(dir.path());
    ASSERT_FALSE(not_a_list.has_value());
    EXPECT_EQ(not_a_list.error().alternate(), "failed to parse connectors.json: invalid type: map, expected a sequence");
    EXPECT_EQ(read_file(dir / "connectors.json"), "{}");  // left as it is

    fs::remove(dir / "connectors.json");
    fs::create_directory(dir / "connectors.json");
    auto a_folder = config::load_custom_connectors(dir.path());
    ASSERT_FALSE(a_folder.has_value());
    EXPECT_EQ(a_folder.error().message(), "failed to read connectors from " + (dir / "connectors.json").string());

    // A folder with something inside cannot be removed like a plain file, so clear has to report a
    // failure here, whereas a missing file counts as success.
    fs::remove(dir / "credentials.json");
    fs::create_directories(dir / "credentials.json" / "inside");
    auto clear = config::clear(dir.path());
    ASSERT_FALSE(clear.has_value());
    EXPECT_EQ(clear.error().message(), "failed to remove credentials at " + (dir / "credentials.json").string());
}

TEST(ConfigFiles, special_huge_or_truncated_files_load_as_broken_without_blocking) {
    TempDir dir;
    const fs::path credentials = dir / "credentials.json";
    const fs::path connectors = dir / "connectors.json";
    const std::string read_credentials_error = "failed to read credentials from " + credentials.string();
    const std::string read_connectors_error = "failed to read connectors from " + connectors.string();

    // A FIFO without a writer: opening it for reading would wait for ever.
    ASSERT_EQ(::mkfifo(credentials.c_str(), 0600), 0);
    auto fifo = config::load_credentials(dir.path());
    ASSERT_FALSE(fifo.has_value());
    EXPECT_EQ(fifo.error().message(), read_credentials_error);
    // Without this, write_file below would open the FIFO for writing and wait for a reader that
    // never comes.
    fs::remove(credentials);

    // An endless device and a file far too large for a configuration file.
    fs::create_symlink("/dev/zero", connectors);
    auto device = config::load_custom_connectors(dir.path());
    ASSERT_FALSE(device.has_value());
    EXPECT_EQ(device.error().message(), read_connectors_error);
    fs::remove(connectors);
    {
        std::ofstream out(connectors, std::ios::binary);
        out << "[]";
    }
    // Grows the file to 314,572,800 bytes, with zeros after the list. The error expected is the
    // one for reading, so the size must be refused before parsing.
    fs::resize_file(connectors, 300u * 1024 * 1024);  // sparse: costs no disk
    auto huge = config::load_custom_connectors(dir.path());
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error().message(), read_connectors_error);

    // What follows a NUL byte is not ignored.
    write_file(credentials, std::string(R"(["d","t","wss://r","n","https://a",null])") + '\0' + "garbage}}}");
    // The part before the NUL is a complete six-element array. Code that treated the text as a C
    // string would stop there and report success, so the error shows that the whole length reaches
    // the parser.
    auto cut = config::load_credentials(dir.path());
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().message(), "failed to parse credentials");
}

TEST(ConfigLocalUrl, accepts_local_servers_in_normalised_form) {
    struct Case {
        const char* typed;
        const char* normalised;
    };
    const Case cases[] = {
        {"  http://localhost:8000/mcp \t", "http://localhost:8000/mcp"},
        {"\xE2\x80\x83http://localhost:8000/mcp\xC2\xA0", "http://localhost:8000/mcp"},  // Unicode spaces
        {"http://127.0.0.2:9000/x", "http://127.0.0.2:9000/x"},
        {"http://[::1]:8000/mcp", "http://[::1]:8000/mcp"},
        {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
        {"http://127.1:8000/mcp", "http://127.0.0.1:8000/mcp"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://2130706433/", "http://127.0.0.1/"},
        {"http://127.255.255.255./", "http://127.255.255.255/"},
        {"HTTP://LocalHost:80", "http://localhost/"},
        {"https://localhost:443/a/./b/../c", "https://localhost/a/c"},
        {"http://localhost:0080/", "http://localhost/"},
        {"http:localhost:8000\\mcp", "http://localhost:8000/mcp"},
        {"http://local\nhost/", "http://localhost/"},
        {"http://%6Cocalhost/", "http://localhost/"},
        {"http://localhost/a b?q=1 2#f g", "http://localhost/a%20b?q=1%202#f%20g"},
        {"http://localhost/caf\xC3\xA9", "http://localhost/caf%C3%A9"},
        {"http://user@evil.com@127.0.0.1/", "http://user%40evil.com@127.0.0.1/"},
        {"http://u:p@localhost/", "http://u:p@localhost/"},
    };
    for (const auto& c : cases) {
        auto url = config::validate_local_mcp_url(c.typed);
        ASSERT_TRUE(url.has_value()) << c.typed << ": " << url.error();
        EXPECT_EQ(*url, c.normalised) << c.typed;
    }
}

TEST(ConfigLocalUrl, rejects_with_the_message_for_the_first_failed_check) {
    const std::string invalid = "Enter a valid URL, e.g. http://127.0.0.1:8000/mcp";
    const std::string scheme = "The URL must start with http:// or https://";
    const std::string remote = "Only local servers are allowed (localhost, 127.0.0.1 or ::1).";
    struct Case {
        const char* typed;
        const std::string& message;
    };
    const Case cases[] = {
        {"not a url at all", invalid},
        {"", invalid},
        {"127.0.0.1:8000", invalid},
        {"http://", invalid},
        {"http://localhost:99999/", invalid},
        {"http://localhost:80a/", invalid},
        {"http://[::1/", invalid},
        {"http://[::g]/", invalid},
        {"http://127.0.0.256/", invalid},
        {"http://local host/", invalid},
        {"http://user@/", invalid},
        {"ftp://localhost/", scheme},
        {"localhost:8000", scheme},
        {"file:///etc/passwd", scheme},
        {"ws://localhost/", scheme},
        {"http://localhost./mcp", remote},
        {"http://sub.localhost/", remote},
        {"http://localhost.evil.com/", remote},
        {"http://127.0.0.1.evil.com/", remote},
        {"http://128.0.0.1/", remote},
        {"http://0.0.0.0/", remote},
        {"http://[::2]/", remote},
        {"http://[::ffff:127.0.0.1]/", remote},
        {"http://example.com/mcp", remote},
        {"http://b\xC3\xBC" "cher.example/", remote},
    };
    for (const auto& c : cases) {
        auto url = config::validate_local_mcp_url(c.typed);
        ASSERT_FALSE(url.has_value()) << c.typed << " -> " << *url;
        EXPECT_EQ(url.error(), c.message) << c.typed;
    }
}
