// SPDX-License-Identifier: MIT
#include "process_waits.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// Reads /proc to tell whether a sleeping process could still be woken by something other than
// itself. waits_on_itself drives the rest: wait_of takes the state from stat and the system call
// from syscall, and for a poll or select copies the descriptor lists out of the process's memory.
// only_its_own then compares each descriptor with those other processes hold. Nothing is kept
// between calls, so one verdict joins several reads made at slightly different moments.
std::string proc_text(pid_t pid, const char* file) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/" + file).c_str(), "r");
    if (f == nullptr) {
        return "";
    }
    std::string text;
    char chunk[1024];
    for (std::size_t n = 0; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) {
        text.append(chunk, n);
    }
    std::fclose(f);
    return text;
}

std::vector<std::string> stat_fields(pid_t pid) {
    const std::string text = proc_text(pid, "stat");
    // Searching from the end copes with a name that itself holds ')': "7 (a) b) S 1 7" gives S, 1,
    // 7, so index 0 is the state, 1 the parent and 2 the group. Unreadable text gives no fields,
    // so callers check the size before indexing.
    const std::size_t name_end = text.rfind(')');
    std::vector<std::string> fields;
    std::istringstream in(name_end == std::string::npos ? "" : text.substr(name_end + 1));
    for (std::string field; in >> field;) {
        fields.push_back(field);
    }
    return fields;
}

bool signal_pending(pid_t pid) {
    const std::string status = proc_text(pid, "status");
    auto mask = [&status](const char* name) {
        // The newline in front ties the name to the start of a line. The 2 added below skips that
        // newline and the colon; strtoull passes over the tab.
        const std::size_t at = status.find(std::string("\n") + name + ":");
        return at == std::string::npos
                   ? 0ULL
                   : std::strtoull(status.c_str() + at + std::strlen(name) + 2, nullptr, 16);
    };
    // Signals pending for the thread and for the whole process are joined and the blocked ones
    // taken out: 0x4002 pending with 0x2 blocked leaves 0x4000, so true.
    return ((mask("SigPnd") | mask("ShdPnd")) & ~mask("SigBlk")) != 0;
}

namespace {

// The system call a process sleeps in, as /proc/PID/syscall gives it: its
// number and first five arguments. None when it is not in one (running, or
// gone).
struct blocked_call {
    long number = -1;
    unsigned long long args[5] = {};
};

std::optional<blocked_call> blocked_in(pid_t pid) {
    std::istringstream in(proc_text(pid, "syscall"));
    blocked_call call;
    std::string word;
    if (!(in >> word) || word.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;  // "running", or -1 outside any call
    }
    call.number = std::stol(word);
    for (unsigned long long& arg : call.args) {
        if (!(in >> word)) {
            return std::nullopt;
        }
        arg = std::strtoull(word.c_str(), nullptr, 16);
    }
    return call;
}

// Bytes of the process's memory; empty when they cannot be read.
std::string memory_of(pid_t pid, unsigned long long address, std::size_t size) {
    const int fd = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    std::string bytes(size, '\0');
    const ssize_t n = fd < 0 ? -1 : pread(fd, bytes.data(), size, static_cast<off_t>(address));
    if (fd >= 0) {
        close(fd);
    }
    // A short read counts as a failure, so callers never decode bytes that were left zero.
    return n == static_cast<ssize_t>(size) ? bytes : "";
}

// The descriptors a poll (fds, count, timeout) watches, from its arguments.
std::vector<std::pair<long, short>> polled(pid_t pid, const blocked_call& call) {
    std::vector<std::pair<long, short>> watched;
    const std::size_t count = std::min<unsigned long long>(call.args[1], 64);
    const std::string fds = memory_of(pid, call.args[0], count * sizeof(pollfd));
    // Three entries of 8 bytes make 24, read at offsets 0, 8 and 16. Unreadable memory gives an
    // empty list, which waits_on_itself takes as undecided.
    for (std::size_t i = 0; i * sizeof(pollfd) < fds.size(); ++i) {
        pollfd entry{};
        std::memcpy(&entry, fds.data() + i * sizeof(pollfd), sizeof entry);
        watched.emplace_back(entry.fd, entry.events);
    }
    return watched;
}

// The descriptors a select (count, read set, write set, except set,
// timeout) watches, from its arguments.
std::vector<std::pair<long, short>> selected(pid_t pid, const blocked_call& call) {
    std::vector<std::pair<long, short>> watched;
    // The cap keeps in_set / 8 inside the one fd_set copied below.
    const long count = std::min<long>(static_cast<long>(call.args[0]), FD_SETSIZE);
    for (const auto& [set, event] :
         {std::pair{call.args[1], POLLIN}, std::pair{call.args[2], POLLOUT}}) {
        const std::string bits = set == 0 ? "" : memory_of(pid, set, sizeof(fd_set));
        for (long in_set = 0; !bits.empty() && in_set < count; ++in_set) {
            // Descriptor 10 is bit 2 of byte 1. One that is in both sets is listed twice, once for
            // each event.
            if ((static_cast<unsigned char>(bits[in_set / 8]) >> (in_set % 8) & 1) != 0) {
                watched.emplace_back(in_set, event);
            }
        }
    }
    return watched;
}

// What descriptor fd of the process is, where it can be shared: a pipe or
// a named pipe by its inode, an eventfd by its number; "" for anything
// else, or when it is gone.
std::string shareable_object(const std::string& fd_path) {
    struct stat info {};
    // stat follows the /proc link to the open object itself, so two processes that hold the same
    // pipe get the same device and inode.
    if (stat(fd_path.c_str(), &info) != 0) {
        return "";
    }
    if (S_ISFIFO(info.st_mode)) {
        return "fifo " + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    }
    std::error_code error;
    // Eventfds share one anonymous inode, so stat cannot tell them apart; the id in fdinfo can.
    if (std::filesystem::read_symlink(fd_path, error) != "anon_inode:[eventfd]") {
        return "";
    }
    std::string info_path = fd_path;
    info_path.replace(info_path.rfind("/fd/"), 4, "/fdinfo/");
    std::ifstream in(info_path);
    for (std::string word; in >> word;) {
        if (word == "eventfd-id:" && in >> word) {
            return "eventfd " + word;
        }
    }
    return "";
}

}  // namespace

