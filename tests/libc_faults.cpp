// SPDX-License-Identifier: MIT
// Preloaded into pathpick by some tests to give it conditions a test
// machine does not offer on its own:
//   PATHPICK_TEST_UNKNOWN_TYPES=1     directory entries report no type, as on
//                                     file systems that leave d_type unset
//   PATHPICK_TEST_GETCWD_FAILS_IN=N   getcwd fails while the working
//                                     directory's last component is N
//   PATHPICK_TEST_STOP_AFTER_RESTORE=1  the first tcsetattr that puts
//                                     canonical input back raises SIGTSTP
//                                     right after it, the worst moment of
//                                     a key read's mode switch
//   PATHPICK_TEST_SIGNAL_IN_READDIR=S:K  the K-th readdir call raises signal
//                                     S once it has read its entry; unless S
//                                     is a stop, any readdir call after it
//                                     aborts, since the program was to give
//                                     the listing up
//   PATHPICK_TEST_FULL_WAKE_PIPE=S    the program's handler for signal S first
//                                     fills the non-blocking pipe it made, as
//                                     thousands of other signals would
//   PATHPICK_TEST_SIGNAL_WHILE_RESTORING=S  signal S is raised just before
//                                     SIGINT's default action is put back,
//                                     the moment the handlers are undone
//   PATHPICK_TEST_OVERFLOW_IN_KEY_READ=1  a read of standard input while
//                                     its terminal is in the key mode (no
//                                     canonical input) overflows the stack
//   PATHPICK_TEST_RAISE_BEFORE_KEY_WAIT=S[,S...]  the signals are raised, in
//                                     that order, just before the first
//                                     wait (poll) for standard input starts:
//                                     after the program last looked for one
//   PATHPICK_TEST_COUNT_WAITS=FILE    FILE holds the number of waits (polls)
//                                     that have returned so far
// Fortified headers define getcwd inline, in the way of the definition below.
#undef _FORTIFY_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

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

bool is_stop(int sig) {
    return sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
}

// Counts readdir calls for PATHPICK_TEST_SIGNAL_IN_READDIR.
void after_readdir() {
    static int calls = 0;
    static bool raised = false;
    const char* value = std::getenv("PATHPICK_TEST_SIGNAL_IN_READDIR");
    if (value == nullptr) {
        return;
    }
    const char* colon = nullptr;
    const int sig = number_at(value, &colon);
    if (*colon != ':') {
        return;
    }
    if (raised && !is_stop(sig)) {
        std::abort();
    }
    if (++calls == number_at(colon + 1)) {
        raised = true;
        if (raise(sig) != 0) {
            // No signal: the test that asked for one sees the listing end.
        }
    }
}

// Before the first wait for standard input, the signals of
// PATHPICK_TEST_RAISE_BEFORE_KEY_WAIT.
void before_wait(const pollfd* fds, nfds_t count) {
    static bool raised = false;
    const char* value = std::getenv("PATHPICK_TEST_RAISE_BEFORE_KEY_WAIT");
    if (raised || value == nullptr || count == 0 || fds[0].fd != STDIN_FILENO ||
        (fds[0].events & POLLIN) == 0) {
        return;
    }
    raised = true;
    for (const char* at = value; *at != '\0';) {
        const char* end = nullptr;
        const int sig = number_at(at, &end);
        const int result = sig != 0 ? raise(sig) : 0;
        if (result != 0) {
            // No signal: the test that asked for one sees none and fails.
        }
        at = *end == ',' ? end + 1 : end + std::strlen(end);
    }
}

// After each wait, the count of PATHPICK_TEST_COUNT_WAITS.
void after_wait() {
    static long waits = 0;
    const char* file = std::getenv("PATHPICK_TEST_COUNT_WAITS");
    if (file == nullptr) {
        return;
    }
    const int saved_errno = errno;
    const std::string count = std::to_string(++waits);
    const int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const ssize_t written = write(fd, count.data(), count.size());
        if (written < 0) {
            // The test that reads the count sees an empty file and fails.
        }
        close(fd);
    }
    errno = saved_errno;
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

}  // namespace

// glibc declares these with reserved parameter names, which cannot be
// repeated here.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

dirent* readdir(DIR* dir) {
    static const auto real = next<dirent* (*)(DIR*)>("readdir");
    dirent* entry = real(dir);
    if (entry != nullptr && unknown_types()) {
        entry->d_type = DT_UNKNOWN;
    }
    after_readdir();
    return entry;
}

dirent64* readdir64(DIR* dir) {
    static const auto real = next<dirent64* (*)(DIR*)>("readdir64");
    dirent64* entry = real(dir);
    if (entry != nullptr && unknown_types()) {
        entry->d_type = DT_UNKNOWN;
    }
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
        if (raise(SIGTSTP) != 0) {
            // No stop: the test that asked for one sees none and fails.
        }
    }
    return result;
}

ssize_t read(int fd, void* buffer, size_t size) {
    static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    termios now{};
    if (fd == STDIN_FILENO && switched_on("PATHPICK_TEST_OVERFLOW_IN_KEY_READ") &&
        tcgetattr(fd, &now) == 0 && (now.c_lflag & ICANON) == 0) {
        return overflow(0);
    }
    return real(fd, buffer, size);
}

int poll(pollfd* fds, nfds_t count, int timeout) {
    static const auto real = next<int (*)(pollfd*, nfds_t, int)>("poll");
    before_wait(fds, count);
    const int result = real(fds, count, timeout);
    after_wait();
    return result;
}

// What a fortified poll calls: glibc's name.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
int __poll_chk(pollfd* fds, nfds_t count, int timeout, size_t size) {
    static const auto real = next<int (*)(pollfd*, nfds_t, int, size_t)>("__poll_chk");
    before_wait(fds, count);
    const int result = real(fds, count, timeout, size);
    after_wait();
    return result;
}

int pipe2(int fds[2], int flags) {
    static const auto real = next<int (*)(int*, int)>("pipe2");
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
    if (sig == SIGINT && action->sa_handler == SIG_DFL) {
        static bool raised = false;
        if (const int extra = signal_from("PATHPICK_TEST_SIGNAL_WHILE_RESTORING");
            extra != 0 && !raised) {
            raised = true;
            if (raise(extra) != 0) {
                // No signal: the test that asked for one sees a plain end.
            }
        }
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
