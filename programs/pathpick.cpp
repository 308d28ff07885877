// SPDX-License-Identifier: MIT
// pathpick: pick a directory on one terminal line.
//
// Up and Down cycle through the subdirectories of the current directory,
// Right enters the selected one, Left goes to the parent, Enter confirms and
// prints the absolute path, Q quits. The line is redrawn in place after every
// key. Keys are read one byte per read, with canonical input and echo off for
// the duration of each read only, so that keys typed ahead are left for the
// next program; on a pipe the bytes are read as they come.
#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t path_capacity = 4096;  // getcwd's buffer, NUL included
constexpr int key_escape = 27;
constexpr std::string_view hide_cursor = "\x1b[?25l";
constexpr std::string_view show_cursor_line = "\x1b[?25h\n";
constexpr std::string_view line_start = "\r\x1b[K";
constexpr std::string_view ellipsis = "\u2026";

// ---------------------------------------------------------------------------
// Signals and the terminal

// The state the signal handlers need. This is the program's one piece of
// mutable file-scope data, because a handler can reach nothing else. The
// main code changes the flags in an order that leaves them true at every
// step, and with the handled signals blocked, so that a handler always finds
// them as they are.
struct handler_state {
    termios saved;                        // the terminal's own settings, put back after each read
    termios raw;                          // the key mode: saved, without canonical input and echo
    volatile sig_atomic_t reading;        // a read of a key wants the key mode
    volatile sig_atomic_t raw_applied;    // the terminal may be in the key mode
    volatile sig_atomic_t cursor_hidden;  // the cursor is hidden
    int resize_fds[2] = {-1, -1};         // the pipe that wakes a waiting read on a resize
                                          // (the handler writes, the read reads), or none
    char line[2 * path_capacity];         // the status line last drawn, to draw again after a stop
    std::size_t line_length;
};
handler_state shared_state{};

// The key mode: the terminal's own settings with canonical input and echo
// off, and nothing else changed.
termios key_mode(termios settings) {
    settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    return settings;
}

// The handlers run with every handled signal blocked, and use only
// async-signal-safe calls. They check no results: a handler has no one to
// report to and nothing else to try.

// write(2) until done.
void write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool in_foreground() {
    return tcgetpgrp(STDIN_FILENO) == getpgrp();
}

// From the background a change of the terminal's settings is refused (and
// stops the program) unless SIGTTOU is ignored: only then can the key mode
// have been set from there, and only then is it put back from there.
// Anything else would change the settings under the shell in the foreground.
bool may_change_terminal() {
    struct sigaction current {};
    return in_foreground() ||
           (sigaction(SIGTTOU, nullptr, &current) == 0 && current.sa_handler == SIG_IGN);
}

// The one restore path, taken on every way out of the picker (confirm,
// quit, end of input, a signal) and before every stop: puts back the
// terminal's own settings if a read changed them, and shows the cursor if it
// is hidden.
void restore_terminal() {
    if (shared_state.raw_applied != 0) {
        if (may_change_terminal()) {
            tcsetattr(STDIN_FILENO, TCSANOW, &shared_state.saved);
        }
        shared_state.raw_applied = 0;
    }
    if (shared_state.cursor_hidden != 0) {
        write_all(show_cursor_line);
        shared_state.cursor_hidden = 0;
    }
}

// After a stop: once the terminal is the program's again, hide the cursor,
// draw the line again and, if a read is waiting, return to the key mode,
// made from the settings the terminal has now. In the background it touches
// nothing; the read notices the mode it lacks and stops the program again
// when it asks for it.
void resume_terminal() {
    if (!in_foreground()) {
        return;
    }
    write_all(hide_cursor);
    shared_state.cursor_hidden = 1;
    write_all({shared_state.line, shared_state.line_length});
    if (shared_state.reading != 0) {
        termios now{};
        if (tcgetattr(STDIN_FILENO, &now) == 0) {
            shared_state.saved = now;
            shared_state.raw = key_mode(now);
        }
        shared_state.raw_applied = 1;
        tcsetattr(STDIN_FILENO, TCSANOW, &shared_state.raw);
    }
}

// Lets sig take its default action now, from inside its own handler (where
// it is blocked): the handler in place is saved in `ours` when given. Returns
// only if the default action does (a stop, once continued).
void take_default_action(int sig, struct sigaction* ours) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(sig, &default_action, ours);
    kill(getpid(), sig);  // pending until unblocked below
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

