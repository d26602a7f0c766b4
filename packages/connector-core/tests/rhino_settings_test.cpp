/*
 * Checks the code that gives a plug-in a startup record in Rhino's XML settings file. The text
 * edit, with_startup_record, is compared with whole fixture documents and has three outcomes: an
 * error, nothing to write, or the new text. The file tests run write_startup_record in a temporary
 * home and look at what it leaves on disk: content, mode, links, lock file and temporary copy.
 * read_startup_registered then reads the state back, and setup_lock is tried for contention and
 * for folders it cannot create.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "rhino_setup/settings.hpp"
#include "support/temp_dir.hpp"
#include "support/text_files.hpp"
#include "util/file_lock.hpp"

namespace fs = std::filesystem;
using namespace drevon_connector_core::rhino_setup;
using drevon_connector_core::testing::read_text;
using drevon_connector_core::testing::TempDir;
using drevon_connector_core::testing::write_text;

namespace {

// INSERTED and REBUILT contain this path literally, so a change here must be made in both. It has
// no characters that XML escapes, which is why it can stand there unchanged.
const fs::path PLUGIN = "/pkgs/rhinomcp/1.2.0/net8.0/rhinomcp.rhp";

// Rhino's settings, cut down to what the search looks at.
const std::string BARE = R"(<?xml version="1.0" encoding="utf-8"?>
<settings id="2.0">
  <settings>
    <child key="PlugInRegistry">
        <entry key="CacheVersion">3</entry>
      <child key="0a0a0a0a-other">
        <entry key="Name">Other</entry>
      </child>
    </child>
  </settings>
</settings>
)";

// BARE with the plug-in's entry inserted after CacheVersion, at its indent.
const std::string INSERTED = R"(<?xml version="1.0" encoding="utf-8"?>
<settings id="2.0">
  <settings>
    <child key="PlugInRegistry">
        <entry key="CacheVersion">3</entry>
        <child key="f0b5b632-cc3c-43e7-bc88-da29c47b98bc">
          <entry key="AddToHelpMenu">False</entry>
          <entry key="LoadMode">1</entry>
          <entry key="Type">16</entry>
          <entry key="Name">rhinomcp</entry>
          <entry key="IsDotNETPlugIn">True</entry>
          <entry key="DirectoryInstall">False</entry>
          <entry key="Commands">
            <list>
              <value>2;mcpstart;mcpstart</value>
              <value>2;mcpstop;mcpstop</value>
              <value>2;mcptest;mcptest</value>
              <value>2;mcpversion;mcpversion</value>
            </list>
          </entry>
          <child key="PlugIn">
            <entry key="FileName">/pkgs/rhinomcp/1.2.0/net8.0/rhinomcp.rhp</entry>
          </child>
        </child>
      <child key="0a0a0a0a-other">
        <entry key="Name">Other</entry>
      </child>
    </child>
  </settings>
</settings>
)";

// An entry as Rhino itself might leave it: its own order and extra keys.
std::string existing_entry(std::string_view load_mode, std::string_view file) {
    // Both arguments go into the XML as they are, so callers must pass text that needs no
    // escaping. The entry sits four spaces deep, the indent that REBUILT uses too.
    std::string text = R"(<settings>
  <child key="PlugInRegistry">
    <entry key="CacheVersion">3</entry>
    <child key="f0b5b632-cc3c-43e7-bc88-da29c47b98bc">
      <entry key="Name">rhinomcp</entry>
)";
    // An empty load_mode leaves the whole line out instead of writing an empty element, which
    // gives an entry with no LoadMode of its own.
    if (!load_mode.empty()) text += "      <entry key=\"LoadMode\">" + std::string(load_mode) + "</entry>\n";
    // The Extra key shows which kind of edit took place: it survives a change of the load mode in
    // place and is gone after a rebuild, as REBUILT does not have it.
    text += R"(      <entry key="Extra">kept</entry>
      <child key="PlugIn">
        <entry key="FileName">)" + std::string(file) + R"(</entry>
      </child>
    </child>
  </child>
</settings>
)";
    return text;
}

// The same document after a rebuild: the fresh block at the entry's own indent.
const std::string REBUILT = R"(<settings>
  <child key="PlugInRegistry">
    <entry key="CacheVersion">3</entry>
    <child key="f0b5b632-cc3c-43e7-bc88-da29c47b98bc">
      <entry key="AddToHelpMenu">False</entry>
      <entry key="LoadMode">1</entry>
      <entry key="Type">16</entry>
      <entry key="Name">rhinomcp</entry>
      <entry key="IsDotNETPlugIn">True</entry>
      <entry key="DirectoryInstall">False</entry>
      <entry key="Commands">
        <list>
          <value>2;mcpstart;mcpstart</value>
          <value>2;mcpstop;mcpstop</value>
          <value>2;mcptest;mcptest</value>
          <value>2;mcpversion;mcpversion</value>
        </list>
      </entry>
      <child key="PlugIn">
        <entry key="FileName">/pkgs/rhinomcp/1.2.0/net8.0/rhinomcp.rhp</entry>
      </child>
    </child>
  </child>
</settings>
)";

// Expects text with bare line feeds: "a\nb" becomes "a\r\nb", but a "\r\n" already present would
// become "\r\r\n".
std::string crlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// A temporary home for one test or one table row. The constructor only works out the settings path
// and puts no file there, so a test can start from a missing file or write its own.
struct Home {
    TempDir dir;
    RhinoSetupConfig config;
    fs::path settings;
    Home() {
        config.home = dir.path();
        // The dereference relies on config.home being set just before; without a home
        // settings_file returns nullopt.
        settings = *settings_file(config);
    }
};

}  // namespace

TEST(RhinoSettings, settings_file_lies_under_home_and_needs_one) {
    RhinoSetupConfig config;
    config.home = "/home/ann";
    EXPECT_EQ(settings_file(config),
              fs::path("/home/ann/Library/Application Support/McNeel/Rhinoceros/8.0/settings/"
                       "settings-Scheme__Default.xml"));
    // Without a home there is no path at all, rather than one relative to the working directory.
    config.home.reset();
    EXPECT_EQ(settings_file(config), std::nullopt);
}

TEST(RhinoSettings, edits_match_their_fixtures_byte_for_byte) {
    // The same plug-in in another version's folder. The file name no longer equals PLUGIN, which
    // makes the existing entry stale and forces a rebuild.
    const std::string moved = "/pkgs/rhinomcp/1.1.0/net8.0/rhinomcp.rhp";
    // An entry with the right file name and a LoadMode of 0 has just that value replaced, so " 0 "
    // becomes "1" and the spaces go with it. A different file name or a missing LoadMode replaces
    // the entire entry. In the CRLF rows the new lines must take the document's own line ending.
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    } cases[] = {
        {"inserted after CacheVersion", BARE, INSERTED},
        {"inserted with CRLF", crlf(BARE), crlf(INSERTED)},
        {"load mode 0 becomes 1, nothing else", existing_entry("0", PLUGIN.string()),
         existing_entry("1", PLUGIN.string())},
        {"load mode with spaces around 0", existing_entry(" 0 ", PLUGIN.string()),
         existing_entry("1", PLUGIN.string())},
        {"another file name: rebuilt", existing_entry("1", moved), REBUILT},
        {"no load mode of its own: rebuilt", existing_entry("", PLUGIN.string()), REBUILT},
        {"rebuilt with CRLF", crlf(existing_entry("0", moved)), crlf(REBUILT)},
    };
    for (const auto& c : cases) {
        auto edited = with_startup_record(c.before, PLUGIN);
        // The outer result tells success from error, and the inner optional is empty when the text
        // needs no change. Both are checked before the double dereference below.
        ASSERT_TRUE(edited.has_value()) << c.name << ": " << edited.error();
        ASSERT_TRUE(edited->has_value()) << c.name << ": nothing to write";
        EXPECT_EQ(**edited, c.after) << c.name;
    }
}

TEST(RhinoSettings, an_entry_in_force_needs_no_write) {
    // Whitespace around the 1, tabs included, still counts as load mode 1. The edit does not tidy
    // it up, because that alone would cause a write.
    for (const auto& text : {existing_entry("1", PLUGIN.string()), existing_entry(" 1 ", PLUGIN.string()),
                             crlf(existing_entry("\t1\t", PLUGIN.string()))}) {
        auto edited = with_startup_record(text, PLUGIN);
        ASSERT_TRUE(edited.has_value()) << edited.error();
        EXPECT_FALSE(edited->has_value()) << text;
    }
    EXPECT_FALSE(with_startup_record(INSERTED, PLUGIN)->has_value()) << "a repeat of the insertion";

    // A CacheVersion on the registry's own line: the block gets the line's
    // indentation only, and a second edit finds it in force.
    auto once = with_startup_record("  <child key=\"PlugInRegistry\"><entry key=\"CacheVersion\">3</entry>\n", PLUGIN);
    ASSERT_TRUE(once.has_value() && once->has_value());
    // The line feed at the start of the searched text proves that the block begins on a new line,
    // below the one holding the registry and CacheVersion.
    EXPECT_NE((*once)->find("\n  <child key=\"f0b5b632-cc3c-43e7-bc88-da29c47b98bc\">\n"), std::string::npos) << **once;
    auto twice = with_startup_record(**once, PLUGIN);
    ASSERT_TRUE(twice.has_value()) << twice.error();
    EXPECT_FALSE(twice->has_value()) << "a second edit of the inserted block";
}

TEST(RhinoSettings, unusable_settings_give_their_texts) {
    std::string unclosed = existing_entry("1", "/pkgs/old.rhp");
    // Removes the entry's own closing line: four spaces, the eight characters of the closing tag
    // and the line feed make 13. The registry's closing tag is still there, and simple tag
    // counting would take it for the end of the entry, so the edit must report an error instead.
    unclosed.replace(unclosed.find("    </child>\n  </child>"), 13, "");
    // The new block goes in after the line feed that ends the CacheVersion line. With no line feed
    // there is no such place, whereas the one-line registry in the test above ends in one and is
    // accepted.
    std::string no_feed = R"(<child key="PlugInRegistry"><entry key="CacheVersion">3</entry>)";
    // A LoadMode left open: the next closing tag is another entry's, which an edit must not swallow.
    std::string open_load_mode = existing_entry("0", PLUGIN.string());
    // Skips the 0 itself and erases the eight characters of the closing tag after it.
    open_load_mode.erase(open_load_mode.find("0</entry>") + 1, 8);
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"<settings>\n</settings>\n", "Rhino's settings have no plug-in registry yet"},
        {"<child key=\"PlugInRegistry\">\n</child>\n", "Rhino's plug-in registry has no CacheVersion entry"},
        // A CacheVersion before the registry does not count.
        {"<entry key=\"CacheVersion\">3</entry>\n<child key=\"PlugInRegistry\">\n</child>\n",
         "Rhino's plug-in registry has no CacheVersion entry"},
        {no_feed, "Rhino's plug-in registry is malformed"},
        {unclosed, "Rhino's registry entry for the plug-in is malformed"},
        {open_load_mode, "Rhino's registry entry for the plug-in is malformed"},
        // An entry that does not start its own line.
        {"<child key=<child key=\"f0b5b632-cc3c-43e7-bc88-da29c47b98bc\">\n<child key=</child>",
         "Rhino's registry entry for the plug-in is malformed"},
    };
    for (const auto& c : cases) {
        auto edited = with_startup_record(c.text, PLUGIN);
        ASSERT_FALSE(edited.has_value()) << c.text;
        // These texts are compared in full, so rewording one in the code means changing it here as
        // well.
        EXPECT_EQ(edited.error(), c.error) << c.text;
    }
}

TEST(RhinoSettings, block_escapes_the_path) {
    // The apostrophe stays as it is. Each character is escaped once: "<" must end up as "&lt;",
    // not as "&amp;lt;", which is what escaping the ampersands last would give.
    EXPECT_EQ(xml_escape(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&quot;e'f");
    const std::string block = startup_record_block("\t", "\r\n", "/p/&<>\"'.rhp");
    // The arguments are the indent, the line ending and the path. FileName lies two levels of two
    // spaces below the block's indent, hence the tab followed by four spaces.
    EXPECT_NE(block.find("\t    <entry key=\"FileName\">/p/&amp;&lt;&gt;&quot;'.rhp</entry>\r\n"), std::string::npos);
    // The block brings its own final line ending, so whatever follows the insertion point stays on
    // a separate line.
    EXPECT_TRUE(block.ends_with("\t</child>\r\n"));
}

TEST(RhinoSettings, write_replaces_the_file_keeping_its_mode_and_a_repeat_writes_nothing) {
    Home home;
    write_text(home.settings, BARE);
    ::chmod(home.settings.c_str(), 0640);
    // Holds spaces and the four characters that get escaped, so the repeat below works only if the
    // comparison uses the escaped form as well.
    const fs::path odd = "/pkgs/a&b <c> \"d\"/rhinomcp.rhp";

    auto first = write_startup_record(odd, home.config);
    ASSERT_TRUE(first.has_value()) << first.error();
    // True means that the file was written; the repeat below returns false because the record is
    // already in force.
    EXPECT_TRUE(*first);
    const std::string written = read_text(home.settings);
    EXPECT_NE(written.find("<entry key=\"FileName\">/pkgs/a&amp;b &lt;c&gt; &quot;d&quot;/rhinomcp.rhp</entry>"),
              std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(home.settings.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries and keeps the permission bits. A
    // replacement file would not have mode 0640 by itself, so the write has to carry it over.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_FALSE(fs::exists(home.settings.parent_path() / "settings-Scheme__Default.xml.zelvo-tmp"));
    // The lock file stays behind after the write, unlike the temporary copy.
    EXPECT_TRUE(fs::exists(home.settings.parent_path() / ".zelvo-startup.lock"));
    EXPECT_TRUE(read_startup_registered(home.config));

    // The escaped form is what the repeat looks for: it finds it and leaves the file alone.
    auto second = write_startup_record(odd, home.config);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_FALSE(*second);
    struct stat again {};
    ASSERT_EQ(::stat(home.settings.c_str(), &again), 0);
    // Renaming a new copy over the path would give it another inode, so an equal number shows that
    // the file is still the one from the first write.
    EXPECT_EQ(again.st_ino, info.st_ino) << "the file was replaced";
}

TEST(RhinoSettings, a_settings_file_that_is_a_link_stays_one_and_its_target_is_written) {
    struct Case {
        const char* name;
        // Makes the settings path lead to `real`, given the settings folder.
        std::function<void(const fs::path& settings, const fs::path& real)> link;
    } cases[] = {
        {"a link to a file elsewhere",
         [](const fs::path& settings, const fs::path& real) { fs::create_symlink(real, settings); }},
        {"a relative link",
         [](const fs::path& settings, const fs::path& real) {
             // A relative link is resolved from the folder that holds it, not from the working
             // directory, so the target is computed from the settings folder.
             fs::create_symlink(fs::relative(real, settings.parent_path()), settings);
         }},
        {"a chain of two links",
         [](const fs::path& settings, const fs::path& real) {
             // The path leads from settings to middle.xml and on to the real file. A write that
             // followed one link only would replace middle.xml and leave the real file unchanged.
             fs::create_symlink(real, real.parent_path() / "middle.xml");
             fs::create_symlink(real.parent_path() / "middle.xml", settings);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        const fs::path real = home.dir.path() / "synced" / "rhino-settings.xml";
        write_text(real, BARE);
        ::chmod(real.c_str(), 0640);
        // The link needs an existing folder to be created in, and so far only the real file has
        // been written.
        fs::create_directories(home.settings.parent_path());
        c.link(home.settings, real);

        auto written = write_startup_record(PLUGIN, home.config);
        ASSERT_TRUE(written.has_value()) << written.error();
        EXPECT_TRUE(*written);
        // Renaming a temporary copy over the settings path itself would turn the link into a
        // regular file and leave the target with the old content.
        EXPECT_TRUE(fs::is_symlink(home.settings)) << "the link is kept";
        EXPECT_EQ(read_text(real), INSERTED);
        struct stat info {};
        ASSERT_EQ(::stat(real.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0640u);
        EXPECT_TRUE(read_startup_registered(home.config));
        // Both folders are searched, since a temporary copy could be left beside the link or
        // beside its target.
        for (const auto& folder : {home.settings.parent_path(), real.parent_path()}) {
            for (const auto& entry : fs::directory_iterator(folder))
                EXPECT_EQ(entry.path().string().find("zelvo-tmp"), std::string::npos) << entry.path();
        }
    }
}

TEST(RhinoSettings, failed_writes_leave_the_settings_untouched) {
    struct Case {
        const char* name;
        std::function<void(Home&)> arrange;
        // Only the start of the message is fixed here, as some of the texts end in a colon and go
        // on with a reason.
        std::string error_start;
    } cases[] = {
        {"another holder of the startup lock",
         [](Home&) {},  // the lock is taken below
         std::string(SETUP_BUSY)},
        {"the temporary copy cannot be made",
         [](Home& home) { fs::create_directories(home.settings.parent_path() / "settings-Scheme__Default.xml.zelvo-tmp"); },
         "couldn't write Rhino's settings: "},
        {"a folder where the lock file goes",
         [](Home& home) { fs::create_directories(home.settings.parent_path() / ".zelvo-startup.lock"); },
         "Couldn't lock Rhino setup."},
        {"not UTF-8",
         [](Home& home) { write_text(home.settings, "<child key=\"PlugInRegistry\">\xff\n"); },
         "couldn't read Rhino's settings file: "},
        {"a link to nothing",
         [](Home& home) {
             // The file written before arrange runs has to go first, because create_symlink fails
             // on a path that exists.
             fs::remove(home.settings);
             fs::create_symlink(home.dir.path() / "gone.xml", home.settings);
         },
         "couldn't read Rhino's settings file: "},
    };
    for (auto& c : cases) {
        Home home;
        write_text(home.settings, BARE);
        c.arrange(home);
        // Read after arrange, as some rows change the settings file themselves; the comparison is
        // with the state just before the write.
        const std::string before = read_text(home.settings);
        // Declared outside the if so that the lock is still held during the write below. A lock
        // kept in "taken" alone would end with that block.
        std::optional<drevon_connector_core::util::FileLock> other;
        if (c.error_start == SETUP_BUSY) {
            auto taken = drevon_connector_core::util::try_lock_file(home.settings.parent_path() / ".zelvo-startup.lock");
            ASSERT_TRUE(taken.has_value());
            other = std::move(*taken);
        }
        auto written = write_startup_record(PLUGIN, home.config);
        ASSERT_FALSE(written.has_value()) << c.name;
        EXPECT_TRUE(written.error().starts_with(c.error_start)) << c.name << ": " << written.error();
        EXPECT_EQ(read_text(home.settings), before) << c.name;
        // Writing through the dangling link would create its target, so the failed write must not
        // leave gone.xml behind.
        EXPECT_FALSE(fs::exists(home.dir.path() / "gone.xml")) << c.name;
    }
}

TEST(RhinoSettings, a_missing_settings_file_gets_its_folder_and_lock_but_no_file) {
    Home home;
    // Nothing has been created under this home yet. The lock lies in the settings folder and is
    // taken before the settings are read, so the folder and the lock file appear even though the
    // call then fails.
    auto written = write_startup_record(PLUGIN, home.config);
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().starts_with("couldn't read Rhino's settings file: ")) << written.error();
    EXPECT_TRUE(fs::is_regular_file(home.settings.parent_path() / ".zelvo-startup.lock"));
    EXPECT_FALSE(fs::exists(home.settings));
}

TEST(RhinoSettings, setup_lock_failures_give_the_rhino_texts) {
    Home home;
    auto first = setup_lock(INSTALL_LOCK_FILE, home.config);
    ASSERT_TRUE(first.has_value()) << first.error();
    // "first" still holds the lock. The second attempt must fail at once instead of waiting, and
    // it must do so within the same process too.
    auto second = setup_lock(INSTALL_LOCK_FILE, home.config);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "Another Zelvo app is setting up Rhino. Try again shortly.");
    EXPECT_TRUE(setup_lock(STARTUP_LOCK_FILE, home.config).has_value()) << "the two lock files are independent";
    // Frees the lock while "first" is still in scope; without this the next attempt would find it
    // busy.
    first->release();
    EXPECT_TRUE(setup_lock(INSTALL_LOCK_FILE, home.config).has_value());

    RhinoSetupConfig homeless;
    homeless.home.reset();
    EXPECT_EQ(setup_lock(INSTALL_LOCK_FILE, homeless).error(), "Rhino's settings location is unknown.");

    TempDir blocked;
    // The settings path runs through Library under the home, so a plain file of that name keeps
    // the folders from being created.
    write_text(blocked / "Library", "a file where a folder goes");
    RhinoSetupConfig config;
    config.home = blocked.path();
    EXPECT_EQ(setup_lock(INSTALL_LOCK_FILE, config).error(), "Couldn't prepare Rhino setup.");
}

TEST(RhinoSettings, registered_only_with_load_mode_1_in_the_entrys_own_part) {
    // Starts from an entry without a LoadMode and inserts one before FileName, inside the nested
    // PlugIn child. A plain search of the entry's text would find it and wrongly report the
    // plug-in as registered.
    std::string nested_only = existing_entry("", PLUGIN.string());
    nested_only.replace(nested_only.find("<entry key=\"FileName\">"), 0, "<entry key=\"LoadMode\">1</entry>");
    // The check looks at the load mode and not at the file name: an entry for /elsewhere.rhp
    // counts as registered, although write_startup_record with PLUGIN would rebuild it.
    struct Case {
        const char* name;
        std::optional<std::string> text;
        bool registered;
    } cases[] = {
        {"no settings file", std::nullopt, false},
        {"no entry", BARE, false},
        {"load mode 1", existing_entry("1", PLUGIN.string()), true},
        {"load mode 1 with spaces, another file", existing_entry(" 1 ", "/elsewhere.rhp"), true},
        {"load mode 0", existing_entry("0", PLUGIN.string()), false},
        {"load mode only inside the nested child", nested_only, false},
    };
    for (const auto& c : cases) {
        Home home;
        // Without a text no file is written, which is the case of a missing settings file; that
        // reads as not registered rather than as an error.
        if (c.text) write_text(home.settings, *c.text);
        EXPECT_EQ(read_startup_registered(home.config), c.registered) << c.name;
    }
    RhinoSetupConfig homeless;
    homeless.home.reset();
    // An unknown home also gives a plain false, where setup_lock reports an error text.
    EXPECT_FALSE(read_startup_registered(homeless));
}
