// SPDX-License-Identifier: MIT
// Preloaded into pathpick by some tests to give it conditions a test
// machine does not offer on its own:
//   PATHPICK_TEST_UNKNOWN_TYPES=1     directory entries report no type, as on
//                                     file systems that leave d_type unset
//   PATHPICK_TEST_READDIR_SORTED=1    a directory's entries come in the
//                                     order of their names' bytes (strcmp),
//                                     which no file system promises: a
//                                     test chooses which name comes first
//   PATHPICK_TEST_NO_PIPE=1           pipe2 fails, as with no descriptor left
//   PATHPICK_TEST_STALE_ERRNO=1       the first write to standard output is
//                                     interrupted (EINTR) before it writes
//                                     anything, and reads of standard input
//                                     that reach its end and writes to
//                                     standard output that succeed leave
//                                     errno EINTR, as an earlier call did
//   PATHPICK_TEST_SHORT_WRITES=1      a write to standard output writes one
//                                     byte at most, as to a pipe or a
//                                     terminal with room for no more
//   PATHPICK_TEST_KEY_WAIT_FAILS=1    a wait (poll) for standard input
//                                     fails with ENOMEM, as when the kernel
//                                     is short of memory
//   PATHPICK_TEST_GETCWD_FAILS_IN=N   getcwd fails while the working
//                                     directory's last component is N
//   PATHPICK_TEST_UNSEARCHABLE=DIR    a path that open looks up from the
//                                     working directory fails with EACCES
//                                     while that is DIR, as where DIR has
//                                     lost its search right
//   PATHPICK_TEST_NO_DEV_NULL=1       opening /dev/null fails with ENOENT,
//                                     as in a /dev of its own that has none
//   PATHPICK_TEST_FOREGROUND_UNSEEN=1 tcgetpgrp gives 0 while the
//                                     terminal's foreground process group is
//                                     not the program's, as in a PID
//                                     namespace that the group is outside of
//   PATHPICK_TEST_STOP_AFTER_RESTORE=1  the first tcsetattr that puts
//                                     canonical input back raises SIGTSTP
//                                     right after it, the worst moment of
//                                     a key read's mode switch
//   PATHPICK_TEST_FULL_WAKE_PIPE=S    the program's handler for signal S first
//                                     fills the non-blocking pipe it made, as
//                                     thousands of other signals would
//   PATHPICK_TEST_OVERFLOW_IN_KEY_READ=1  a read of standard input while
//                                     its terminal is in the key mode (no
//                                     canonical input) overflows the stack
//   PATHPICK_TEST_RAISE=S[,S...][;S[,S...]...]  the signals are raised, in
//                                     that order, all at one moment, which
//                                     PATHPICK_TEST_RAISE_AT gives; a group
//                                     after a ';' at the next such moment:
//     key-wait                        just before a wait (poll) for standard
//                                     input starts: after the program last
//                                     looked for a signal
//     readable-without-a-byte         as the first wait for standard input
//                                     returns, which it does at once,
//                                     calling standard input readable with
//                                     no byte there, as a terminal does
//                                     where a signal key is typed
//     tcgetpgrp                       in a tcgetpgrp call, as the program
//                                     looks whose the terminal is
//     readdir:K                       in the K-th readdir call, once it has
//                                     read its entry
//     write:TEXT                      in a write to standard output of
//                                     bytes that begin with TEXT, before
//                                     they are written
//     restoring                       just before SIGINT's default action
//                                     is put back, the moment the handlers
//                                     are undone
//     exit                            as the program exits, after main
//   PATHPICK_TEST_LAST_READDIR=1      with PATHPICK_TEST_RAISE_AT=readdir:K,
//                                     a readdir call after the K-th aborts:
//                                     the test has the program end there
//   PATHPICK_TEST_COUNTS=FILE         FILE holds the counts of waits (poll,
//                                     ppoll, select, pselect, epoll_wait)
//                                     that returned, of those made with a
//                                     deadline, and of readdir calls, as
//                                     "waits N deadlines N readdirs N",
//                                     written as the library is loaded and
//                                     after each
// Fortified headers define getcwd inline, in the way of the definition below.
#undef _FORTIFY_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool switched_on(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

bool unknown_types() {
    return switched_on("PATHPICK_TEST_UNKNOWN_TYPES");
}