// Interrupt, termination, hangup, quit: restore, then end by the same signal
// with its default action, as the shell expects.
void on_end_signal(int sig) {
    restore_terminal();
    take_default_action(sig, nullptr);
}

// Ctrl-Z, and the terminal refusing a program in the background (a read or
// a change of its mode): restore and stop; once continued, resume.
void on_stop_signal(int sig) {
    const int saved_errno = errno;
    restore_terminal();
    struct sigaction ours {};
    take_default_action(sig, &ours);  // stops here until continued
    sigaction(sig, &ours, nullptr);
    resume_terminal();
    errno = saved_errno;
}

// A resize: wakes the read waiting for a key, so that the line is drawn
// again at the new width.
void on_resize_signal(int /*sig*/) {
    const int saved_errno = errno;
    if (shared_state.resize_fds[1] >= 0 && write(shared_state.resize_fds[1], "w", 1) < 0) {
        // The pipe is full: a wake-up is waiting already.
    }
    errno = saved_errno;
}

// The signals the picker handles while it runs, and what each does.
struct handled_signal {
    int number;
    void (*handler)(int);
    // Raised by the program's own use of the terminal from the background:
    // never blocked in the main code, so that such a use stops the program.
    bool from_own_terminal_use;
};
constexpr handled_signal handled_signals[] = {
    {SIGINT, on_end_signal, false},   {SIGTERM, on_end_signal, false},
    {SIGHUP, on_end_signal, false},   {SIGQUIT, on_end_signal, false},
    {SIGTSTP, on_stop_signal, false}, {SIGTTIN, on_stop_signal, true},
    {SIGTTOU, on_stop_signal, true},  {SIGWINCH, on_resize_signal, false},
};

// The handled signals, all of them (the handlers' mask) or those the main
// code may hold back.
sigset_t signal_set(bool with_own_terminal_use) {
    sigset_t set;
    sigemptyset(&set);
    for (const handled_signal& handled : handled_signals) {
        if (with_own_terminal_use || !handled.from_own_terminal_use) {
            sigaddset(&set, handled.number);
        }
    }
    return set;
}

// Holds back, or lets through, the handled signals that arrive from outside.
void set_blocked(int how) {
    const sigset_t set = signal_set(false);
    if (sigprocmask(how, &set, nullptr) != 0) {
        // Only an invalid `how` fails, and every caller passes a valid one.
    }
}

// The dispositions found at the start, put back when the picker ends.
using signal_dispositions = std::array<struct sigaction, std::size(handled_signals)>;

// A signal that was ignored when the program started stays ignored. An
// interrupted system call resumes (a wait for input sees the interruption
// all the same and looks again).
signal_dispositions install_handlers() {
    signal_dispositions previous{};
    for (std::size_t i = 0; i < std::size(handled_signals); ++i) {
        if (sigaction(handled_signals[i].number, nullptr, &previous[i]) != 0 ||
            previous[i].sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = handled_signals[i].handler;
        action.sa_mask = signal_set(true);
        action.sa_flags = SA_RESTART;
        if (sigaction(handled_signals[i].number, &action, nullptr) != 0) {
            // The signal keeps its previous disposition: the picker runs on
            // without that one restore.
        }
    }
    return previous;
}

void restore_handlers(const signal_dispositions& previous) {
    for (std::size_t i = 0; i < std::size(handled_signals); ++i) {
        if (sigaction(handled_signals[i].number, &previous[i], nullptr) != 0) {
            // A disposition that was read can always be put back.
        }
    }
}

// ---------------------------------------------------------------------------
// Listing

// Keeps real subdirectories only: never "." or "..", never a symbolic link.
// Where the file system gives no entry type, the entry itself is looked up
// without following links.
bool is_subdirectory(DIR* dir, const dirent& entry) {
    if (std::strcmp(entry.d_name, ".") == 0 || std::strcmp(entry.d_name, "..") == 0) {
        return false;
    }
    if (entry.d_type == DT_DIR) {
        return true;
    }
    if (entry.d_type != DT_UNKNOWN) {
        return false;
    }
    struct stat info {};
    return fstatat(dirfd(dir), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(info.st_mode);
}

// Letter case folded as strcasecmp folds it in the POSIX locale: A to Z as a
// to z, every other byte as itself (by its unsigned value). Whatever locale
// the program sets for display, the order of names does not follow it.
unsigned char fold_case(char ch) {
    const auto byte = static_cast<unsigned char>(ch);
    return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte - 'A' + 'a') : byte;
}

}  // namespace