std::optional<process_wait> wait_of(pid_t pid) {
    const std::vector<std::string> stat = stat_fields(pid);
    // Asleep, and not stopped: a stopped process waits for nothing yet.
    const std::optional<blocked_call> call =
        !stat.empty() && stat[0] == "S" ? blocked_in(pid) : std::nullopt;
    if (!call) {
        return std::nullopt;
    }
    const long number = call->number;
    const auto first = static_cast<long>(call->args[0]);
    if (number == SYS_read || number == SYS_write) {
        return process_wait{.watched = {{first, number == SYS_read ? POLLIN : POLLOUT}}};
    }
    if (number == SYS_ppoll) {
        return process_wait{.watched = polled(pid, *call), .timed = call->args[2] != 0};
    }
    if (number == SYS_pselect6) {
        return process_wait{.watched = selected(pid, *call), .timed = call->args[4] != 0};
    }
#ifdef SYS_poll
    // Some architectures have no plain poll or select, hence the guard. This timeout is an int of
    // milliseconds, endless when negative: 0xffffffff becomes -1, so timed is false.
    if (number == SYS_poll) {
        return process_wait{.watched = polled(pid, *call),
                            .timed = static_cast<int>(call->args[2]) >= 0};
    }
    if (number == SYS_select) {
        return process_wait{.watched = selected(pid, *call), .timed = call->args[4] != 0};
    }
#endif
    return std::nullopt;
}

bool only_its_own(pid_t pid, long fd) {
    const std::string proc = "/proc/" + std::to_string(pid);
    // Files, terminals and sockets give "" and so false: something outside may make them ready.
    // The thread test below includes the closing newline, so that 1 does not match 10 threads.
    const std::string object = shareable_object(proc + "/fd/" + std::to_string(fd));
    // Another thread could make it ready.
    if (object.empty() || proc_text(pid, "status").find("\nThreads:\t1\n") == std::string::npos) {
        return false;
    }
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string other = process.path().filename().string();
        // The process itself must be passed over, or its own descriptor would match and the answer
        // would be false.
        if (other.find_first_not_of("0123456789") != std::string::npos ||
            other == std::to_string(pid)) {
            continue;
        }
        std::error_code unreadable;  // another user's: none of the test's
        const std::filesystem::directory_iterator held(process.path() / "fd", unreadable);
        if (std::any_of(begin(held), end(held), [&object](const auto& fd) {
                return shareable_object(fd.path().string()) == object;
            })) {
            return false;
        }
    }
    return true;
}

bool has_child(pid_t pid) {
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string other = process.path().filename().string();
        if (other.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::vector<std::string> stat = stat_fields(static_cast<pid_t>(std::stol(other)));
        // A process that went away since the listing has no fields and is passed over. A child
        // that ended but is not yet reaped still names its parent here and counts.
        if (stat.size() > 1 && stat[1] == std::to_string(pid)) {
            return true;
        }
    }
    return false;
}

std::string waits_on_itself(pid_t pid) {
    const std::optional<process_wait> wait = wait_of(pid);
    // all_of is true of an empty list, so without the test for one, a list that could not be read
    // would pass for a hopeless wait. The scans of all processes come last, after the cheaper
    // tests.
    if (!wait || wait->timed || wait->watched.empty() || signal_pending(pid) ||
        !std::all_of(wait->watched.begin(), wait->watched.end(),
                     [pid](const auto& watched) { return only_its_own(pid, watched.first); }) ||
        has_child(pid)) {
        return "";
    }
    std::string fds;
    for (const auto& [fd, events] : wait->watched) {
        fds += (fds.empty() ? "" : ", ") + std::to_string(fd);
    }
    return "it sleeps in a wait for its descriptors " + fds +
           ", which no other process holds, with no deadline and no signal pending";
}