// The number at the start of text (0 if none), and where it ends.
int number_at(const char* text, const char** end = nullptr) {
    char* after = nullptr;
    const long value = std::strtol(text, &after, 10);
    if (end != nullptr) {
        *end = after;
    }
    return static_cast<int>(value);
}

// The signal number an environment variable gives, or 0.
int signal_from(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr ? number_at(value) : 0;
}

// What PATHPICK_TEST_COUNTS counts.
struct counts {
    long waits = 0;      // waits that returned
    long deadlines = 0;  // waits made with a deadline, which wake on their own
    long readdirs = 0;   // readdir calls
};

// Adds to a count (none, where what is null) and writes them all to the
// file of PATHPICK_TEST_COUNTS, as "waits N deadlines N readdirs N".
void add_to_count(long counts::*what) {
    static counts so_far;
    const char* file = std::getenv("PATHPICK_TEST_COUNTS");
    if (file == nullptr) {
        return;
    }
    const int saved_errno = errno;
    if (what != nullptr) {
        ++(so_far.*what);
    }
    const std::string text = "waits " + std::to_string(so_far.waits) + " deadlines " +
                             std::to_string(so_far.deadlines) + " readdirs " +
                             std::to_string(so_far.readdirs) + "\n";
    const int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // A count that was not written is missing, and the test that reads
        // it fails.
        write(fd, text.data(), text.size());
        close(fd);
    }
    errno = saved_errno;
}

// Recurses until the stack overflows: each frame keeps a page that the
// compiler cannot drop, and the call is not the last thing done.
int overflow(int depth) {
    volatile char page[4096];
    page[0] = static_cast<char>(depth);
    if (depth == std::numeric_limits<int>::max()) {
        return 0;
    }
    return overflow(depth + 1) + page[0];
}

// Whether PATHPICK_TEST_RAISE_AT names `place`, and what follows it there.
bool raise_at(const char* place, const char** rest = nullptr) {
    const char* at = std::getenv("PATHPICK_TEST_RAISE_AT");
    const std::size_t length = std::strlen(place);
    if (at == nullptr || std::strncmp(at, place, length) != 0) {
        return false;
    }
    if (rest != nullptr) {
        *rest = at + length;
    }
    return true;
}

// Raises the next group of the signals of PATHPICK_TEST_RAISE (groups are
// separated by ';', each raised once in the run, in turn).
void raise_signals() {
    static int groups_raised = 0;
    const char* at = std::getenv("PATHPICK_TEST_RAISE");
    for (int group = 0; at != nullptr && group < groups_raised; ++group) {
        at = std::strchr(at, ';');
        at = at != nullptr ? at + 1 : nullptr;
    }
    if (at == nullptr) {
        return;
    }
    ++groups_raised;
    while (*at != '\0' && *at != ';') {
        const char* end = nullptr;
        const int sig = number_at(at, &end);
        if (sig != 0) {
            raise(sig);  // where none comes, the test that asked for it fails
        }
        at = *end == ',' ? end + 1 : end;
    }
}

// For PATHPICK_TEST_READDIR_SORTED: the next entry of dir, of all its
// entries read at the first call and sorted. One directory is read at a
// time, to its end.
template <typename Entry>
Entry* next_sorted(DIR* dir, Entry* (*real)(DIR*)) {
    static DIR* reading = nullptr;
    static std::vector<Entry> entries;
    static std::size_t taken = 0;
    if (dir != reading) {
        reading = dir;
        entries.clear();
        taken = 0;
        for (const Entry* entry = real(dir); entry != nullptr; entry = real(dir)) {
            // An entry is as long as its name, not the whole structure.
            Entry& copy = entries.emplace_back();
            copy.d_ino = entry->d_ino;
            copy.d_type = entry->d_type;
            std::strcpy(copy.d_name, entry->d_name);
        }
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            return std::strcmp(a.d_name, b.d_name) < 0;
        });
    }
    if (taken == entries.size()) {
        reading = nullptr;
        return nullptr;
    }
    return &entries[taken++];
}

// The next entry of dir, as real gives it or sorted.
template <typename Entry>
Entry* next_entry(DIR* dir, Entry* (*real)(DIR*)) {
    Entry* entry = switched_on("PATHPICK_TEST_READDIR_SORTED") ? next_sorted(dir, real) : real(dir);
    if (entry != nullptr && unknown_types()) {
        entry->d_type = DT_UNKNOWN;
    }
    return entry;
}