// Case-insensitive order of two NUL-terminated names, as strcasecmp in the
// POSIX locale: negative, zero or positive.
int compare_strings(const char* a, const char* b) {
    for (;; ++a, ++b) {
        const int difference = fold_case(*a) - fold_case(*b);
        if (difference != 0 || *a == '\0') {
            return difference;
        }
    }
}

namespace {

// What the listing sorts: a name's first bytes, case-folded and packed so
// that comparing two keys as numbers compares those bytes as
// compare_strings would, and where to find the name. Most names differ
// within the key, so the sort rarely needs the names themselves; and a name
// that fits in the key is rebuilt from it, without a read far away in the
// listing's text.
struct sort_key {
    uint64_t first;   // folded bytes 0-7, the first in the highest place
    uint64_t second;  // folded bytes 8-15
    uint64_t place;   // bits 0-7: the length, 17 for any longer name; 8-23:
                      // which of the first 16 bytes were upper case; 24-63:
                      // where a longer name starts in the text of such names
};

}  // namespace

// A directory's subdirectories in compare_strings order: a key for each,
// from which a name that fits is rebuilt when it is shown, and the text of
// the longer names, each followed by its NUL. Held instead of a string for
// every name, the list takes half the memory and time to make.
struct subdirectory_list {
    std::vector<sort_key> keys;
    std::string long_names;
};

namespace {

constexpr std::size_t key_bytes = 16;
constexpr unsigned mask_shift = 8;
constexpr unsigned offset_shift = 24;
constexpr std::size_t long_name = key_bytes + 1;
constexpr uint64_t text_limit = uint64_t{1} << (64 - offset_shift);

void u64_to_bytes_be(uint64_t value, unsigned char* bytes) {
    for (std::size_t i = 0; i < sizeof value; ++i) {
        bytes[i] = static_cast<unsigned char>(value >> (56 - 8 * i));
    }
}

uint64_t u64_from_bytes_be(const unsigned char* bytes) {
    return uint64_t{bytes[0]} << 56 | uint64_t{bytes[1]} << 48 | uint64_t{bytes[2]} << 40 |
           uint64_t{bytes[3]} << 32 | uint64_t{bytes[4]} << 24 | uint64_t{bytes[5]} << 16 |
           uint64_t{bytes[6]} << 8 | uint64_t{bytes[7]};
}

// A name that ends within the key is padded with zero bytes, which sort
// first, as its terminating NUL does.
sort_key key_of(std::string_view name, std::size_t offset) {
    unsigned char bytes[key_bytes] = {};
    std::memcpy(bytes, name.data(), std::min(name.size(), key_bytes));
    uint64_t upper = 0;
    for (std::size_t i = 0; i < key_bytes; ++i) {
        const unsigned char folded = fold_case(static_cast<char>(bytes[i]));
        upper |= uint64_t{folded != bytes[i]} << i;
        bytes[i] = folded;
    }
    return {
        u64_from_bytes_be(bytes), u64_from_bytes_be(bytes + 8),
        uint64_t{offset} << offset_shift | upper << mask_shift | std::min(name.size(), long_name)};
}

const char* text_of(const sort_key& key, const char* text) {
    return text + (key.place >> offset_shift);
}

// The name behind a key.
std::string name_of(const sort_key& key, const char* text) {
    const std::size_t length = key.place & 0xFFU;
    if (length == long_name) {
        return text_of(key, text);
    }
    unsigned char bytes[key_bytes];
    u64_to_bytes_be(key.first, bytes);
    u64_to_bytes_be(key.second, bytes + 8);
    const auto upper = static_cast<unsigned>(key.place >> mask_shift);
    for (std::size_t i = 0; i < length; ++i) {
        if ((upper >> i & 1U) != 0) {
            bytes[i] = static_cast<unsigned char>(bytes[i] - 'a' + 'A');
        }
    }
    return {reinterpret_cast<const char*>(bytes), length};
}

bool keys_equal(const sort_key& a, const sort_key& b) {
    return a.first == b.first && a.second == b.second;
}

// compare_strings order of the names behind two keys: the keys first, the
// names only where the keys are equal.
struct name_order {
    const char* text;

