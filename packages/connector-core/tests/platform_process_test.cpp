/*
 * Runs real programs such as sh, sleep, cat and printf to check how child processes are started,
 * fed, read, waited for and ended. Two layers are covered: run_process, which collects output and
 * status under a time limit, and ChildProcess, whose pipes, waits and kill the tests drive
 * themselves. LineReader sits on top of an output pipe and splits it into lines. Tests that end a
 * child early give sleep a duration used nowhere else and search /proc for it, so they see only
 * their own child.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "runtime/block_on.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace platform = drevon_connector_core::platform;
namespace runtime = drevon_connector_core::runtime;
namespace asio = boost::asio;
using drevon_connector_core::testing::TempDir;
using platform::ChildProcess;
using platform::ProcessOptions;
using platform::Stdio;
using runtime::Task;
using namespace std::chrono_literals;
using drevon_connector_core::testing::wait_until;

namespace {

// Returns an empty string when the file cannot be opened. The /proc scan relies on this, because a
// process may vanish between listing and reading.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Child processes of this test program (running or zombie) whose command line
// contains `marker`, found through /proc without reaping anything.
std::vector<pid_t> our_children_with(const std::string& marker) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        // Only names made up entirely of digits are process folders.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto stat = read_text(entry.path() / "stat");
        // The process name in parentheses may itself contain ")" or spaces, so the fields are
        // counted from the last ")". An empty read has none and is skipped.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        fields >> state >> parent;
        // Comparing the parent pid leaves out processes from other runs of these tests that happen
        // to use the same marker.
        if (parent != ::getpid()) continue;
        auto cmdline = read_text(entry.path() / "cmdline");
        if (cmdline.find(marker) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

// The default limit of 10 seconds turns a child that hangs into a failed test.
auto run(ProcessOptions options, runtime::Duration limit = 10s) {
    return runtime::block_on(platform::run_process(std::move(options), limit));
}

}  // namespace

TEST(PlatformProcess, exit_status_tells_codes_from_signals) {
    struct Case {
        std::vector<std::string> script;
        std::optional<int> code;
        std::optional<int> signal;
    };
    // In the last two rows the shell sends the signal to itself through $$, so it dies from the
    // signal and has no exit code. Code and signal exclude each other.
    std::vector<Case> cases = {
        {{"exit 0"}, 0, std::nullopt},
        {{"exit 1"}, 1, std::nullopt},
        {{"exit 77"}, 77, std::nullopt},
        {{"kill -9 $$"}, std::nullopt, SIGKILL},
        {{"kill -TERM $$"}, std::nullopt, SIGTERM},
    };
    for (const auto& c : cases) {
        auto result = run({"sh", {"-c", c.script[0]}, {}, {}});
        ASSERT_TRUE(result) << result.error().alternate();
        EXPECT_EQ(result->status.code, c.code) << c.script[0];
        EXPECT_EQ(result->status.signal, c.signal) << c.script[0];
        // An empty code compared with 0 gives false, so death by a signal must not count as
        // success.
        EXPECT_EQ(result->status.success(), c.code == 0) << c.script[0];
    }
    EXPECT_EQ((platform::ExitStatus{.code = 2, .signal = std::nullopt}.describe()), "exit status 2");
    EXPECT_EQ((platform::ExitStatus{.code = std::nullopt, .signal = SIGKILL}.describe()), "killed by signal 9 (Killed)");
}

TEST(PlatformProcess, captures_both_streams_even_beyond_a_pipe_buffer) {
    // 200 kB on each stream: reading one stream to its end before the other would
    // deadlock once the other pipe fills.
    auto result = run({"sh",
                       {"-c", "printf out; printf err >&2; head -c 200000 /dev/zero; head -c 200000 /dev/zero >&2"},
                       {},
                       {}});
    ASSERT_TRUE(result) << result.error().alternate();
    EXPECT_TRUE(result->status.success());
    // Three bytes of text plus 200000 zero bytes. The zeros also show that the output is not cut
    // at the first NUL.
    ASSERT_EQ(result->standard_output.size(), 200003u);
    ASSERT_EQ(result->standard_error.size(), 200003u);
    EXPECT_EQ(result->standard_output.substr(0, 3), "out");
    EXPECT_EQ(result->standard_error.substr(0, 3), "err");
}

TEST(PlatformProcess, arguments_reach_the_child_untouched) {
    // A shell would expand, split or run most of these. The empty string checks that an argument
    // without content is not dropped.
    std::vector<std::string> arguments = {"two words", "it's \"quoted\"", "a; rm -rf /tmp/x", "$HOME", "*", "`id`",
                                          "", "back\\slash", "line\nbreak"};
    // printf itself receives %s\0 and repeats that format for each argument, writing a NUL after
    // each. NUL cannot occur inside an argument, so it separates even the one with a line break.
    std::vector<std::string> printf_arguments = {"%s\\0"};
    printf_arguments.insert(printf_arguments.end(), arguments.begin(), arguments.end());
    auto result = run({"printf", printf_arguments, {}, {}});
    ASSERT_TRUE(result) << result.error().alternate();
    std::vector<std::string> received;
    std::string_view rest = result->standard_output;
    while (!rest.empty()) {
        // Every piece ends with a NUL: "two words" has it at index 9, so 10 bytes are removed. The
        // empty argument has it at index 0 and gives an empty entry.
        auto end = rest.find('\0');
        received.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    EXPECT_EQ(received, arguments);
}

TEST(PlatformProcess, only_the_three_standard_streams_are_inherited) {
    int leaked = ::dup2(STDERR_FILENO, 57);
    // dup2 leaves close-on-exec off on 57, so the descriptor is inheritable unless the code that
    // starts the child prevents it.
    ASSERT_EQ(leaked, 57);
    // ls is started without a shell, so /proc/self is the child that run_process created.
    auto result = run({"ls", {"/proc/self/fd"}, {}, {}});
    ::close(leaked);
    ASSERT_TRUE(result) << result.error().alternate();
    // ls itself opens one more descriptor for the folder it lists.
    EXPECT_EQ(result->standard_output.find("57"), std::string::npos) << result->standard_output;
}

TEST(PlatformProcess, working_folder_and_environment_additions_apply) {
    TempDir folder;
    // ZELVO_ADDED is a new variable and HOME replaces an existing one. The semicolon and space in
    // the value must arrive as plain text.
    auto result = run({"sh",
                       {"-c", "pwd; printf '%s|%s\\n' \"$ZELVO_ADDED\" \"$HOME\""},
                       folder.path(),
                       {{"ZELVO_ADDED", "a b;c"}, {"HOME", "/nowhere"}}});
    ASSERT_TRUE(result) << result.error().alternate();
    // The temporary folder may be reached through a symbolic link, so the expected path is
    // resolved first.
    EXPECT_EQ(result->standard_output,
              std::filesystem::canonical(folder.path()).string() + "\na b;c|/nowhere\n");
}

TEST(PlatformProcess, start_failures_are_clear_errors) {
    TempDir folder;
    std::filesystem::create_directory(folder / "bin");
    {
        // A newly created file has no execute permission, and the inner block closes it before the
        // cases run.
        std::ofstream(folder / "bin" / "not-executable") << "#!/bin/sh\n";
    }
    struct Case {
        ProcessOptions options;
        std::string expected;
    };
    // A bare name is looked up on the search path, where a file that cannot be executed counts as
    // not found. A name with a slash skips the search and gets the system's own error. A missing
    // working folder is named in the message, as it would otherwise look like a missing program.
    std::vector<Case> cases = {
        {{"zelvo-no-such-program", {}, {}, {}},
         "could not start \"zelvo-no-such-program\": not found on the search path"},
        {{"not-executable", {}, {}, {{"PATH", (folder / "bin").string()}}},
         "could not start \"not-executable\": not found on the search path"},
        {{"/nonexistent/zelvo-program", {}, {}, {}},
         "could not start \"/nonexistent/zelvo-program\": No such file or directory"},
        {{"true", {}, folder / "missing", {}},
         "could not start \"true\": in working folder " + (folder / "missing").string() +
             ": No such file or directory"},
    };
    for (const auto& c : cases) {
        auto result = run(c.options);
        ASSERT_FALSE(result) << c.options.program;
        EXPECT_EQ(result.error().alternate(), c.expected);
        // Callers tell a time limit from other failures through is_timed_out, so a failed start
        // must not match.
        EXPECT_FALSE(platform::is_timed_out(result.error()));
    }
}

TEST(PlatformProcess, time_limit_kills_and_reaps_the_child) {
    // The sleep lasts about 10 seconds and the limit is 100 ms, so only the time limit can end
    // this run early.
    auto result = run({"sleep", {"10.0101"}, {}, {}}, 100ms);
    ASSERT_FALSE(result);
    EXPECT_TRUE(platform::is_timed_out(result.error()));
    EXPECT_EQ(result.error().alternate(), "\"sleep\" did not finish in time: timed out");
    // Reaped before run_process returned: neither running nor a zombie.
    EXPECT_TRUE(our_children_with("10.0101").empty());
}

TEST(PlatformProcess, aborting_the_task_kills_and_reaps_the_child) {
    asio::io_context io;
    // The 60 second limit is longer than the sleep, so it cannot be what ends the child here.
    auto handle = runtime::spawn(io.get_executor(), platform::run_process({"sleep", {"10.0202"}, {}, {}}, 60s));
    // The context runs on a second thread because this one blocks in wait_until. The work guard
    // keeps run_for from returning while the context is idle, and 10 seconds is its upper bound.
    std::thread runner([&] {
        auto guard = asio::make_work_guard(io);
        io.run_for(10s);
    });
    // Aborting before the child is visible could cancel a task that has not started anything yet.
    ASSERT_TRUE(wait_until([] { return !our_children_with("10.0202").empty(); }));
    handle.abort();
    EXPECT_TRUE(wait_until([&] { return handle.is_finished(); }));
    EXPECT_TRUE(wait_until([] { return our_children_with("10.0202").empty(); }));
    // Ends run_for before its 10 seconds are over, so that join returns promptly.
    io.stop();
    runner.join();
}

TEST(PlatformProcess, line_reader_splits_lines_and_cuts_over_long_ones) {
    struct Case {
        const char* output;
        std::vector<std::pair<std::string, bool>> lines;  // text, cut
    };
    // With a limit of 5 bytes, "abcdefgh" is handed over as "abcde" with the cut flag, "fgh" is
    // dropped, and the next line "xy" arrives intact. A carriage return before the line feed is
    // removed. Text after the last line feed still counts as a line, but empty output gives none.
    // The backslash sequences are turned into control characters by printf, not by C++.
    const std::vector<Case> cases = {
        {"a\\r\\nb\\n", {{"a", false}, {"b", false}}},
        {"last without a line feed", {{"last ", true}}},
        {"abc", {{"abc", false}}},
        {"\\n\\n", {{"", false}, {"", false}}},
        {"abcdefgh\\nxy\\r\\n", {{"abcde", true}, {"xy", false}}},
        {"", {}},
    };
    using Lines = std::vector<std::pair<std::string, bool>>;
    for (const auto& c : cases) {
        // The lambda captures by reference and its closure is a temporary. That holds because
        // block_on finishes the coroutine before the full expression ends.
        auto lines = runtime::block_on([&]() -> Task<Lines> {
            auto executor = co_await asio::this_coro::executor;
            auto child = ChildProcess::spawn(executor, {"printf", {c.output}, {}, {}}, {Stdio::null(), Stdio::pipe()});
            if (!child) co_return Lines{};
            platform::LineReader reader(*child->take_stdout(), 5);
            Lines seen;
            for (;;) {
                auto line = co_await reader.next();
                // The outer layer is empty on a read error, the inner one at the end of the
                // output. Both stop the loop.
                if (!line || !*line) break;
                seen.emplace_back((*line)->text, (*line)->cut);
            }
            (void)co_await child->wait();
            co_return seen;
        }());
        EXPECT_EQ(lines, c.lines) << c.output;
    }
}

TEST(PlatformProcess, line_reader_hands_over_a_16_MiB_line_whole) {
    // No line feed inside, and no two neighbouring 8 KiB blocks alike, so a
    // lost, doubled or reordered block shows.
    std::string line(std::size_t{16} << 20, '\0');
    // The i / 8192 term shifts each block: index 0 gives 'a' and index 8192 gives 'f', so the same
    // position in the next block is 5 letters further on. Without that term the shift would be 4.
    for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<char>('a' + (i * 7919 + i / 8192) % 26);
    // The short second line shows that reading goes on at the right byte after the long one.
    const std::string output = line + "\r\nafter\n";
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // A pipe holds far less than 16 MiB, so write blocks until the reader drains it. Writing from
    // this thread before reading would never finish.
    std::thread writer([&] {
        // write may accept only part of the data, so each round goes on from the bytes already
        // done. Closing the descriptor afterwards gives the reader its end of output.
        for (std::size_t done = 0; done < output.size();) {
            const auto written = ::write(ends[1], output.data() + done, output.size() - done);
            if (written <= 0) break;
            done += static_cast<std::size_t>(written);
        }
        ::close(ends[1]);
    });
    asio::io_context io;
    // The limit is 64 MiB, four times the line length, so the line must not be cut.
    platform::LineReader reader(platform::PipeStream(io, ends[0]), std::size_t{64} << 20);
    auto lines = runtime::block_on(io, [&]() -> Task<std::vector<platform::LineReader::Line>> {
        std::vector<platform::LineReader::Line> seen;
        for (;;) {
            auto next = co_await reader.next();
            if (!next || !*next) co_return seen;
            // The two stars unwrap the result and then the optional, and the move avoids copying
            // 16 MiB.
            seen.push_back(std::move(**next));
        }
    }());
    writer.join();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_FALSE(lines[0].cut);
    EXPECT_EQ(lines[0].text.size(), line.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print both 16 MiB strings.
    EXPECT_TRUE(lines[0].text == line) << "the line arrived changed";
    EXPECT_EQ(lines[1].text, "after");
}

TEST(PlatformProcess, dropping_a_child_kills_and_reaps_it) {
    asio::io_context io;
    auto child = ChildProcess::spawn(io.get_executor(), {"sleep", {"10.0303"}, {}, {}}, {});
    ASSERT_TRUE(child) << child.error().alternate();
    pid_t pid = child->pid();
    // Until the child has run exec, /proc shows it with this program's command line.
    ASSERT_TRUE(wait_until([&] { return our_children_with("10.0303") == std::vector<pid_t>{pid}; }));
    // Assigning an error destroys the ChildProcess held in the variable. The io context is never
    // run in this test, so the cleanup must not depend on it.
    child = std::unexpected(drevon_connector_core::util::ErrorChain("dropped"));
    EXPECT_TRUE(wait_until([] { return our_children_with("10.0303").empty(); }));
}

TEST(PlatformProcess, child_pipes_carry_input_and_output) {
    auto echoed = runtime::block_on([]() -> Task<std::string> {
        auto executor = co_await runtime::current_executor();
        auto child = ChildProcess::spawn(executor, {"cat", {}, {}, {}}, {Stdio::pipe(), Stdio::pipe(), Stdio::null()});
        EXPECT_TRUE(child);
        auto in = child->take_stdin();
        auto out = child->take_stdout();
        // Each pipe can be taken only once, so a second take gives nothing. The same goes for
        // stderr, which was not opened as a pipe.
        EXPECT_FALSE(child->take_stdin());
        EXPECT_FALSE(child->take_stderr());
        co_await asio::async_write(*in, asio::buffer(std::string_view("line one\nline two\n")), asio::use_awaitable);
        in->close();  // end of input: cat exits
        std::string text;
        // The read has no fixed length and goes on until the pipe closes, so end of file is the
        // expected outcome. as_tuple returns it as a value, where use_awaitable alone would throw.
        auto [error, count] = co_await asio::async_read(*out, asio::dynamic_buffer(text),
                                                        asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(error, asio::error::eof);
        (void)count;
        auto status = co_await child->wait();
        EXPECT_TRUE(status && status->success());
        co_return text;
    }());
    EXPECT_EQ(echoed, "line one\nline two\n");
}

TEST(PlatformProcess, writing_to_a_child_that_has_gone_is_an_error_not_a_crash) {
    auto error = runtime::block_on([]() -> Task<boost::system::error_code> {
        auto executor = co_await runtime::current_executor();
        auto child = ChildProcess::spawn(executor, {"true", {}, {}, {}}, {Stdio::pipe(), Stdio::null(), Stdio::null()});
        EXPECT_TRUE(child);
        auto in = child->take_stdin();
        // Waiting first makes sure that the child, and with it the reading end of the pipe, is
        // gone before the write.
        co_await child->wait();
        // The temporary string lives until the whole co_await expression is done, so the buffer
        // stays valid during the write.
        auto [error, count] =
            co_await asio::async_write(*in, asio::buffer(std::string(1000, 'x')), asio::as_tuple(asio::use_awaitable));
        (void)count;
        co_return error;
    }());
    // A write to a pipe without a reader raises SIGPIPE, whose default action ends the process.
    // Getting broken_pipe here shows that this did not happen.
    EXPECT_EQ(error, asio::error::broken_pipe);
}

TEST(PlatformProcess, stderr_can_go_to_a_file) {
    TempDir folder;
    auto log = folder / "child.log";
    // The file starts with a line of its own, so the final comparison shows that the child's
    // output is appended and does not replace it.
    std::ofstream(log) << "earlier\n";
    runtime::block_on([&]() -> Task<void> {
        auto executor = co_await runtime::current_executor();
        auto child = ChildProcess::spawn(executor, {"sh", {"-c", "echo to-log >&2"}, {}, {}},
                                         {Stdio::null(), Stdio::null(), Stdio::to_file(log)});
        EXPECT_TRUE(child);
        co_await child->wait();
    }());
    EXPECT_EQ(read_text(log), "earlier\nto-log\n");
}

TEST(PlatformProcess, blocking_wait_kill_and_try_wait) {
    asio::io_context io;
    auto child = ChildProcess::spawn(io.get_executor(), {"sleep", {"10.0404"}, {}, {}}, {});
    ASSERT_TRUE(child);
    // The outer layer reports errors, the inner one is empty while the child still runs. Running
    // out of time is therefore a success without a status.
    auto still = child->wait_for(20ms);
    ASSERT_TRUE(still);
    EXPECT_FALSE(*still);
    EXPECT_FALSE(*child->try_wait());
    ASSERT_TRUE(child->kill());
    auto ended = child->wait_for(5s);
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ((*ended)->signal, SIGKILL);
    // After the reap the pid is no longer ours: kill must not signal it.
    EXPECT_TRUE(child->kill());
    // The status is remembered after the child has been collected, so asking again gives the same
    // answer.
    EXPECT_EQ(*child->try_wait(), *ended);
    EXPECT_TRUE(our_children_with("10.0404").empty());
}

TEST(PlatformProcess, async_wait_is_cancellable_and_leaves_the_child_running) {
    runtime::block_on([]() -> Task<void> {
        auto executor = co_await runtime::current_executor();
        auto child = ChildProcess::spawn(executor, {"sleep", {"10.0505"}, {}, {}}, {});
        EXPECT_TRUE(child);
        // timeout returns false when the limit passes first, and the inner wait is then cancelled
        // after 20 ms.
        bool finished = co_await runtime::timeout(20ms, [&]() -> Task<void> { co_await child->wait(); }());
        EXPECT_FALSE(finished);
        EXPECT_FALSE(*child->try_wait());
        EXPECT_TRUE(child->kill());
        // A cancelled wait must not use up the child: this second wait still receives the status,
        // which is SIGKILL from the kill above.
        auto status = co_await child->wait();
        EXPECT_TRUE(status && status->signal == SIGKILL);
    }());
}