// Counts readdir calls for PATHPICK_TEST_RAISE_AT=readdir:K.
void after_readdir() {
    add_to_count(&counts::readdirs);
    static int calls = 0;
    const char* count = nullptr;
    if (!raise_at("readdir:", &count)) {
        return;
    }
    ++calls;
    if (calls > number_at(count) && switched_on("PATHPICK_TEST_LAST_READDIR")) {
        std::abort();
    }
    if (calls >= number_at(count)) {
        raise_signals();
    }
}

// Before a wait for standard input, for PATHPICK_TEST_RAISE_AT=key-wait.
void before_wait(const pollfd* fds, nfds_t count) {
    if (count > 0 && fds[0].fd == STDIN_FILENO && (fds[0].events & POLLIN) != 0 &&
        raise_at("key-wait")) {
        raise_signals();
    }
}

// For PATHPICK_TEST_KEY_WAIT_FAILS: true, with errno set, when this wait
// is for standard input.
bool key_wait_fails(const pollfd* fds, nfds_t count) {
    if (count == 0 || fds[0].fd != STDIN_FILENO || (fds[0].events & POLLIN) == 0 ||
        !switched_on("PATHPICK_TEST_KEY_WAIT_FAILS")) {
        return false;
    }
    errno = ENOMEM;
    return true;
}

// For PATHPICK_TEST_RAISE_AT=readable-without-a-byte: true when this wait
// is the first for standard input, which then returns at once with no byte
// there, the signals raised as it returns.
bool readable_without_a_byte(pollfd* fds, nfds_t count) {
    static bool woken = false;
    if (woken || count == 0 || fds[0].fd != STDIN_FILENO || (fds[0].events & POLLIN) == 0 ||
        !raise_at("readable-without-a-byte")) {
        return false;
    }
    woken = true;
    for (nfds_t i = 0; i < count; ++i) {
        fds[i].revents = 0;
    }
    fds[0].revents = POLLIN;
    raise_signals();
    return true;
}

// Counts one wait, with a deadline or not: one for an instant (0) looks
// without waiting, and none waits for as long as it takes.
void count_wait(bool deadline) {
    if (deadline) {
        add_to_count(&counts::deadlines);
    }
    add_to_count(&counts::waits);
}

// Whether a time to wait is a deadline: given, and more than nothing.
bool is_deadline(const timespec* time) {
    return time != nullptr && (time->tv_sec != 0 || time->tv_nsec != 0);
}

bool is_deadline(const timeval* time) {
    return time != nullptr && (time->tv_sec != 0 || time->tv_usec != 0);
}

// The write end of the program's non-blocking pipe, and its handler for the
// signal of PATHPICK_TEST_FULL_WAKE_PIPE.
int wake_pipe_end = -1;
void (*wrapped_handler)(int) = nullptr;

void fill_wake_pipe_first(int sig) {
    static const char block[4096] = {};
    const int saved_errno = errno;
    while (wake_pipe_end >= 0 && write(wake_pipe_end, block, sizeof block) > 0) {
    }
    errno = saved_errno;
    wrapped_handler(sig);
}

// The error open fails with for `path`, or 0: for PATHPICK_TEST_UNSEARCHABLE
// where it is looked up from the working directory and that is the one
// named, for PATHPICK_TEST_NO_DEV_NULL where it is /dev/null.
int refusal(const char* path) {
    static const auto real_getcwd = next<char* (*)(char*, size_t)>("getcwd");
    if (switched_on("PATHPICK_TEST_NO_DEV_NULL") && std::strcmp(path, "/dev/null") == 0) {
        return ENOENT;
    }
    const char* named = std::getenv("PATHPICK_TEST_UNSEARCHABLE");
    char here[4096];
    const bool unsearchable = named != nullptr && path[0] != '/' &&
                              real_getcwd(here, sizeof here) != nullptr &&
                              std::strcmp(here, named) == 0;
    return unsearchable ? EACCES : 0;
}

// open's mode, which comes only where the flags create a file.
mode_t mode_given(int flags, va_list arguments) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

// For PATHPICK_TEST_RAISE_AT=exit: run by exit, after main has returned.
void raise_at_exit() {
    raise_signals();
}

