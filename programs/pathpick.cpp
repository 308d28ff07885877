// pathpick: pick a directory on one terminal line.
//
// Up and Down cycle through the subdirectories of the current directory,
// Right enters the selected one, Left goes to the parent, Enter confirms and
// prints the absolute path, Q quits. The line is redrawn in place after every
// key. Keys are read one byte at a time with canonical input and echo off for
// the duration of each read only; on a pipe the bytes are read as they come.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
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
// The state the signal handlers need. This is the program's one piece of
// mutable file-scope data, because a handler can reach nothing else:
//  - while a read runs in the keyboard mode, the settings it must put back
//    (`saved`) and the mode it switched to (`raw`); `reading_raw` says so and
//    is set only after both are stored, so a handler never sees half of them;
//  - the status line last drawn, so that a program continued after Ctrl-Z
//    can draw it again. It is written only with the handled signals blocked.
struct handler_state {
    termios saved;
    termios raw;
    volatile sig_atomic_t reading_raw;
    char line[2 * path_capacity];
    std::size_t line_length;
};
handler_state shared_state{};

constexpr int terminating_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// write(2) until done: the handlers' only way to output.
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

// The one restore path, taken on every way out of the picker: confirm, quit,
// end of input and a signal. Puts back the settings a read in progress
// changed and shows the cursor. Async-signal-safe.
void restore_terminal() {
    if (shared_state.reading_raw != 0) {
        tcsetattr(STDIN_FILENO, TCSANOW, &shared_state.saved);
    }
    write_all(show_cursor_line);
}

void set_blocked(int how) {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : terminating_signals) {
        sigaddset(&set, sig);
    }
    sigaddset(&set, SIGTSTP);
    sigprocmask(how, &set, nullptr);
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
void on_terminating_signal(int sig) {
    restore_terminal();
    take_default_action(sig, nullptr);
}

// Ctrl-Z: restore and stop; once continued, hide the cursor, draw the line
// again and, if a read was waiting, go back to its mode.
void on_stop_signal(int sig) {
    const int saved_errno = errno;
    restore_terminal();
    struct sigaction ours {};
    take_default_action(sig, &ours);  // stops here until continued
    sigaction(sig, &ours, nullptr);
    write_all(hide_cursor);
    write_all({shared_state.line, shared_state.line_length});
    if (shared_state.reading_raw != 0) {
        tcsetattr(STDIN_FILENO, TCSANOW, &shared_state.raw);
    }
    errno = saved_errno;
}

// The dispositions found at the start, put back when the picker ends.
struct signal_dispositions {
    struct sigaction terminating[std::size(terminating_signals)];
    struct sigaction stop;
};

// A signal that was ignored when the program started stays ignored.
void install_handler(int sig, void (*handler)(int), struct sigaction& previous) {
    sigaction(sig, nullptr, &previous);
    if (previous.sa_handler == SIG_IGN) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (const int blocked : terminating_signals) {
        sigaddset(&action.sa_mask, blocked);
    }
    sigaddset(&action.sa_mask, SIGTSTP);
    action.sa_flags = SA_RESTART;  // an interrupted read resumes
    sigaction(sig, &action, nullptr);
}

signal_dispositions install_handlers() {
    signal_dispositions previous{};
    for (std::size_t i = 0; i < std::size(terminating_signals); ++i) {
        install_handler(terminating_signals[i], on_terminating_signal, previous.terminating[i]);
    }
    install_handler(SIGTSTP, on_stop_signal, previous.stop);
    return previous;
}

