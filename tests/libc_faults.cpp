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
// Fortified headers define getcwd inline, in the way of the definition below.
#undef _FORTIFY_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool unknown_types() {
    const char* value = std::getenv("PATHPICK_TEST_UNKNOWN_TYPES");
    return value != nullptr && std::strcmp(value, "1") == 0;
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
    return entry;
}

dirent64* readdir64(DIR* dir) {
    static const auto real = next<dirent64* (*)(DIR*)>("readdir64");
    dirent64* entry = real(dir);
    if (entry != nullptr && unknown_types()) {
        entry->d_type = DT_UNKNOWN;
    }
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

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
