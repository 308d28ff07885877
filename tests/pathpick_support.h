// SPDX-License-Identifier: MIT
// What the tests of pathpick and of pcd share: the bytes the picker writes,
// a scratch directory tree, the keys, and the checks of a run's end.
#ifndef TESTS_PATHPICK_SUPPORT_H
#define TESTS_PATHPICK_SUPPORT_H

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "process.h"
#include "pty_session.h"

// ---- Expected output ------------------------------------------------------

inline const std::string guide =
    "Navigate with arrow keys:\n"
    "  UP/DOWN: Cycle through subdirectories\n"
    "  RIGHT: Enter selected directory\n"
    "  LEFT: Go to parent directory\n"
    "  ENTER: Confirm selection\n"
    "  Q: Quit\n\n";
inline const std::string hide = "\x1b[?25l";
inline const std::string show = "\x1b[?25h\n";
inline const std::string cancelled = show + "Navigation cancelled.\n";

inline std::string chosen(const std::string& path) {
    return show + "Selected directory: " + path + "\n";
}

// The whole output of a run: the guide, the hidden cursor, one status line
// per redraw, and the ending.
inline std::string drawn(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += "\r\x1b[K";
        text += line;
    }
    return text;
}

inline std::string session(const std::vector<std::string>& lines, const std::string& ending) {
    return guide + hide + drawn(lines) + ending;
}

// ---- Shells ----------------------------------------------------------------

// text as one word of a POSIX shell's command line, whatever it holds: in
// single quotes, each single quote in it closed, escaped and opened again.
inline std::string sh_word(const std::string& text) {
    std::string word = "'";
    for (const char ch : text) {
        word += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    }
    return word + "'";
}

// text as one word of fish's command line: in single quotes, within which a
// backslash and a single quote are escaped.
inline std::string fish_word(const std::string& text) {
    std::string word = "'";
    for (const char ch : text) {
        if (ch == '\\' || ch == '\'') {
            word += '\\';
        }
        word += ch;
    }
    return word + "'";
}

// Marks the test skipped, naming the shell it left out because it is not
// installed: the test goes on with the others, and is skipped, not passed,
// unless one of them fails.
inline void skip_missing_shell(const std::string& name) {
    GTEST_SKIP() << name << " is not installed (Debian: " << name << "): not tried with it";
}

// ---- A scratch directory tree ----------------------------------------------

// Removes name under the directory parent, whatever its permissions and
// however deep (paths past the system's limit included).
inline void remove_tree(int parent, const char* name) {
    struct stat info {};
    if (fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    if (!S_ISDIR(info.st_mode)) {
        unlinkat(parent, name, 0);
        return;
    }
    // Where this fails, it may still be open to us as it is; opening it below tells.
    std::ignore = fchmodat(parent, name, 0700, 0);
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (DIR* dir = fd < 0 ? nullptr : fdopendir(fd)) {
        std::vector<std::string> entries;
        while (const dirent* entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                entries.emplace_back(entry->d_name);
            }
        }
        for (const std::string& entry : entries) {
            remove_tree(dirfd(dir), entry.c_str());
        }
        closedir(dir);
    }
    unlinkat(parent, name, AT_REMOVEDIR);
}

class temp_tree {
public:
    temp_tree() {
        char name[] = "/tmp/pathpick-test-XXXXXX";
        if (mkdtemp(name) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        chmod(name, 0755);  // reachable by the unprivileged runs too
        root_ = std::filesystem::canonical(name).string();
    }
    ~temp_tree() { remove_tree(AT_FDCWD, root_.c_str()); }
    temp_tree(const temp_tree&) = delete;
    temp_tree& operator=(const temp_tree&) = delete;

    const std::string& root() const { return root_; }
    std::string path(const std::string& relative) const {
        return relative.empty() ? root_ : root_ + "/" + relative;
    }
    // Each directory, and each above it within the tree, reachable by every
    // user (the unprivileged runs too) whatever the umask.
    const temp_tree& dirs(std::initializer_list<std::string> relatives) const {
        for (const std::string& relative : relatives) {
            std::filesystem::create_directories(path(relative));
            for (std::filesystem::path at = relative; !at.empty(); at = at.parent_path()) {
                chmod(path(at.string()).c_str(), 0755);
            }
        }
        return *this;
    }
    const temp_tree& file(const std::string& relative) const {
        std::FILE* f = std::fopen(path(relative).c_str(), "w");
        if (f != nullptr) {
            std::fclose(f);
        }
        return *this;
    }
    const temp_tree& link(const std::string& target, const std::string& relative) const {
        std::filesystem::create_symlink(target, path(relative));
        return *this;
    }

private:
    std::string root_;
};

inline void expect_same_settings(const termios& initial, const termios& after) {
    EXPECT_EQ(after.c_lflag, initial.c_lflag);
    EXPECT_EQ(after.c_iflag, initial.c_iflag);
    EXPECT_EQ(after.c_oflag, initial.c_oflag);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.c_cc), NCCS),
              std::string(reinterpret_cast<const char*>(initial.c_cc), NCCS));
}

inline void expect_terminal_restored(const termios& initial, const termios& after) {
    EXPECT_NE(after.c_lflag & ICANON, 0U) << "canonical mode left off";
    EXPECT_NE(after.c_lflag & ECHO, 0U) << "echo left off";
    expect_same_settings(initial, after);
}

// A normal end: exactly the expected bytes, nothing on standard error,
// status 0, and the terminal as it was.
inline void expect_run(const pty_result& r, const std::string& expected) {
    EXPECT_EQ(visible(r.output), visible(expected));
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.keys_left, 0U) << "the program ended before every key was typed";
    expect_terminal_restored(r.initial, r.after);
}

inline pty_options in_directory(const std::string& directory) {
    pty_options options;
    options.working_directory = directory;
    return options;
}

inline const std::string up = "\x1b[A";
inline const std::string down = "\x1b[B";
inline const std::string right = "\x1b[C";
inline const std::string left = "\x1b[D";

inline std::string hex_of(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char ch : text) {
        hex += digits[static_cast<unsigned char>(ch) >> 4];
        hex += digits[static_cast<unsigned char>(ch) & 0x0F];
    }
    return hex;
}

// Paths inside a test's tree are written with '@' for the tree's root.
inline std::string rooted(const std::string& text, const std::string& root) {
    std::string result = text;
    for (std::size_t at = result.find('@'); at != std::string::npos;
         at = result.find('@', at + root.size())) {
        result.replace(at, 1, root);
    }
    return result;
}

inline std::vector<std::string> rooted(const std::vector<std::string>& texts,
                                       const std::string& root) {
    std::vector<std::string> result(texts.size());
    std::transform(texts.begin(), texts.end(), result.begin(),
                   [&root](const std::string& text) { return rooted(text, root); });
    return result;
}

#endif
