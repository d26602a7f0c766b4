// Unpacking in a child process under the kernel's limits. The child parses and
// writes into the private staging folder; the parent only reads its answer,
// checks each name, and never touches the package's bytes again.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "bundle_install.hpp"

namespace zelvo::bundle_install {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool ADDRESS_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool ADDRESS_SANITIZER = true;
#else
constexpr bool ADDRESS_SANITIZER = false;
#endif
#else
constexpr bool ADDRESS_SANITIZER = false;
#endif

// The child's answer: one of these, then the items, each ended by a NUL, or
// the reason it stopped.
constexpr char ITEMS = 'i';
constexpr char REFUSED = 'r';

std::string too_much(const std::string& why) { return std::string(TOO_MUCH_FOR_AN_INSTALL) + ": " + why; }

// The child's address space now, from /proc/self/statm (in pages).
std::uint64_t address_space_bytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "re");
    if (!statm) return 0;
    unsigned long long pages = 0;
    if (std::fscanf(statm, "%llu", &pages) != 1) pages = 0;
    std::fclose(statm);
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

bool set_limit(int resource, std::uint64_t value) {
    const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    return ::setrlimit(resource, &limit) == 0;
}

// Everything but the address space can only be lowered, which any process may.
bool limit_child(const UnpackRules& rules) {
    // A write past the file-size limit fails instead of ending the child.
    ::signal(SIGXFSZ, SIG_IGN);
    if (!set_limit(RLIMIT_CPU, UNPACK_CPU_SECONDS) || !set_limit(RLIMIT_FSIZE, rules.max_unpacked_bytes) ||
        !set_limit(RLIMIT_NOFILE, UNPACK_OPEN_FILES) || !set_limit(RLIMIT_CORE, 0))
        return false;
    if (ADDRESS_SANITIZER) return true;
    const auto held = address_space_bytes();
    return held > 0 && set_limit(RLIMIT_AS, held + UNPACK_MEMORY_CEILING);
}

[[noreturn]] void unpack_as_child(const SealedCopy& package, int destination, const UnpackRules& rules,
                                  int answer) {
    // The parent's mapping of the package would count against the child's
    // address space: the child reads the copy through its descriptor instead.
    if (!package.bytes().empty())
        ::munmap(const_cast<char*>(package.bytes().data()), package.bytes().size());
    if (!limit_child(rules)) {
        const std::string why = std::string(1, REFUSED) + "couldn't limit the unpacking: " + std::strerror(errno);
        write_all(answer, why.data(), why.size());
        ::_exit(0);
    }
    try {
        const auto items = unpack_from(package.fd(), destination, rules);
        if (!items) {
            const std::string why = REFUSED + items.error();
            write_all(answer, why.data(), why.size());
        } else {
            write_all(answer, &ITEMS, 1);
            for (const auto& item : *items) write_all(answer, item.c_str(), item.size() + 1);
        }
    } catch (const std::bad_alloc&) {
        static constexpr char WHY[] = "rthe package asks for more memory or work than an install may use: "
                                      "its unpacking ran out of memory";
        write_all(answer, WHY, sizeof WHY - 1);
    }
    ::_exit(0);
}

// A top-level item's name as the parent takes it: one plain name, nothing a
// child gone wrong could use to reach past the staging folder.
bool plain_name(std::string_view name) {
    return !name.empty() && name.size() <= NAME_MAX && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos;
}

std::expected<std::vector<std::string>, std::string> read_answer(std::string_view answer, const UnpackRules& rules) {
    if (answer.empty()) return std::unexpected(too_much("its unpacking ended without an answer"));
    if (answer.front() == REFUSED) return std::unexpected(std::string(answer.substr(1)));
    if (answer.front() != ITEMS) return std::unexpected(too_much("its unpacking answered nonsense"));
    std::vector<std::string> items;
    answer.remove_prefix(1);
    while (!answer.empty()) {
        const auto end = answer.find('\0');
        if (end == std::string_view::npos || items.size() == rules.max_entries || !plain_name(answer.substr(0, end)))
            return std::unexpected(too_much("its unpacking answered nonsense"));
        items.emplace_back(answer.substr(0, end));
        answer.remove_prefix(end + 1);
    }
    return items;
}

std::string why_it_ended(const Child::Outcome& outcome) {
    if (outcome.how == Child::End::signalled && outcome.code == SIGXCPU)
        return too_much("its unpacking used more than " + std::to_string(UNPACK_CPU_SECONDS) +
                        " s of processor time");
    if (outcome.how == Child::End::late)
        return too_much("its unpacking took longer than " + std::to_string(UNPACK_DEADLINE.count()) + " s");
    return too_much("its unpacking " + describe(outcome));
}

}  // namespace

std::expected<std::vector<std::string>, std::string> unpack_in_child(const SealedCopy& package, int destination,
                                                                     const UnpackRules& rules) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected("couldn't start unpacking: " + std::string(std::strerror(errno)));
    UniqueFd ours(ends[0]);
    UniqueFd theirs(ends[1]);
    const auto deadline = std::chrono::steady_clock::now() + UNPACK_DEADLINE;
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected("couldn't start unpacking: " + std::string(std::strerror(errno)));
    if (pid == 0) {
        ours = UniqueFd();
        unpack_as_child(package, destination, rules, theirs.get());
    }
    theirs = UniqueFd();
    Child child(pid);
    ::fcntl(ours.get(), F_SETFL, O_NONBLOCK);

    // Each item is a name of at most NAME_MAX bytes and its end.
    const std::uint64_t most = 1 + rules.max_entries * (NAME_MAX + 1) + 64 * 1024;
    std::string answer;
    char buffer[64 * 1024];
    bool ended_input = false;
    while (!ended_input) {
        const bool input = child.wait_for_input(ours.get(), deadline);
        // After the child's end, what it wrote before is still read.
        for (;;) {
            const ssize_t got = ::read(ours.get(), buffer, sizeof buffer);
            if (got > 0) {
                answer.append(buffer, static_cast<std::size_t>(got));
                if (answer.size() > most) {
                    child.end_now();
                    return std::unexpected(too_much("its unpacking answered more than any package could"));
                }
                continue;
            }
            if (got == 0) ended_input = true;
            if (got < 0 && errno == EINTR) continue;
            break;
        }
        if (!input) break;
    }
    const auto outcome = child.finish(deadline);
    if (outcome != Child::Outcome{Child::End::exited, 0}) return std::unexpected(why_it_ended(outcome));
    return read_answer(answer, rules);
}

}  // namespace zelvo::bundle_install