    // Where the keys are equal, the names agree (case aside) on their first
    // 16 bytes; what follows decides, and a name that ends there is first.
    const char* rest(const sort_key& key) const {
        return (key.place & 0xFFU) == long_name ? text_of(key, text) + key_bytes : "";
    }
    bool operator()(const sort_key& a, const sort_key& b) const {
        if (a.first != b.first) {
            return a.first < b.first;
        }
        if (a.second != b.second) {
            return a.second < b.second;
        }
        return compare_strings(rest(a), rest(b)) < 0;
    }
};

// Byte `position` (0 to 15) of the folded key.
unsigned key_byte(const sort_key& key, std::size_t position) {
    const uint64_t half = position < 8 ? key.first : key.second;
    return static_cast<unsigned>(half >> (56 - 8 * (position % 8))) & 0xFFU;
}

// The byte positions at which some keys differ, last first.
std::vector<std::size_t> differing_positions(const std::vector<sort_key>& keys) {
    uint64_t first = 0;
    uint64_t second = 0;
    for (const sort_key& key : keys) {
        first |= key.first ^ keys.front().first;
        second |= key.second ^ keys.front().second;
    }
    std::vector<std::size_t> positions;
    for (std::size_t position = key_bytes; position-- > 0;) {
        const uint64_t half = position < 8 ? first : second;
        if ((half >> (56 - 8 * (position % 8)) & 0xFFU) != 0) {
            positions.push_back(position);
        }
    }
    return positions;
}

// Sorts keys on all their bytes: a radix sort from the last byte to the
// first, one stable pass for each byte at which some keys differ. Each pass
// moves every key once, with none of the branches a comparison sort takes
// and the processor cannot foresee.
void radix_sort(std::vector<sort_key>& keys) {
    const std::vector<std::size_t> positions = differing_positions(keys);
    std::vector<std::array<std::size_t, 256>> counts(positions.size());
    for (const sort_key& key : keys) {
        for (std::size_t i = 0; i < positions.size(); ++i) {
            ++counts[i][key_byte(key, positions[i])];
        }
    }
    // Each pass moves the keys from one buffer to the other. The spare one
    // is written before it is read: no need to clear it first.
    const auto spare = std::make_unique_for_overwrite<sort_key[]>(keys.size());
    sort_key* from = keys.data();
    sort_key* to = spare.get();
    for (std::size_t i = 0; i < positions.size(); ++i) {
        std::size_t next[256];
        std::exclusive_scan(counts[i].begin(), counts[i].end(), next, std::size_t{0});
        for (const sort_key* key = from; key != from + keys.size(); ++key) {
            to[next[key_byte(*key, positions[i])]++] = *key;
        }
        std::swap(from, to);
    }
    if (from != keys.data()) {
        std::copy(from, from + keys.size(), keys.data());
    }
}

// Below this many keys a comparison sort is quicker than radix passes.
constexpr std::size_t small_listing = 64;

// Sorts keys in name_order: on their bytes, and then, among keys equal in
// all of them, which stand together by then, on the names themselves.
void sort_keys(std::vector<sort_key>& keys, const name_order& order) {
    if (keys.size() < small_listing) {
        std::sort(keys.begin(), keys.end(), order);
        return;
    }
    radix_sort(keys);
    for (auto run = keys.begin(); run != keys.end();) {
        const auto end = std::find_if(
            run, keys.end(), [&run](const sort_key& key) { return !keys_equal(key, *run); });
        std::sort(run, end, order);
        run = end;
    }
}

// Directories take more than this many bytes of their size per entry on the
// usual file systems; reserving keys for what the size allows spares the
// list its growing, each time into fresh memory that the kernel must hand
// over page by page. Memory reserved but never filled is never touched.
constexpr std::size_t least_bytes_per_entry = 8;
constexpr std::size_t most_keys_reserved = std::size_t{1} << 20;

// Reads the subdirectories of an open directory into `list`, in the order
// the directory yields them.
void read_subdirectories(DIR* dir, subdirectory_list& list) {
    struct stat info {};
    if (fstat(dirfd(dir), &info) == 0 && info.st_size > 0) {
        list.keys.reserve(std::min(static_cast<std::size_t>(info.st_size) / least_bytes_per_entry,
                                   most_keys_reserved));
    }
    while (const dirent* entry = readdir(dir)) {
        if (!is_subdirectory(dir, *entry)) {
            continue;
        }
        const std::string_view name(entry->d_name);
        std::size_t offset = 0;
        if (name.size() > key_bytes) {
            offset = list.long_names.size();
            if (offset >= text_limit) {
                throw std::bad_alloc();  // past what a key can point into: as if memory ran out
            }
            list.long_names.append(name.data(), name.size() + 1);
        }
        list.keys.push_back(key_of(name, offset));
    }
}

}  // namespace