// As the library is loaded: the counts written, all 0, so that a missing
// file means a program run without the library; the exit hook registered.
[[gnu::constructor]] void start() {
    add_to_count(nullptr);
    if (raise_at("exit")) {
        std::atexit(raise_at_exit);
    }
}

}  // namespace

// glibc declares these with reserved parameter names, which cannot be
// repeated here.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

dirent* readdir(DIR* dir) {
    static const auto real = next<dirent* (*)(DIR*)>("readdir");
    dirent* entry = next_entry(dir, real);
    after_readdir();
    return entry;
}

dirent64* readdir64(DIR* dir) {
    static const auto real = next<dirent64* (*)(DIR*)>("readdir64");
    dirent64* entry = next_entry(dir, real);
    after_readdir();
    return entry;
}

char* getcwd(char* buffer, size_t size) {
    static const auto real = next<char* (*)(char*, size_t)>("getcwd");
    char* result = real(buffer, size);
    const char* failing = std::getenv("PATHPICK_TEST_GETCWD_FAILS_IN");
    if (result != nullptr && failing != nullptr) {
        const char* last = std::strrchr(result, '/');
        if (last != nullptr && std::strcmp(last + 1, failing) == 0) {
            errno = ENOENT;
            return nullptr;
        }
    }
    return result;
}

int tcsetattr(int fd, int when, const termios* settings) {
    static const auto real = next<int (*)(int, int, const termios*)>("tcsetattr");
    static bool stopped = false;
    const int result = real(fd, when, settings);
    const char* stop = std::getenv("PATHPICK_TEST_STOP_AFTER_RESTORE");
    if (!stopped && stop != nullptr && std::strcmp(stop, "1") == 0 &&
        (settings->c_lflag & ICANON) != 0) {
        stopped = true;
        raise(SIGTSTP);  // where none comes, the test that asked for one sees none and fails
    }
    return result;
}

// open itself takes a variable list, which an interposer must too.
// NOLINTNEXTLINE(cert-dcl50-cpp)
int open(const char* path, int flags, ...) {
    static const auto real = next<int (*)(const char*, int, ...)>("open");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_given(flags, arguments);
    va_end(arguments);
    if (const int error = refusal(path); error != 0) {
        errno = error;
        return -1;
    }
    return real(path, flags, mode);
}

// What a fortified open calls: glibc's name.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
int __open_2(const char* path, int flags) {
    static const auto real = next<int (*)(const char*, int)>("__open_2");
    if (const int error = refusal(path); error != 0) {
        errno = error;
        return -1;
    }
    return real(path, flags);
}

ssize_t read(int fd, void* buffer, size_t size) {
    static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    termios now{};
    if (fd == STDIN_FILENO && switched_on("PATHPICK_TEST_OVERFLOW_IN_KEY_READ") &&
        tcgetattr(fd, &now) == 0 && (now.c_lflag & ICANON) == 0) {
        return overflow(0);
    }
    const ssize_t result = real(fd, buffer, size);
    if (fd == STDIN_FILENO && result == 0 && switched_on("PATHPICK_TEST_STALE_ERRNO")) {
        errno = EINTR;
    }
    return result;
}

int poll(pollfd* fds, nfds_t count, int timeout) {
    static const auto real = next<int (*)(pollfd*, nfds_t, int)>("poll");
    before_wait(fds, count);
    if (key_wait_fails(fds, count)) {
        return -1;
    }
    const int result = readable_without_a_byte(fds, count) ? 1 : real(fds, count, timeout);
    count_wait(timeout > 0);
    return result;
}

// What a fortified poll calls: glibc's name.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
int __poll_chk(pollfd* fds, nfds_t count, int timeout, size_t size) {
    static const auto real = next<int (*)(pollfd*, nfds_t, int, size_t)>("__poll_chk");
    before_wait(fds, count);
    if (key_wait_fails(fds, count)) {
        return -1;
    }
    const int result = readable_without_a_byte(fds, count) ? 1 : real(fds, count, timeout, size);
    count_wait(timeout > 0);
    return result;
}

// The other waits a program could make in place of poll, counted the same.
int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
    static const auto real =
        next<int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*)>("ppoll");
    before_wait(fds, count);
    const int result = readable_without_a_byte(fds, count) ? 1 : real(fds, count, timeout, mask);
    count_wait(is_deadline(timeout));
    return result;
}

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
int __ppoll_chk(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask,
                size_t size) {
    static const auto real =
        next<int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*, size_t)>("__ppoll_chk");
    before_wait(fds, count);
    const int result =
        readable_without_a_byte(fds, count) ? 1 : real(fds, count, timeout, mask, size);
    count_wait(is_deadline(timeout));
    return result;
}