void restore_handlers(const signal_dispositions& previous) {
    for (std::size_t i = 0; i < std::size(terminating_signals); ++i) {
        sigaction(terminating_signals[i], &previous.terminating[i], nullptr);
    }
    sigaction(SIGTSTP, &previous.stop, nullptr);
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

// One byte from standard input, or EOF. On a terminal the byte is taken the
// moment it is typed, without echo; the terminal's own mode is back before
// this returns. Anything else is read as it comes.
int getch() {
    termios saved{};
    if (tcgetattr(STDIN_FILENO, &saved) != 0) {
        return std::getchar();
    }
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    shared_state.saved = saved;
    shared_state.raw = raw;
    // Both copies are complete before a handler can see the flag.
    std::atomic_signal_fence(std::memory_order_release);
    shared_state.reading_raw = 1;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    const int byte = std::getchar();
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    shared_state.reading_raw = 0;
    return byte;
}

namespace {

// ---------------------------------------------------------------------------
// Display

// Control bytes could send commands to the terminal; they are shown as "?".
std::string printable(std::string_view text) {
    std::string shown(text);
    for (char& ch : shown) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte == 0x7F) {
            ch = '?';
        }
    }
    return shown;
}

bool is_continuation_byte(char ch) {
    return (static_cast<unsigned char>(ch) & 0xC0) == 0x80;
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

// Text wider than width - 1 columns becomes "…" and its last width - 2
// columns, so that the line never wraps. A column is a byte that does not
// continue a UTF-8 character, so no character is cut.
std::string fit_to_width(std::string text, int width) {
    if (width < 3) {
        return text;
    }
    const auto columns = static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char ch) { return !is_continuation_byte(ch); }));
    const auto room = static_cast<std::size_t>(width - 1);
    if (columns <= room) {
        return text;
    }
    std::size_t start = text.size();
    for (std::size_t kept = 0; kept < room - 1;) {
        --start;
        if (!is_continuation_byte(text[start])) {
            ++kept;
        }
    }
    return std::string(ellipsis) + text.substr(start);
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
    std::string text = printable(p.current);
    if (const std::optional<std::string> name = shown_name(p)) {
        text += '/';
        text += printable(*name);
    }
    std::string line(line_start);
    line += fit_to_width(std::move(text), terminal_width());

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

enum class action { none, up, down, right, left, confirm, quit };

// One key: a plain byte, or escape, any byte, and a byte that decides (so
// both "ESC [ A" and "ESC O A" are Up). End of input, anywhere, is Quit.
action read_key() {
    const int byte = getch();
    switch (byte) {
        case EOF: return action::quit;
        case '\n':
        case '\r': return action::confirm;
        case 'q':
        case 'Q': return action::quit;
        case key_escape: break;
        default: return action::none;
    }
    if (getch() == EOF) {
        return action::quit;
    }
    switch (getch()) {
        case EOF: return action::quit;
        case 'A': return action::up;
        case 'B': return action::down;
        case 'C': return action::right;
        case 'D': return action::left;
        default: return action::none;
    }
}

// Runs the picker from the start of the loop until the user confirms (the
// shown directory, if it can be entered, else the current one) or quits.
std::optional<std::string> run_loop(picker& p) {
    for (;;) {
        redraw(p);
        switch (read_key()) {
            case action::up: cycle(p, false); break;
            case action::down: cycle(p, true); break;
            case action::right: enter_shown(p); break;
            case action::left: go_to_parent(p); break;
            case action::confirm: move_into_shown(p); return std::string(p.current);
            case action::quit: return std::nullopt;
            case action::none: break;
        }
    }
}

}  // namespace

// The interactive loop. Returns the chosen absolute path, or nothing when the
// user quits, input ends, or the current directory cannot be determined.
std::optional<std::string> navigate_directory() {
    picker p;
    if (getcwd(p.current, sizeof p.current) == nullptr) {
        std::fputs("Cannot determine the current directory.\n", stdout);
        return std::nullopt;
    }
    const signal_dispositions previous = install_handlers();
    std::fwrite(hide_cursor.data(), 1, hide_cursor.size(), stdout);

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
    set_blocked(SIG_UNBLOCK);
    return result;
}

int main() {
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
        // Scripts get the exact bytes; a terminal gets no control bytes.
        const std::string shown = isatty(STDOUT_FILENO) != 0 ? printable(*path) : *path;
        std::printf("Selected directory: %s\n", shown.c_str());
    } else {
        std::puts("Navigation cancelled.");
    }
    return 0;
}