std::size_t subdirectory_count(const subdirectory_list& list) {
    return list.keys.size();
}

std::string subdirectory_name(const subdirectory_list& list, std::size_t index) {
    return name_of(list.keys[index], list.long_names.c_str());
}

// The subdirectories of `directory`, sorted without regard to letter case;
// none at all (not an empty list) when the directory cannot be opened or the
// list cannot be allocated.
std::optional<subdirectory_list> get_subdirs(const char* directory) {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory), closedir);
    if (!dir) {
        return std::nullopt;
    }
    try {
        subdirectory_list list;
        read_subdirectories(dir.get(), list);
        sort_keys(list.keys, name_order{list.long_names.c_str()});
        return list;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

namespace {

// What a wait for a byte can end in besides a byte (0 to 255) and EOF.
constexpr int key_resized = 256;

// Applies settings at once, again if a signal cut the change short. Any
// other failure leaves the terminal as it is: the read goes ahead in
// whatever mode that is, and a terminal that is gone ends the input.
void apply_settings(const termios& settings) {
    while (tcsetattr(STDIN_FILENO, TCSANOW, &settings) != 0 && errno == EINTR) {
    }
}

// Puts the terminal into the key mode, and marks it so before, so that a
// stop at any moment puts the terminal's own settings back. In the
// background the change stops the program (SIGTTOU) until it is in the
// foreground again.
void apply_key_mode() {
    set_blocked(SIG_BLOCK);
    shared_state.raw_applied = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    apply_settings(termios{shared_state.raw});
    set_blocked(SIG_UNBLOCK);
}

// Takes back what a resize wrote to wake the read.
void drain_resizes(int fd) {
    char drained[64];
    while (read(fd, drained, sizeof drained) > 0) {
    }
}

// Waits until standard input has a byte, and reads that one byte only, so
// that what follows is left for the next program. A byte not there yet is
// waited for, whatever the terminal's minimum count or the descriptor's
// blocking mode; only a read of nothing from a readable descriptor, a
// hang-up or an error is the end of input. A resize ends the wait too.
int wait_for_byte(bool key_mode) {
    for (;;) {
        if (key_mode && shared_state.raw_applied == 0) {
            apply_key_mode();  // a stop in the background took it away
        }
        const int resize_fd = shared_state.resize_fds[0];
        pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {resize_fd, POLLIN, 0}};
        if (poll(waits, resize_fd >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return EOF;
        }
        if ((waits[1].revents & POLLIN) != 0) {
            drain_resizes(resize_fd);
            return key_resized;
        }
        if ((waits[0].revents & POLLIN) != 0) {
            unsigned char byte = 0;
            const ssize_t n = read(STDIN_FILENO, &byte, 1);
            if (n == 1) {
                return byte;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            return EOF;
        }
        if (waits[0].revents != 0) {  // hang-up, error, or no descriptor at all
            return EOF;
        }
    }
}

}  // namespace

// One byte from standard input, EOF at the end of input, or key_resized. On a
// terminal the byte is taken the moment it is typed, without echo, and the
// terminal's own settings are back before this returns. Anything else is read
// as it comes. The handled signals are held back while the mode changes, and
// the flags change in an order that a signal between any two steps finds
// true.
int getch() {
    termios saved{};
    if (tcgetattr(STDIN_FILENO, &saved) != 0) {
        return wait_for_byte(false);
    }
    set_blocked(SIG_BLOCK);
    shared_state.saved = saved;
    shared_state.raw = key_mode(saved);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    shared_state.reading = 1;
    set_blocked(SIG_UNBLOCK);

    const int byte = wait_for_byte(true);

    set_blocked(SIG_BLOCK);
    shared_state.reading = 0;  // first, so that a stop from here on does not bring the mode back
    std::atomic_signal_fence(std::memory_order_seq_cst);
    apply_settings(shared_state.saved);
    shared_state.raw_applied = 0;
    set_blocked(SIG_UNBLOCK);
    return byte;
}

namespace {

// ---------------------------------------------------------------------------
// Display

// Names reach the terminal decoded as UTF-8, each character taking the
// columns wcwidth gives it, where a UTF-8 locale could be had; without one,
// byte by byte, every byte that does not continue a UTF-8 character taking a
// column.
bool names_in_utf8() {
    return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
}

// Takes the user's locale for the character type; where that is not UTF-8
// (no LANG in a container, or LANG=C), C.UTF-8 for decoding and widths,
// since names on Linux are UTF-8 in practice. The order of names does not
// depend on the locale.
void choose_name_locale() {
    if (std::setlocale(LC_CTYPE, "") != nullptr && names_in_utf8()) {
        return;
    }
    // Kept for the whole run, so never freed.
    if (const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{}); utf8 != locale_t{}) {
        if (uselocale(utf8) == locale_t{}) {
            freelocale(utf8);  // not taken: names go byte by byte
        }
    }
}

// Text as the terminal shows it: the bytes to write, and where each
// character starts in them and how many columns it takes. Whatever could
// act on the terminal is shown as "?", one column each.
struct shown_text {
    std::string bytes;
    std::vector<std::size_t> starts;
    std::vector<int> columns;
};

void add_character(shown_text& text, std::string_view bytes, int columns) {
    text.starts.push_back(text.bytes.size());
    text.columns.push_back(columns);
    text.bytes += bytes;
}

bool is_control(wchar_t ch) {
    return ch < 0x20 || (ch >= 0x7F && ch <= 0x9F);
}

// C0 and C1 controls, DEL, bytes that are no part of a valid UTF-8
// character and characters wcwidth calls unprintable become "?".
shown_text shown_as_utf8(std::string_view raw) {
    shown_text text;
    std::mbstate_t state{};
    for (std::size_t at = 0; at < raw.size();) {
        wchar_t ch = 0;
        std::size_t length = std::mbrtowc(&ch, raw.data() + at, raw.size() - at, &state);
        if (length == static_cast<std::size_t>(-1) || length == static_cast<std::size_t>(-2)) {
            add_character(text, "?", 1);  // this byte starts no valid character
            state = std::mbstate_t{};
            ++at;
            continue;
        }
        length = std::max<std::size_t>(length, 1);  // a NUL byte is one character too
        const int width = is_control(ch) ? -1 : wcwidth(ch);
        if (width < 0) {
            add_character(text, "?", 1);
        } else {
            add_character(text, raw.substr(at, length), width);
        }
        at += length;
    }
    return text;
}

bool is_continuation_byte(char ch) {
    return (static_cast<unsigned char>(ch) & 0xC0) == 0x80;
}

// Bytes 0x00 to 0x1F and 0x7F become "?"; a continuation byte belongs to the
// character before it.
shown_text shown_as_bytes(std::string_view raw) {
    shown_text text;
    for (const char ch : raw) {
        const auto byte = static_cast<unsigned char>(ch);
        if (is_continuation_byte(ch) && !text.starts.empty()) {
            text.bytes += ch;
        } else if (byte < 0x20 || byte == 0x7F) {
            add_character(text, "?", 1);
        } else {
            add_character(text, {&ch, 1}, is_continuation_byte(ch) ? 0 : 1);
        }
    }
    return text;
}

shown_text shown(std::string_view raw) {
    return names_in_utf8() ? shown_as_utf8(raw) : shown_as_bytes(raw);
}

// The width of the terminal the line goes to, or 0 when unknown.
int terminal_width() {
    winsize size{};
    const int fd = isatty(STDOUT_FILENO) != 0 ? STDOUT_FILENO : STDIN_FILENO;
    if (isatty(fd) == 0 || ioctl(fd, TIOCGWINSZ, &size) != 0) {
        return 0;
    }
    return size.ws_col;
}

// Text wider than width - 1 columns becomes "…" and the longest tail of it
// that fits in width - 2 columns, so that the line never wraps. No character
// is cut; a wide one that would straddle the cut is left out.
std::string fit_to_width(const shown_text& text, int width) {
    const int room = width - 1;
    if (width < 3 || std::reduce(text.columns.begin(), text.columns.end()) <= room) {
        return text.bytes;
    }
    std::size_t first = text.columns.size();
    for (int used = 0; first > 0 && used + text.columns[first - 1] <= room - 1;) {
        used += text.columns[--first];
    }
    const std::size_t from = first < text.starts.size() ? text.starts[first] : text.bytes.size();
    return std::string(ellipsis) + text.bytes.substr(from);
}

struct picker {
    char current[path_capacity];            // the working directory, as getcwd reports it
    std::optional<subdirectory_list> list;  // none until loaded
    std::size_t selected = 0;
};

// The selected subdirectory's name, when one is shown.
std::optional<std::string> shown_name(const picker& p) {
    if (p.list && p.selected < subdirectory_count(*p.list)) {
        return subdirectory_name(*p.list, p.selected);
    }
    return std::nullopt;
}

// Assembles the status line, then writes and flushes it at once. The copy the
// stop handler redraws from is updated with the handled signals held back.
void redraw(const picker& p) {
    std::string text = p.current;
    if (const std::optional<std::string> name = shown_name(p)) {
        text += '/';
        text += *name;
    }
    std::string line(line_start);
    line += fit_to_width(shown(text), terminal_width());

    set_blocked(SIG_BLOCK);
    shared_state.line_length = std::min(line.size(), sizeof shared_state.line);
    std::memcpy(shared_state.line, line.data(), shared_state.line_length);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    set_blocked(SIG_UNBLOCK);
}

// ---------------------------------------------------------------------------
// Moving

// Changes into `target` and reads the new path into `current`. When the
// change fails, or the new path cannot be read (gone, or too long for the
// buffer), the process goes back to where it was and nothing changes.
bool move_to(const char* target, char (&current)[path_capacity]) {
    const int back = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (back < 0) {
        return false;
    }
    bool moved = false;
    if (chdir(target) == 0) {
        char fresh[path_capacity];
        if (getcwd(fresh, sizeof fresh) != nullptr) {
            std::memcpy(current, fresh, sizeof fresh);
            moved = true;
        } else if (fchdir(back) != 0 && chdir(current) != 0) {
            // Neither way back is open: the process stays where it went, and
            // the line goes on showing the only path known.
        }
    }
    close(back);
    return moved;
}

// "current/name"; a path that would not fit the buffer is never cut short:
// the move fails instead.
bool move_into_shown(picker& p) {
    const std::optional<std::string> name = shown_name(p);
    if (!name) {
        return false;
    }
    char joined[path_capacity];
    const int length = std::snprintf(joined, sizeof joined, "%s/%s", p.current, name->c_str());
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof joined) {
        return false;
    }
    return move_to(joined, p.current);
}

void load_list(picker& p) {
    p.list = get_subdirs(p.current);
    p.selected = 0;
}

void cycle(picker& p, bool down) {
    if (!p.list) {
        load_list(p);
        return;
    }
    const std::size_t count = subdirectory_count(*p.list);
    if (count > 0) {
        p.selected = down ? (p.selected + 1) % count : (p.selected + count - 1) % count;
    }
}

void enter_shown(picker& p) {
    if (move_into_shown(p)) {
        load_list(p);
    }
}

void go_to_parent(picker& p) {
    if (move_to("..", p.current)) {
        p.list.reset();
        p.selected = 0;
    }
}

enum class action { none, up, down, right, left, confirm, quit, resize };

// Where the keys are: within the rest of a longer escape sequence, whose
// bytes do nothing, or not.
struct key_state {
    bool in_sequence = false;
};

action plain_key(int byte) {
    switch (byte) {
        case EOF: return action::quit;
        case '\n':
        case '\r': return action::confirm;
        case 'q':
        case 'Q': return action::quit;
        default: return action::none;
    }
}

// A byte inside an escape sequence. A resize there waits: the redraw after
// the key comes soon enough.
int sequence_byte() {
    int byte = 0;
    do {
        byte = getch();
    } while (byte == key_resized);
    return byte;
}

// Escape, any byte, and a byte that decides (so both "ESC [ A" and "ESC O A"
// are Up). After "ESC [" or "ESC O", a parameter byte (0x30 to 0x3F) starts
// a longer sequence, such as Shift-F2's "ESC [ 1 ; 2 Q", whose other bytes
// come as keys that do nothing.
action escape_sequence(key_state& keys) {
    const int second = sequence_byte();
    if (second == EOF) {
        return action::quit;
    }
    const int third = sequence_byte();
    if ((second == '[' || second == 'O') && third >= 0x30 && third <= 0x3F) {
        keys.in_sequence = true;
        return action::none;
    }
    switch (third) {
        case EOF: return action::quit;
        case 'A': return action::up;
        case 'B': return action::down;
        case 'C': return action::right;
        case 'D': return action::left;
        default: return action::none;
    }
}

// One key. End of input, anywhere, is Quit. Within a longer sequence,
// parameter and intermediate bytes (0x20 to 0x3F) go on and its final byte
// (0x40 to 0x7E) ends it, doing nothing; any other byte ends it and counts
// as itself, an escape starting a new sequence.
action read_key(key_state& keys) {
    const int byte = getch();
    if (byte == key_resized) {
        return action::resize;
    }
    if (keys.in_sequence && byte >= 0x20 && byte <= 0x7E) {
        keys.in_sequence = byte <= 0x3F;
        return action::none;
    }
    keys.in_sequence = false;
    return byte == key_escape ? escape_sequence(keys) : plain_key(byte);
}

// Runs the picker from the start of the loop until the user confirms (the
// shown directory, if it can be entered, else the current one) or quits. A
// resize only draws the line again.
std::optional<std::string> run_loop(picker& p) {
    key_state keys;
    for (;;) {
        redraw(p);
        switch (read_key(keys)) {
            case action::up: cycle(p, false); break;
            case action::down: cycle(p, true); break;
            case action::right: enter_shown(p); break;
            case action::left: go_to_parent(p); break;
            case action::confirm: move_into_shown(p); return std::string(p.current);
            case action::quit: return std::nullopt;
            case action::none:
            case action::resize: break;
        }
    }
}

// The pipe a resize writes to, so that a read waiting for a key wakes and
// the line is drawn again. Without one, a resize shows at the next key.
struct resize_pipe {
    int fds[2] = {-1, -1};
    resize_pipe() {
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            fds[0] = fds[1] = -1;
        }
    }
    ~resize_pipe() {
        for (const int fd : fds) {
            if (fd >= 0 && close(fd) != 0) {
                // Nothing was written that a close could lose.
            }
        }
    }
    resize_pipe(const resize_pipe&) = delete;
    resize_pipe& operator=(const resize_pipe&) = delete;
};

}  // namespace