int select(int count, fd_set* reads, fd_set* writes, fd_set* errors, timeval* timeout) {
    static const auto real = next<int (*)(int, fd_set*, fd_set*, fd_set*, timeval*)>("select");
    const int result = real(count, reads, writes, errors, timeout);
    count_wait(is_deadline(timeout));
    return result;
}

int pselect(int count, fd_set* reads, fd_set* writes, fd_set* errors, const timespec* timeout,
            const sigset_t* mask) {
    static const auto real =
        next<int (*)(int, fd_set*, fd_set*, fd_set*, const timespec*, const sigset_t*)>("pselect");
    const int result = real(count, reads, writes, errors, timeout, mask);
    count_wait(is_deadline(timeout));
    return result;
}

int epoll_wait(int epoll, epoll_event* events, int count, int timeout) {
    static const auto real = next<int (*)(int, epoll_event*, int, int)>("epoll_wait");
    const int result = real(epoll, events, count, timeout);
    count_wait(timeout > 0);
    return result;
}

int epoll_pwait(int epoll, epoll_event* events, int count, int timeout, const sigset_t* mask) {
    static const auto real =
        next<int (*)(int, epoll_event*, int, int, const sigset_t*)>("epoll_pwait");
    const int result = real(epoll, events, count, timeout, mask);
    count_wait(timeout > 0);
    return result;
}

pid_t tcgetpgrp(int fd) {
    static const auto real = next<pid_t (*)(int)>("tcgetpgrp");
    if (raise_at("tcgetpgrp")) {
        raise_signals();
    }
    const pid_t foreground = real(fd);
    const bool unseen =
        switched_on("PATHPICK_TEST_FOREGROUND_UNSEEN") && foreground > 0 && foreground != getpgrp();
    return unseen ? 0 : foreground;
}

ssize_t write(int fd, const void* bytes, size_t size) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    const char* text = nullptr;
    if (fd == STDOUT_FILENO && raise_at("write:", &text) &&
        std::string_view(static_cast<const char*>(bytes), size).starts_with(text)) {
        raise_signals();
    }
    static bool failed = false;
    if (fd == STDOUT_FILENO && !failed && size > 0 && switched_on("PATHPICK_TEST_STALE_ERRNO")) {
        failed = true;
        errno = EINTR;
        return -1;
    }
    const bool short_write = fd == STDOUT_FILENO && switched_on("PATHPICK_TEST_SHORT_WRITES");
    const ssize_t result = real(fd, bytes, short_write ? std::min<size_t>(size, 1) : size);
    if (fd == STDOUT_FILENO && result > 0 && switched_on("PATHPICK_TEST_STALE_ERRNO")) {
        errno = EINTR;
    }
    return result;
}

int pipe2(int fds[2], int flags) {
    static const auto real = next<int (*)(int*, int)>("pipe2");
    if (switched_on("PATHPICK_TEST_NO_PIPE")) {
        errno = EMFILE;
        return -1;
    }
    const int result = real(fds, flags);
    if (result == 0 && (flags & O_NONBLOCK) != 0) {
        wake_pipe_end = fds[1];
    }
    return result;
}

int sigaction(int sig, const struct sigaction* action, struct sigaction* old) {
    static const auto real =
        next<int (*)(int, const struct sigaction*, struct sigaction*)>("sigaction");
    if (action == nullptr) {
        return real(sig, action, old);
    }
    if (sig == SIGINT && action->sa_handler == SIG_DFL && raise_at("restoring")) {
        raise_signals();
    }
    const bool handler = (action->sa_flags & SA_SIGINFO) == 0 && action->sa_handler != SIG_DFL &&
                         action->sa_handler != SIG_IGN;
    if (handler && sig == signal_from("PATHPICK_TEST_FULL_WAKE_PIPE")) {
        struct sigaction wrapped = *action;
        wrapped_handler = action->sa_handler;
        wrapped.sa_handler = fill_wake_pipe_first;
        return real(sig, &wrapped, old);
    }
    return real(sig, action, old);
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
