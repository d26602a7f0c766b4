/*
 * Starts the program inside an application bundle so that it runs on independently of the
 * connector. The blocking work goes to the pool: the executable's path is worked out from the
 * bundle's property list or folder name, then two forks lead to the exec. A close-on-exec pipe
 * runs from the children back to the parent; it carries an errno value when a step fails and ends
 * without one when the exec closes it. The argument and environment arrays must be complete before
 * the first fork, since the children may make only async-signal-safe calls.
 */
#include "platform/launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "runtime/blocking.hpp"
#include "runtime/timeout.hpp"

extern char** environ;

namespace drevon_connector_core::platform {

using util::ErrorChain;

namespace {

// Replaces the five predefined XML entities and character references.
std::string decode_xml_text(std::string_view text) {
    std::string result;
    while (!text.empty()) {
        auto amp = text.find('&');
        result.append(text.substr(0, amp));
        if (amp == std::string_view::npos) break;
        text.remove_prefix(amp);
        auto semi = text.find(';');
        if (semi == std::string_view::npos) {
            result.append(text);
            break;
        }
        auto entity = text.substr(1, semi - 1);
        std::optional<unsigned long> code;
        if (entity == "amp") code = '&';
        else if (entity == "lt") code = '<';
        else if (entity == "gt") code = '>';
        else if (entity == "quot") code = '"';
        else if (entity == "apos") code = '\'';
        else if (entity.size() > 1 && entity[0] == '#') {
            bool hex = entity[1] == 'x' || entity[1] == 'X';
            std::string digits(entity.substr(hex ? 2 : 1));
            char* end = nullptr;
            unsigned long value = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
            if (!digits.empty() && end && *end == '\0' && value > 0 && value <= 0x10FFFF) code = value;
        }
        // An unknown entity, or a reference outside 1 to 0x10FFFF, is copied as written with its
        // semicolon, so "&foo;" stays "&foo;".
        if (!code) {
            result.append(text.substr(0, semi + 1));
        } else if (*code < 0x80) {
            result.push_back(static_cast<char>(*code));
        } else {
            // UTF-8 encoding of the code point.
            unsigned long c = *code;
            // The branches write the bytes before the last one, which the shared push below adds.
            // U+20AC takes the middle form: 0xE2, 0x82, then 0xAC.
            if (c < 0x800) {
                result.push_back(static_cast<char>(0xC0 | (c >> 6)));
            } else if (c < 0x10000) {
                result.push_back(static_cast<char>(0xE0 | (c >> 12)));
                result.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            } else {
                result.push_back(static_cast<char>(0xF0 | (c >> 18)));
                result.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
                result.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            }
            result.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
        text.remove_prefix(semi + 1);
    }
    return result;
}

// The <string> value that follows <key>`key`</key> in an XML property list.
std::optional<std::string> plist_string(std::string_view xml, std::string_view key) {
    // This is a plain text search, not an XML parse: the first matching key element counts, and
    // only white space may stand between it and its string element. Anything else gives none.
    std::string key_element = fmt::format("<key>{}</key>", key);
    auto at = xml.find(key_element);
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = xml.substr(at + key_element.size());
    auto start = rest.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    constexpr std::string_view open = "<string>";
    constexpr std::string_view close = "</string>";
    if (rest.substr(0, open.size()) != open) return std::nullopt;
    rest.remove_prefix(open.size());
    auto end = rest.find(close);
    if (end == std::string_view::npos) return std::nullopt;
    return decode_xml_text(rest.substr(0, end));
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

// --- code that runs in the forked children: async-signal-safe calls only ----

[[noreturn]] void report_and_exit(int report_fd, int error) {
    // The int is far below the pipe's atomic write size, so it arrives whole. _exit skips the exit
    // handlers and stream buffers copied from the parent, which must not run or be flushed a
    // second time.
    while (::write(report_fd, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

[[noreturn]] void exec_detached(const char* program, char* const* argv, char* const* envp, int report_fd,
                                int max_fd) {
    if (::setsid() < 0) report_and_exit(report_fd, errno);
    // The session leader forks once more and exits: the application is then
    // nobody's child here (it is re-parented) and can never take a terminal.
    pid_t application = ::_Fork();
    if (application < 0) report_and_exit(report_fd, errno);
    if (application > 0) ::_exit(0);

    // The loop below overwrites descriptors 0 to 2, so a report pipe that landed there, because a
    // standard stream was closed, is first copied to 3 or higher.
    if (report_fd <= STDERR_FILENO) {
        report_fd = ::fcntl(report_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (report_fd < 0) ::_exit(127);
    }
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) report_and_exit(report_fd, errno);
    for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
        if (::dup2(null_fd, target) < 0) report_and_exit(report_fd, errno);
    }
    if (null_fd > STDERR_FILENO) ::close(null_fd);
    if (::chdir("/") < 0) report_and_exit(report_fd, errno);

    // Nothing of the connector's is handed on: every other descriptor closes at
    // exec (the report pipe too, which tells the parent the exec succeeded),
    // and signals start with default dispositions and an empty mask.
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 4 /* CLOSE_RANGE_CLOEXEC */) != 0)
#endif
    {
        // Used when the system call is not available or fails. Marking rather than closing keeps
        // `report_fd` usable for an execve error.
        for (int fd = STDERR_FILENO + 1; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // Exec resets caught signals but leaves ignored ones ignored, hence the explicit reset. It
    // comes before the mask is emptied so that a signal held back until then cannot run one of the
    // connector's handlers here. The calls for SIGKILL and SIGSTOP fail, and that is ignored.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        ::sigaction(signal_number, &default_action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    ::execve(program, argv, envp);
    report_and_exit(report_fd, errno);
}

// ---------------------------------------------------------------------------

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Blocks until the application has been executed or has failed to be.
std::expected<void, ErrorChain> start_detached(const std::filesystem::path& executable) {
    // Everything the children need is prepared before the fork.
    std::vector<std::string> argument_texts = {executable.string()};
    auto argv = pointers(argument_texts);
    std::vector<std::string> environment_texts;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) environment_texts.emplace_back(*entry);
    auto envp = pointers(environment_texts);
    long open_max = ::sysconf(_SC_OPEN_MAX);
    // A limit of 1024 is used as it is; an unknown one (-1) or one of 1048576 becomes 65536, which
    // bounds the fallback loop in the child.
    int max_fd = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;

    int report[2];
    // Close-on-exec also keeps a process started meanwhile by another thread from holding the
    // write end past its exec, which would put off the end of stream awaited below.
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(ErrorChain(std::strerror(errno)).context("creating a pipe"));
    pid_t session_leader = ::_Fork();
    if (session_leader == 0) exec_detached(argument_texts[0].c_str(), argv.data(), envp.data(), report[1], max_fd);
    // Saved because close may change errno. The parent has to give up its own write end before
    // reading, or the read loop would never see the end of stream.
    int fork_error = errno;
    ::close(report[1]);
    if (session_leader < 0) {
        ::close(report[0]);
        return std::unexpected(ErrorChain(std::strerror(fork_error)).context("forking"));
    }

    // End of stream without a report: the exec succeeded.
    int reported = 0;
    std::size_t received = 0;
    while (received < sizeof reported) {
        ssize_t count = ::read(report[0], reinterpret_cast<char*>(&reported) + received, sizeof reported - received);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        received += static_cast<std::size_t>(count);
    }
    ::close(report[0]);
    int status = 0;
    while (::waitpid(session_leader, &status, 0) < 0 && errno == EINTR) {
    }
    // A report goes before the exit status: a failed setsid also gives status 127, but only the
    // report tells the cause.
    if (received == sizeof reported) return std::unexpected(ErrorChain(std::strerror(reported)));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(ErrorChain("the launch was interrupted"));
    return {};
}

}  // namespace

std::expected<std::filesystem::path, ErrorChain> bundle_executable(const std::filesystem::path& bundle_path) {
    // "/Apps/Foo.app/" has an empty file name, so its parent "/Apps/Foo.app" is used; otherwise
    // the folder name below would be empty.
    auto bundle = bundle_path.has_filename() ? bundle_path : bundle_path.parent_path();
    std::string name;
    if (auto plist = read_file(bundle / "Contents" / "Info.plist")) {
        if (auto value = plist_string(*plist, "CFBundleExecutable")) name = *value;
    }
    if (name.empty()) {
        // Also reached for an empty value in the list. "Foo.app" gives "Foo" and "My.Tool.app"
        // gives "My.Tool"; a folder without the ending keeps its full name.
        name = bundle.extension() == ".app" ? bundle.stem().string() : bundle.filename().string();
        if (name.empty()) return std::unexpected(ErrorChain("the bundle has no name"));
    } else if (name == "." || name == ".." || name.find('/') != std::string::npos ||
               name.find('\0') != std::string::npos) {
        // The plist is outside input: it must not point out of Contents/MacOS.
        return std::unexpected(ErrorChain(fmt::format("invalid CFBundleExecutable \"{}\"", name)));
    }
    return bundle / "Contents" / "MacOS" / name;
}

runtime::Task<std::expected<void, ErrorChain>> open_application(std::filesystem::path bundle, runtime::Duration limit) {
    auto context = fmt::format("opening {}", bundle.string());
    // Named rather than a temporary of the co_await expression: g++ 12 destroys
    // such a capturing temporary twice.
    auto work = [bundle]() -> std::expected<void, ErrorChain> {
        // Reading the list, reading the pipe and waitpid all block, hence the pool. The lambda has
        // its own copy of the path and so does not depend on the coroutine's frame.
        auto executable = bundle_executable(bundle);
        if (!executable) return std::unexpected(executable.error());
        auto result = start_detached(*executable);
        if (!result) return std::unexpected(result.error().context(fmt::format("starting {}", executable->string())));
        return {};
    };
    auto started = co_await runtime::timeout(limit, runtime::spawn_blocking(std::move(work)));
    // The outer result tells whether the limit was kept, the inner one how the launch went.
    if (!started) co_return std::unexpected(ErrorChain(std::string(TIMED_OUT)).context(context));
    if (!*started) co_return std::unexpected(started->error().context(context));
    co_return std::expected<void, ErrorChain>{};
}

}  // namespace drevon_connector_core::platform
