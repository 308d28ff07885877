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
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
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

}  // namespace

// Case-insensitive order of two names, as strcasecmp in the POSIX locale.
int compare_strings(const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str());
}

// The names of the subdirectories of `directory`, sorted without regard to
// letter case; none at all (not an empty list) when the directory cannot be
// opened or the list cannot be allocated.
std::optional<std::vector<std::string>> get_subdirs(const char* directory) {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory), closedir);
    if (!dir) {
        return std::nullopt;
    }
    std::optional<std::vector<std::string>> names;
    try {
        names.emplace();
        while (const dirent* entry = readdir(dir.get())) {
            if (is_subdirectory(dir.get(), *entry)) {
                names->emplace_back(entry->d_name);
            }
        }
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    std::sort(names->begin(), names->end(),
              [](const std::string& a, const std::string& b) { return compare_strings(a, b) < 0; });
    return names;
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
    char current[path_capacity];                   // the working directory, as getcwd reports it
    std::optional<std::vector<std::string>> list;  // none until loaded
    std::size_t selected = 0;
};

const std::string* shown_name(const picker& p) {
    if (p.list && p.selected < p.list->size()) {
        return &(*p.list)[p.selected];
    }
    return nullptr;
}

// Assembles the status line, then writes and flushes it at once. The copy the
// stop handler redraws from is updated with the handled signals held back.
void redraw(const picker& p) {
    std::string text = printable(p.current);
    if (const std::string* name = shown_name(p)) {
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
    const std::string* name = shown_name(p);
    if (name == nullptr) {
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
    const std::size_t count = p.list->size();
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