// The interactive loop. Returns the chosen absolute path, or nothing when the
// user quits, input ends, or the current directory cannot be determined.
std::optional<std::string> navigate_directory() {
    picker p;
    if (getcwd(p.current, sizeof p.current) == nullptr) {
        std::fputs("Cannot determine the current directory.\n", stdout);
        return std::nullopt;
    }
    const resize_pipe resizes;
    std::fflush(stdout);  // the key guide, before the cursor goes
    set_blocked(SIG_BLOCK);
    std::copy(std::begin(resizes.fds), std::end(resizes.fds), shared_state.resize_fds);
    const signal_dispositions previous = install_handlers();
    write_all(hide_cursor);
    shared_state.cursor_hidden = 1;
    set_blocked(SIG_UNBLOCK);

    std::optional<std::string> result;
    try {
        result = run_loop(p);
    } catch (const std::bad_alloc&) {
        result.reset();
    }

    std::fflush(stdout);
    set_blocked(SIG_BLOCK);
    restore_terminal();
    restore_handlers(previous);
    std::fill(std::begin(shared_state.resize_fds), std::end(shared_state.resize_fds), -1);
    set_blocked(SIG_UNBLOCK);
    return result;
}

// Prints the key guide, runs the picker and prints its result. Exits with 1
// when the result or cancel line cannot be written (standard output closed or
// full), else 0.
int main() {
    choose_name_locale();
    std::fputs(
        "Navigate with arrow keys:\n"
        "  UP/DOWN: Cycle through subdirectories\n"
        "  RIGHT: Enter selected directory\n"
        "  LEFT: Go to parent directory\n"
        "  ENTER: Confirm selection\n"
        "  Q: Quit\n\n",
        stdout);
    const std::optional<std::string> path = navigate_directory();
    if (path) {
        // A person watching gets no control bytes; a script on pipes gets
        // the exact bytes.
        const bool watched = isatty(STDOUT_FILENO) != 0 || isatty(STDIN_FILENO) != 0;
        const std::string text = watched ? shown(*path).bytes : *path;
        std::printf("Selected directory: %s\n", text.c_str());
    } else {
        std::puts("Navigation cancelled.");
    }
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
}
