// SPDX-License-Identifier: MIT
// pathpick: pick a directory on one terminal line.
//
// Up and Down cycle through the subdirectories of the current directory,
// Right enters the selected one, Left goes to the parent, Enter confirms and
// prints the absolute path, Q quits. The line is redrawn in place after every
// key. Keys are read one byte per read, with canonical input and echo off for
// the duration of each read only, so that keys typed ahead are left for the
// next program; on a pipe the bytes are read as they come.
//
// The calls, from the top: main → run_program (the key guide and the result
// line, through write_text) → navigate_directory → run_loop, which repeats
// act_on_signals, draw_status_line and getch, then decode, then the moves
// (cycle, enter_selected, go_to_parent) and confirm. The listing
// (get_subdirs, through load_list) calls act_on_signals before each entry.
// Every write to standard output goes through write_output, which first
// waits for the terminal (wait_for_terminal), or on a way out that a signal
// asks for writes only what goes out at once; only the crash handler writes
// on its own. Every wait (for a key, for output to drain, for the terminal)
// returns when a signal comes, and the caller acts on it.
//
// The file reads top to bottom: signals and the terminal, keys, the listing,
// the display, moves, the loop, and main.
#include <dirent.h>
#include <fcntl.h>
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
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <memory>
#include <new>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t path_capacity = 4096;  // getcwd's buffer, NUL included
constexpr std::string_view hide_cursor = "\x1b[?25l";
// The end of the status line: the cursor shown again, and a new line.
constexpr std::string_view line_end = "\x1b[?25h\n";
constexpr std::string_view line_start = "\r\x1b[K";

// Drops the result of a call whose failure needs no action, each caller
// saying why. glibc marks the results of write, chdir and pipe2 as ones a
// caller must use, and a cast to void does not silence that; this is the
// one place where such a result is dropped.
template <typename Result>
void ignore_result(Result /*unused*/) {}

// ---------------------------------------------------------------------------
// Signals and the terminal

// ---- The signals handled --------------------------------------------------

// What is done when a signal came. An ending one ends the status line and
// ends the program by that signal; a stop ends the status line and stops
// the program; a continue or a resize draws the line again. A crash cannot
// wait for the loop, whose next instruction would fail again: its handler
// puts the terminal back itself and ends the program. The first four are
// acted on by the program itself, in this order when several came.
enum class signal_kind { end, stop, resume, resize, crash, none };

struct handled_signal {
    int number;
    signal_kind kind;  // cppcheck-suppress unusedStructMember ; kind_of reads it
};

// Every signal whose default action ends or stops the program, and those
// that need a redraw. SIGKILL and SIGSTOP cannot be handled. The real-time
// signals, whose range is known only when the program runs, end it too.
constexpr handled_signal handled_signals[] = {
    {SIGINT, signal_kind::end},     {SIGTERM, signal_kind::end},     {SIGHUP, signal_kind::end},
    {SIGQUIT, signal_kind::end},    {SIGUSR1, signal_kind::end},     {SIGUSR2, signal_kind::end},
    {SIGALRM, signal_kind::end},    {SIGPIPE, signal_kind::end},     {SIGVTALRM, signal_kind::end},
    {SIGPROF, signal_kind::end},    {SIGXCPU, signal_kind::end},     {SIGXFSZ, signal_kind::end},
    {SIGIO, signal_kind::end},
#ifdef SIGPWR
    {SIGPWR, signal_kind::end},
#endif
#ifdef SIGSTKFLT
    {SIGSTKFLT, signal_kind::end},
#endif
    {SIGTSTP, signal_kind::stop},   {SIGTTIN, signal_kind::stop},    {SIGTTOU, signal_kind::stop},
    {SIGCONT, signal_kind::resume}, {SIGWINCH, signal_kind::resize}, {SIGSEGV, signal_kind::crash},
    {SIGBUS, signal_kind::crash},   {SIGFPE, signal_kind::crash},    {SIGILL, signal_kind::crash},
    {SIGABRT, signal_kind::crash},  {SIGTRAP, signal_kind::crash},   {SIGSYS, signal_kind::crash},
};

signal_kind kind_of(int sig) {
    const auto* handled = std::find_if(std::begin(handled_signals), std::end(handled_signals),
                                       [sig](const handled_signal& h) { return h.number == sig; });
    if (handled != std::end(handled_signals)) {
        return handled->kind;
    }
    return sig >= SIGRTMIN && sig <= SIGRTMAX ? signal_kind::end : signal_kind::none;
}

// Signal numbers run from 1 to below this.
constexpr int signal_limit = NSIG;

// The kinds that the program acts on itself, in the order it acts on them.
constexpr signal_kind acting_order[] = {signal_kind::end, signal_kind::stop, signal_kind::resume,
                                        signal_kind::resize};

// ---- What the handlers share ----------------------------------------------

// The program's only mutable file-scope data, as a handler can reach
// nothing else: the signals that came, the wake-up pipe, the program's
// changes to the terminal that the crash handler undoes, and the stack it
// runs on.
//
// `came` has a slot for each kind of acting_order, which holds the number
// of the last signal of that kind that came and has not been acted on (the
// program ends or stops by that very signal), or 0. However many come, none
// crowds out a signal of another kind. The pipe only wakes a wait (a poll)
// when one comes, and a full pipe loses nothing.
volatile sig_atomic_t came[std::size(acting_order)] = {};
int wake_pipe[2] = {-1, -1};

// What the program has changed of the terminal now: whether a key read's
// settings are in effect, with those it saved before them, and whether the
// cursor is hidden. The status line reads the latter too.
struct terminal_changes {
    volatile sig_atomic_t key_mode_set;
    termios saved;
    volatile sig_atomic_t cursor_hidden;
};
terminal_changes changes{};

// The crash handler's stack, so that it also runs when the program's own
// stack has overflowed.
alignas(std::max_align_t) char crash_stack[1 << 16];

// ---- Taking what came -----------------------------------------------------

volatile sig_atomic_t& slot_of(signal_kind kind) {
    return came[static_cast<std::size_t>(kind)];
}

// Takes the signal of the first kind, in acting order, that came and has
// not been acted on, and sets `kind` to its kind; 0 when none came.
int take_signal(signal_kind& kind) {
    for (const signal_kind each : acting_order) {
        if (const int sig = slot_of(each); sig != 0) {
            slot_of(each) = 0;
            kind = each;
            return sig;
        }
    }
    return 0;
}

bool any_signal_came() {
    return std::any_of(std::begin(acting_order), std::end(acting_order),
                       [](signal_kind kind) { return slot_of(kind) != 0; });
}

// Empties the wake-up pipe: what woke a wait is read from `came`.
void drain_wake_pipe() {
    unsigned char bytes[256];
    while (read(wake_pipe[0], bytes, sizeof bytes) > 0) {
    }
}

// ---- The handlers ---------------------------------------------------------

void record_signal(int sig) {
    const int saved_errno = errno;
    slot_of(kind_of(sig)) = sig;
    const unsigned char wake = 0;
    ignore_result(write(wake_pipe[1], &wake, 1));  // a full pipe wakes the wait all the same
    errno = saved_errno;
}

// Writes what standard output takes at once, without waiting: on a way out
// that a signal asks for, nothing may wait. Async-signal-safe.
void write_at_once(std::string_view bytes) {
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    if (poll(&out, 1, 0) == 1) {
        // Ready, or gone (a hang-up, an error), when the write fails: the
        // program ends or stops anyway.
        ignore_result(write(STDOUT_FILENO, bytes.data(), bytes.size()));
    }
}

// Raises sig under its default action: the program ends, or stops until it
// is continued. Async-signal-safe; a handler blocks its own signal, which is
// then delivered the moment the handler returns.
void raise_by_default(int sig) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(sig, &default_action, nullptr);  // fails only for an invalid signal
    raise(sig);
}

// The one handler that does more than record. A crash (a fault, or a
// crash signal sent with kill) cannot go back to the loop, as the failing
// instruction would run again. So it undoes, with async-signal-safe calls
// only, the program's changes to the terminal of this moment: the key
// mode's settings and the hidden cursor, whose line end it writes with
// write_at_once itself, as nothing else of the program's writing may run in
// a handler. Then it ends the program by the same signal under its default
// action: raised again here, since one sent with kill, SIGTRAP and SIGSYS
// do not come back on their own; it is delivered the moment this handler
// returns.
void end_by_crash(int sig) {
    if (changes.key_mode_set != 0) {
        // Fails only where the terminal is gone or another job's: nothing to put back.
        tcsetattr(STDIN_FILENO, TCSANOW, &changes.saved);
    }
    if (changes.cursor_hidden != 0) {
        write_at_once(line_end);
    }
    raise_by_default(sig);
}

// Puts the handler for sig's kind in place. No call is restarted after a
// recorded signal: a write or a change of the terminal's settings that a
// signal interrupted goes back to its caller, which acts on the signal first.
void install_handler(int sig) {
    struct sigaction action {};
    if (kind_of(sig) == signal_kind::crash) {
        action.sa_handler = end_by_crash;
        action.sa_flags = SA_ONSTACK;
    } else {
        action.sa_handler = record_signal;
    }
    sigaction(sig, &action, nullptr);  // only valid signals are handled, and they never fail
}

using signal_dispositions = std::array<struct sigaction, signal_limit>;

// Installs the handlers and returns the dispositions found. A signal that
// was ignored when the program started stays ignored.
signal_dispositions install_handlers() {
    signal_dispositions previous{};
    for (int sig = 1; sig < signal_limit; ++sig) {
        if (kind_of(sig) == signal_kind::none || sigaction(sig, nullptr, &previous[sig]) != 0) {
            continue;
        }
        if (previous[sig].sa_handler != SIG_IGN) {
            install_handler(sig);
        }
    }
    stack_t crash_stack_area{};
    crash_stack_area.ss_sp = crash_stack;
    crash_stack_area.ss_size = sizeof crash_stack;
    sigaltstack(&crash_stack_area, nullptr);  // fails only while running on it, never here
    return previous;
}

// Puts the dispositions back, then raises again under them each signal that
// came and was not acted on, so that none is lost: this may end the program,
// or stop it until it is continued (a continue or a resize raised so does
// nothing to a running program).
void restore_handlers(const signal_dispositions& previous) {
    for (int sig = 1; sig < signal_limit; ++sig) {
        if (kind_of(sig) != signal_kind::none) {
            sigaction(sig, &previous[sig], nullptr);  // what was read can be put back
        }
    }
    signal_kind kind = signal_kind::none;
    for (int sig = take_signal(kind); sig != 0; sig = take_signal(kind)) {
        raise(sig);
    }
}

// Whether sig is ignored: only one ignored at the start ever is.
bool ignored(int sig) {
    struct sigaction now {};
    return sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

// Lets sig take its default action now: the program ends, or stops until it
// is continued, and then this returns with the handler back in place.
void act_by_default(int sig) {
    raise_by_default(sig);
    install_handler(sig);
}

// ---- Waits ----------------------------------------------------------------

// How a wait for a descriptor ended: a signal came (for the caller to act
// on), the descriptor has an event (it is ready, has hung up or failed:
// `revents` says which), or the wait itself failed.
enum class woken { signal, event, failed };

// Waits until fd has one of `events`, or a hang-up or an error, or a signal
// comes, whichever is first; a signal that came before returns at once. The
// wake-up pipe is waited for with fd, so that a signal that comes just before
// the poll starts ends it too.
woken wait_for(int fd, short events, short& revents) {
    for (;;) {
        if (any_signal_came()) {
            return woken::signal;
        }
        pollfd waits[2] = {{fd, events, 0}, {wake_pipe[0], POLLIN, 0}};
        if (poll(waits, std::size(waits), -1) < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return woken::failed;
        }
        if (waits[0].revents != 0) {
            revents = waits[0].revents;
            return woken::event;
        }
        drain_wake_pipe();  // woken by a signal, which `came` holds
    }
}

// ---- The terminal ---------------------------------------------------------

// The descriptor whose terminal's job control applies: standard input,
// where the keys come from, whose reads stop a program in the background;
// standard output when standard input is no terminal (a pipe).
int job_control_descriptor() {
    return isatty(STDIN_FILENO) != 0 ? STDIN_FILENO : STDOUT_FILENO;
}

// Whether the terminal is the program's to write to: it is in the
// terminal's foreground, or job control does not apply (no terminal, or
// not the program's controlling one).
bool owns_terminal() {
    const pid_t foreground = tcgetpgrp(job_control_descriptor());
    return foreground < 0 || foreground == getpgrp();
}

// ---- Writes ---------------------------------------------------------------

// How a write ended: all of it written, cut short by a signal (for the
// caller to act on before it writes again), or failed.
enum class written { all, signal, failed };

// How the program writes to standard output: once the terminal is the
// program's, waiting while it takes no more (a terminal whose output the
// user paused with Ctrl-S, a full pipe), but never past a signal; or only
// what goes out at once, on a way out that a signal asks for, where
// nothing may wait.
enum class writing { when_ours, at_once };

// Writes bytes to fd, taking off the front of bytes what went out, waiting
// while fd takes no more, but never past a signal: one that came returns
// at once.
written write_waiting(int fd, std::string_view& bytes) {
    while (!bytes.empty()) {
        short revents = 0;
        switch (wait_for(fd, POLLOUT, revents)) {
            case woken::signal: return written::signal;
            case woken::failed: return written::failed;
            case woken::event: break;
        }
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (errno != EINTR && errno != EAGAIN) {
            return written::failed;  // a write of some bytes never returns 0
        }
    }
    return written::all;
}

// A write waits for the terminal, which may stop the program, and a stop
// ends the status line, which writes: stop is defined below.
bool stop(int sig);

// Waits until the terminal is the program's; false when a signal came
// first, for the caller to act on. In the background the program stops
// with SIGTTOU, as the terminal stops one that writes to it under stty
// tostop, so that fg finds it stopped: once for each time it is continued.
// Where the kernel drops that stop, nobody could continue it, and the
// program writes as the terminal lets it; so it does where SIGTTOU was
// ignored at the start, as the user then wants writes from the background.
bool wait_for_terminal() {
    while (!owns_terminal() && !ignored(SIGTTOU)) {
        if (any_signal_came()) {
            return false;
        }
        if (!stop(SIGTTOU)) {
            break;
        }
    }
    return true;
}

// The one way the program writes to standard output, the crash handler's
// line end apart (end_by_crash says why): bytes written as `how` says,
// what went out taken off their front. At once, a way out goes on whatever
// went out: that is all.
written write_output(std::string_view& bytes, writing how) {
    if (how == writing::at_once) {
        write_at_once(bytes);
        return written::all;
    }
    return wait_for_terminal() ? write_waiting(STDOUT_FILENO, bytes) : written::signal;
}

// The one restore path, taken on every way out of the picker (confirm,
// quit, end of input, an ending signal) and before every stop; only a
// crash, which cannot come back to it, makes its own (end_by_crash). A key
// read puts the saved settings back itself, so the status line is all there
// is: it ends, the cursor shown again, as `how` says; the normal end writes
// as the result line does, once the terminal is the program's, and what a
// signal cut short of it goes out at once, the signal acted on after.
void end_status_line(writing how) {
    if (changes.cursor_hidden == 0) {
        return;
    }
    changes.cursor_hidden = 0;
    std::string_view rest = line_end;
    if (write_output(rest, how) == written::signal) {
        write_output(rest, writing::at_once);
    }
}

// Stops the program with sig, the status line ended first: where a stop
// signal came (act_on_signals), and for the program's own stop while the
// terminal is another job's (wait_for_terminal). True when a continue came
// (this stop's, or one not yet acted on); false when the kernel dropped the
// stop (a process group that no shell watches, whose stop nobody could end)
// and nothing continued the program before it either. Stops that came
// meanwhile are dropped with it: acted on after the continue, they would
// stop the program again at once.
bool stop(int sig) {
    end_status_line(writing::at_once);
    act_by_default(sig);
    slot_of(signal_kind::stop) = 0;
    return slot_of(signal_kind::resume) != 0;  // acted on later as any continue
}

// Acts on the signals that came, in acting order: an ending one ends the
// status line and ends the program by that signal, a stop stops it. True
// when one came: the line is then to be drawn again, after a stop or a
// continue (perhaps in the background, where the draw waits for the
// terminal) and after a resize.
bool act_on_signals() {
    if (!any_signal_came()) {
        return false;  // as mostly: this look, made before each entry listed, is inlined there
    }
    bool acted = false;
    signal_kind kind = signal_kind::none;
    for (int sig = take_signal(kind); sig != 0; sig = take_signal(kind)) {
        acted = true;
        if (kind == signal_kind::end) {
            end_status_line(writing::at_once);
            act_by_default(sig);  // the program ends here
        } else if (kind == signal_kind::stop) {
            stop(sig);  // continued or dropped, the line is drawn once the terminal is ours
        }
    }
    return acted;
}

// Writes text once the terminal is the program's, acting on the signals
// that come meanwhile (a stop stops the program, an ending signal ends it);
// false when standard output fails.
bool write_text(std::string_view text) {
    for (;;) {
        act_on_signals();  // no status line is drawn outside the picker
        switch (write_output(text, writing::when_ours)) {
            case written::all: return true;
            case written::failed: return false;
            case written::signal: break;
        }
    }
}

// ---- Start-up -------------------------------------------------------------

// Standard input, output and error are never closed while the program
// runs: each one closed is filled with the read end of a pipe whose write
// end is closed at once, so that none of the program's own descriptors
// lands there, and with nothing needed of the file system (a /dev of its
// own may have no null). Closed input then ends at once, as the pipe has
// no writer, and writes to closed output still fail, as a read end takes
// none.
void fill_closed_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        int ends[2] = {-1, -1};
        // The read end is the lowest free descriptor: this one.
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && pipe(ends) == 0) {
            close(ends[1]);
        }
    }
}

// ---------------------------------------------------------------------------
// Keys

// ---- Reading a key --------------------------------------------------------

constexpr int key_escape = 27;
// What getch returns when a signal came: the loop acts on it.
constexpr int signal_event = 256;

// Waits until standard input has a byte or a signal comes, and reads that
// one byte only, so that what follows is left for the next program. A byte
// not there yet is waited for, whatever the descriptor's blocking mode; a
// hang-up or an error is the end of input, and so is a read of nothing
// from a descriptor that the wait called readable, but in the key mode. A
// read there never waits (MIN 0), as a terminal can call itself readable
// and then have no byte (it does so where a signal key is typed): such a
// read of nothing starts the wait again, which acts on a signal that came
// meanwhile instead of waiting past it.
int wait_for_byte(bool in_key_mode) {
    for (;;) {
        short revents = 0;
        switch (wait_for(STDIN_FILENO, POLLIN, revents)) {
            case woken::signal: return signal_event;
            case woken::failed: return EOF;
            case woken::event: break;
        }
        if ((revents & POLLIN) == 0) {
            return EOF;  // a hang-up or an error
        }
        unsigned char byte = 0;
        const ssize_t n = read(STDIN_FILENO, &byte, 1);
        if (n == 1) {
            return byte;
        }
        const bool no_byte_yet = n == 0 && in_key_mode && (revents & (POLLHUP | POLLERR)) == 0;
        if (!no_byte_yet && (n == 0 || (errno != EINTR && errno != EAGAIN))) {
            return EOF;
        }
    }
}

// Notes the saved settings for the crash handler, before a key read
// changes them, and forgets them once they are back.
void note_key_mode(const termios& saved) {
    changes.saved = saved;
    std::atomic_signal_fence(std::memory_order_seq_cst);  // the settings first, then the flag
    changes.key_mode_set = 1;
}

void forget_key_mode() {
    changes.key_mode_set = 0;
}

// One byte from standard input (0 to 255), EOF at its end, or signal_event
// when a signal came. On a terminal the byte is taken the moment it is
// typed, without echo: the key mode, the terminal's settings of this moment
// with canonical input and echo off and a read that returns at once with
// what is there (MIN 0, TIME 0), lasts for this one wait, and the settings
// saved before it are back before this returns, whatever ended it.
int getch() {
    termios saved{};
    const bool is_terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    termios key_mode = saved;
    key_mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    key_mode.c_cc[VMIN] = 0;
    key_mode.c_cc[VTIME] = 0;
    if (is_terminal) {
        note_key_mode(saved);
    }
    // From the background the terminal refuses the change with SIGTTOU,
    // which the wait then returns at once.
    const bool in_key_mode = is_terminal && tcsetattr(STDIN_FILENO, TCSANOW, &key_mode) == 0;
    const int got = wait_for_byte(in_key_mode);
    if (in_key_mode) {
        // Fails where the terminal was taken away meanwhile (the program is
        // in the background, or the terminal is gone): whoever has it now
        // sets it.
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    }
    forget_key_mode();
    return got;
}

// ---- Decoding keys --------------------------------------------------------

// What a key asks for. `more` is a byte inside an escape sequence, which
// waits for the rest of the key.
enum class action { more, none, up, down, right, left, confirm, quit };

// Where the decoder is within a key: at its start; after an escape; after
// "ESC [" or "ESC O", which may start a longer sequence; after an escape and
// another byte; or within the rest of a longer sequence.
enum class key_stage { start, escape, introducer, escape_and_byte, long_sequence };

// The keys that an escape, a byte and a last byte make, by that last byte.
struct key_end {
    int byte;
    action does;  // cppcheck-suppress unusedStructMember ; by_last_byte reads it
};

constexpr key_end key_ends[] = {
    {'A', action::up}, {'B', action::down}, {'C', action::right}, {'D', action::left}};

action by_last_byte(int byte) {
    const auto* found = std::find_if(std::begin(key_ends), std::end(key_ends),
                                     [byte](const key_end& end) { return end.byte == byte; });
    return found != std::end(key_ends) ? found->does : action::none;
}

// A byte at the start of a key.
action plain_byte(key_stage& stage, int byte) {
    switch (byte) {
        case key_escape: stage = key_stage::escape; return action::more;
        case '\n':
        case '\r': return action::confirm;
        case 'q':
        case 'Q': return action::quit;
        default: return action::none;
    }
}

// What one byte does. End of input, anywhere, is Quit. An escape and the
// byte after it make the next byte the key's last, which decides: "A" to
// "D" are the arrows (so "ESC [ A", "ESC O A" and "ESC x A" are all Up),
// and any other does nothing, whatever it is ("ESC [" and then Enter or q
// is no Enter and no Quit). After "ESC [" or "ESC O", a parameter byte
// (0x30 to 0x3F) instead starts a longer sequence, such as Shift-F2's
// "ESC [ 1 ; 2 Q": its parameter and intermediate bytes (0x20 to 0x3F) go
// on and its final byte (0x40 to 0x7E) ends it, all doing nothing, and a
// byte of none of these ends it and counts as itself (an escape starting
// a new key).
action decode(key_stage& stage, int byte) {
    if (byte == EOF) {
        stage = key_stage::start;
        return action::quit;
    }
    switch (stage) {
        case key_stage::escape:
            stage = byte == '[' || byte == 'O' ? key_stage::introducer : key_stage::escape_and_byte;
            return action::more;
        case key_stage::introducer:
            stage = byte >= 0x30 && byte <= 0x3F ? key_stage::long_sequence : key_stage::start;
            return by_last_byte(byte);
        case key_stage::escape_and_byte: stage = key_stage::start; return by_last_byte(byte);
        case key_stage::long_sequence:
            if (byte >= 0x20 && byte <= 0x7E) {
                stage = byte <= 0x3F ? key_stage::long_sequence : key_stage::start;
                return action::none;
            }
            stage = key_stage::start;
            return plain_byte(stage, byte);
        case key_stage::start: break;
    }
    return plain_byte(stage, byte);
}

// ---------------------------------------------------------------------------
// Listing

// ---- Reading a directory --------------------------------------------------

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

// ---- The order of names ---------------------------------------------------

// Letter case folded as strcasecmp folds it in the POSIX locale: A to Z as a
// to z, every other byte as itself (by its unsigned value). Whatever locale
// the program sets for display, the order of names does not follow it.
char fold_case(char ch) {
    return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
}

// Case-insensitive order of two NUL-terminated names, as strcasecmp in the
// POSIX locale: negative, zero or positive.
int compare_strings(const char* a, const char* b) {
    for (;; ++a, ++b) {
        const int difference =
            static_cast<unsigned char>(fold_case(*a)) - static_cast<unsigned char>(fold_case(*b));
        if (difference != 0 || *a == '\0') {
            return difference;
        }
    }
}

// The order of names: compare_strings, and between names that it calls
// equal (which differ in letter case only), their bytes, so that the order
// is one whatever the directory holds. The orders the sort takes are
// lambdas, not functions: std::sort given a function calls it through a
// pointer at every comparison, which makes the sort of 100,000 short names
// take a fifth longer.
constexpr auto name_less = [](std::string_view a, std::string_view b) {
    const int folded = compare_strings(a.data(), b.data());
    return folded != 0 ? folded < 0 : a < b;
};

// Bytes from..from+7 of a name, case-folded, packed into one number that
// orders as they do; past the end of the name zero bytes, which sort first,
// as its NUL does.
uint64_t folded_bytes(std::string_view name, std::size_t from) {
    uint64_t packed = 0;
    for (std::size_t i = from; i < from + sizeof packed; ++i) {
        packed = packed << 8 | static_cast<unsigned char>(i < name.size() ? fold_case(name[i]) : 0);
    }
    return packed;
}

// A name and a window of 16 of its bytes, folded into two numbers that
// compare as compare_strings compares those bytes, without a branch per
// byte: the sort looks at a window at a time.
struct name_window {
    uint64_t first = 0;
    uint64_t second = 0;
    std::string_view name;
};

constexpr auto window_less = [](const name_window& a, const name_window& b) {
    return a.first != b.first ? a.first < b.first : a.second < b.second;
};

constexpr auto name_window_less = [](const name_window& a, const name_window& b) {
    return name_less(a.name, b.name);
};

constexpr std::size_t window_bytes = 2 * sizeof(uint64_t);

// Up to this many names are sorted by name_less itself, which is faster
// for them than their windows (bench/sort_bench.cpp).
constexpr std::size_t few_names = 64;

// The 8 bytes at `bytes`, each case-folded as fold_case folds it, all at
// once: a byte whose high bit is clear and whose value lies from A to Z
// gets 0x20 added. Only compared for equality, so the host's byte order
// does not matter.
uint64_t folded_word(const char* bytes) {
    constexpr uint64_t each = 0x0101010101010101;
    uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    const uint64_t low = word & (0x7F * each);  // no sum below carries into the next byte
    const uint64_t from_a = low + (0x80 - 'A') * each;
    const uint64_t past_z = low + (0x80 - 'Z' - 1) * each;
    const uint64_t upper = from_a & ~past_z & ~word & (0x80 * each);
    return word | upper >> 2;
}

// Whether the window_bytes bytes at a and at b agree once letter case is
// folded, compared a word at a time. Kept out of line: inlined, its
// constants take the registers of the loop that passes a shared prefix,
// which mostly compares bytes that are the same (a 240-byte prefix took 5%
// more instructions).
[[gnu::noinline]] bool agree_in_folded_words(const char* a, const char* b) {
    return folded_word(a) == folded_word(b) &&
           folded_word(a + sizeof(uint64_t)) == folded_word(b + sizeof(uint64_t));
}

// Whether the window_bytes bytes at a and at b agree once letter case is
// folded. Bytes that are the same are the same folded, and a prefix that
// all names share is mostly in one case: only windows that differ are
// folded.
bool agree_folded(const char* a, const char* b) {
    return std::memcmp(a, b, window_bytes) == 0 || agree_in_folded_words(a, b);
}

// Where the names of `windows`, which agree in their first `from` bytes
// once letter case is folded, stop agreeing so, in whole steps of 16 bytes:
// so a long shared prefix, as dated or generated names have (in one case
// or in several), is passed in one look at each name.
std::size_t end_of_shared(std::span<const name_window> windows, std::size_t from) {
    const std::string_view first = windows.front().name;
    std::size_t end = first.size();
    for (const name_window& window : windows.subspan(1)) {
        std::size_t at = from;
        while (at + window_bytes <= std::min(end, window.name.size()) &&
               agree_folded(first.data() + at, window.name.data() + at)) {
            at += window_bytes;
        }
        end = at;
    }
    return end;
}

// Sorts windows, whose names agree in their first `from` bytes once letter
// case is folded, as name_less orders their names: past the bytes they all
// share, by the next 16, then each run that agrees in those too by what
// follows; a run of few names, or of names that end there (which differ in
// letter case only), by name_less itself.
void sort_from(std::span<name_window> windows, std::size_t from) {
    from = end_of_shared(windows, from);
    for (name_window& window : windows) {
        window.first = folded_bytes(window.name, from);
        window.second = folded_bytes(window.name, from + sizeof window.first);
    }
    std::sort(windows.begin(), windows.end(), window_less);
    for (auto run = windows.begin(); run != windows.end();) {
        const auto end = std::upper_bound(run, windows.end(), *run, window_less);
        const auto names_in_run = static_cast<std::size_t>(end - run);
        if (names_in_run > few_names && (run->second & 0xFF) != 0) {
            sort_from({run, end}, from + window_bytes);
        } else if (names_in_run > 1) {
            std::sort(run, end, name_window_less);
        }
        run = end;
    }
}

// Sorts names, each NUL-terminated, as name_less orders them, by their
// windows: whatever their number, though few are sorted faster by
// name_less itself.
void sort_by_windows(std::vector<std::string_view>& names) {
    std::vector<name_window> windows(names.size());
    std::transform(names.begin(), names.end(), windows.begin(),
                   [](std::string_view name) { return name_window{.name = name}; });
    sort_from(windows, 0);
    std::transform(windows.begin(), windows.end(), names.begin(),
                   [](const name_window& window) { return window.name; });
}

// Sorts names, each NUL-terminated, as name_less orders them: few (most
// directories) by name_less itself, more by their windows.
void sort_names(std::vector<std::string_view>& names) {
    if (names.size() <= few_names) {
        std::sort(names.begin(), names.end(), name_less);
    } else {
        sort_by_windows(names);
    }
}

// ---- The list of names ------------------------------------------------------

// A block holds many names; a name is at most NAME_MAX (255) bytes.
constexpr std::size_t block_bytes = std::size_t{1} << 16;

// The names of a listing, each NUL-terminated, kept one after another in
// blocks that never move, so that a name costs its bytes and one view of
// them, not an allocation of its own.
struct name_list {
    std::vector<std::unique_ptr<char[]>> blocks;
    std::size_t used = block_bytes;  // bytes of the last block taken: all, before the first
    std::vector<std::string_view> names;
};

void add_name(name_list& list, std::string_view name) {
    if (list.used + name.size() >= block_bytes) {  // no room for the name and its NUL
        list.blocks.push_back(std::make_unique_for_overwrite<char[]>(block_bytes));
        list.used = 0;
    }
    char* const at = list.blocks.back().get() + list.used;
    std::memcpy(at, name.data(), name.size());
    at[name.size()] = '\0';
    list.names.emplace_back(at, name.size());
    list.used += name.size() + 1;
}

// ---- The listing ----------------------------------------------------------

// The subdirectories of `directory`, sorted without regard to letter case;
// none at all (not an empty list) when the directory cannot be opened or
// the list cannot be allocated. Before each entry is read, the program acts
// on the signals that came, so that Ctrl-Z stops a long listing, and an
// ending signal ends it, at once; the line is drawn when the listing ends.
// A read already under way (which on a network file system may take long)
// always finishes, and so does the sort of the names read.
std::optional<name_list> get_subdirs(const char* directory) {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory), closedir);
    if (!dir) {
        return std::nullopt;
    }
    try {
        name_list list;
        for (;;) {
            act_on_signals();  // the redraw it may ask for follows the listing anyway
            const dirent* entry = readdir(dir.get());
            if (entry == nullptr) {
                sort_names(list.names);
                return list;
            }
            if (is_subdirectory(dir.get(), *entry)) {
                add_name(list, entry->d_name);
            }
        }
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// ---------------------------------------------------------------------------
// Display

// ---- Characters -----------------------------------------------------------

// Names are read and shown in the user's locale, and in C.UTF-8 where that
// is the C or POSIX locale or none (as in many containers), since names on
// Linux are UTF-8 in practice. The order of names does not depend on it.
void choose_name_locale() {
    const char* chosen = std::setlocale(LC_CTYPE, "");
    if (chosen != nullptr && std::strcmp(chosen, "C") != 0 && std::strcmp(chosen, "POSIX") != 0) {
        return;
    }
    // Kept for the whole run, so never freed.
    if (const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{}); utf8 != locale_t{}) {
        if (uselocale(utf8) == locale_t{}) {
            freelocale(utf8);  // not taken: every byte above ASCII shows as "?"
        }
    }
}

// Text as the terminal shows it: the bytes to write, and where each
// character starts in them and how many columns it takes.
struct screen_text {
    std::string bytes;
    std::vector<std::size_t> starts;
    std::vector<int> columns;
};

void add_character(screen_text& text, std::string_view bytes, int columns) {
    text.starts.push_back(text.bytes.size());
    text.columns.push_back(columns);
    text.bytes += bytes;
}

// C0 and C1 controls and DEL, which a terminal acts on.
bool is_control(wchar_t ch) {
    return ch < 0x20 || (ch >= 0x7F && ch <= 0x9F);
}

// Characters that show nothing or turn the text around: direction marks,
// embeddings, overrides and isolates, and the zero-width space and its
// kin. The joiners and the variation selectors, which emoji and several
// scripts need, are not among them.
bool is_invisible(wchar_t ch) {
    return (ch >= 0x202A && ch <= 0x202E) || (ch >= 0x2066 && ch <= 0x2069) || ch == 0x200E ||
           ch == 0x200F || ch == 0x061C || ch == 0x200B || (ch >= 0x2060 && ch <= 0x2064) ||
           ch == 0xFEFF;
}

// Calls visit(bytes, columns) for each character of raw, decoded in the
// locale's encoding, with the columns it takes on a terminal; -1 for one
// the terminal must not be given: a control, an invisible character, a
// character wcwidth calls unprintable, or a byte that is no part of a valid
// character (then alone).
template <typename Visit>
void for_each_character(std::string_view raw, Visit visit) {
    std::mbstate_t state{};
    for (std::size_t at = 0; at < raw.size();) {
        wchar_t ch = 0;
        std::size_t length = std::mbrtowc(&ch, raw.data() + at, raw.size() - at, &state);
        if (length == static_cast<std::size_t>(-1) || length == static_cast<std::size_t>(-2)) {
            visit(raw.substr(at, 1), -1);
            state = std::mbstate_t{};
            ++at;
            continue;
        }
        length = std::max<std::size_t>(length, 1);  // a NUL byte is one character too
        const int width = is_control(ch) || is_invisible(ch) ? -1 : wcwidth(ch);
        visit(raw.substr(at, length), width);
        at += length;
    }
}

// raw as the status line puts it on the screen: each character the
// terminal must not be given becomes "?", one column, so that no name can
// drive the terminal. Names can still look alike here: a "?" for a byte and
// a real one, trailing spaces, a composed and a decomposed accent. The
// result line (escaped) tells apart those given as "?" only; pcd enters the
// exact bytes.
screen_text on_screen(std::string_view raw) {
    screen_text text;
    for_each_character(raw, [&text](std::string_view bytes, int columns) {
        if (columns < 0) {
            add_character(text, "?", 1);
        } else {
            add_character(text, bytes, columns);
        }
    });
    return text;
}

// raw as the result line gives it to a person: every byte of a character
// the status line shows as "?" as "\0" and three octal digits, and a
// backslash as "\\", which printf's %b turns back into the exact bytes;
// everything else as it is. No control byte reaches the terminal, and no
// path is lost.
std::string escaped(std::string_view raw) {
    std::string text;
    for_each_character(raw, [&text](std::string_view bytes, int columns) {
        if (columns >= 0 && bytes != "\\") {
            text += bytes;
            return;
        }
        for (const char byte : bytes) {
            const auto value = static_cast<unsigned char>(byte);
            if (byte == '\\') {
                text += "\\\\";
            } else {
                text += {'\\', '0', static_cast<char>('0' + (value >> 6)),
                         static_cast<char>('0' + ((value >> 3) & 7)),
                         static_cast<char>('0' + (value & 7))};
            }
        }
    });
    return text;
}

// "…" in the locale's encoding, or "<" where the encoding has none.
std::string ellipsis() {
    char bytes[MB_LEN_MAX];
    std::mbstate_t state{};
    const std::size_t length = std::wcrtomb(bytes, L'\u2026', &state);
    return length == static_cast<std::size_t>(-1) ? "<" : std::string(bytes, length);
}

// ---- The status line ------------------------------------------------------

// The width of the terminal the line goes to, or 0 when there is none:
// standard output's, or standard input's when standard output is a pipe
// that ends on the terminal (pcd's tee). It differs from job_control_descriptor only
// when both are terminals, and different ones: the keys come from the one,
// the line goes to the other. A terminal that reports no width (a serial
// console, some containers) is taken as 80 columns wide, as less takes it.
int terminal_width() {
    constexpr int unreported_columns = 80;
    winsize size{};
    const int fd = isatty(STDOUT_FILENO) != 0 ? STDOUT_FILENO : STDIN_FILENO;
    if (isatty(fd) == 0 || ioctl(fd, TIOCGWINSZ, &size) != 0) {
        return 0;
    }
    return size.ws_col != 0 ? size.ws_col : unreported_columns;
}

// Text wider than width - 1 columns becomes "…" and the longest tail of it
// that fits in width - 2 columns, so that the line never wraps: at 2 columns
// "…" alone, at 1 nothing. No character is cut; a wide one that would
// straddle the cut is left out, and the tail never begins with a character
// of no width (a combining mark without its base).
std::string fit_to_width(const screen_text& text, int width) {
    const int room = width - 1;
    if (width == 0 || std::reduce(text.columns.begin(), text.columns.end()) <= room) {
        return text.bytes;
    }
    if (room < 1) {
        return "";
    }
    std::size_t first = text.columns.size();
    for (int used = 0; first > 0 && used + text.columns[first - 1] <= room - 1;) {
        used += text.columns[--first];
    }
    while (first < text.columns.size() && text.columns[first] == 0) {
        ++first;
    }
    const std::size_t from = first < text.starts.size() ? text.starts[first] : text.bytes.size();
    return ellipsis() + text.bytes.substr(from);
}

// Writes text as the status line, at the terminal's width of this moment,
// with the cursor hidden first if it is not: assembled, then written at
// once.
written write_status_line(const std::string& text) {
    std::string line = changes.cursor_hidden != 0 ? "" : std::string(hide_cursor);
    line += line_start;
    line += fit_to_width(on_screen(text), terminal_width());
    std::string_view rest = line;
    const written result = write_output(rest, writing::when_ours);
    if (rest.size() < line.size()) {
        changes.cursor_hidden = 1;
    }
    return result;
}

// ---------------------------------------------------------------------------
// Moves

// ---- Where the picker is --------------------------------------------------

struct picker {
    char current[path_capacity];    // the working directory, as getcwd reports it
    std::optional<name_list> list;  // none until loaded
    std::size_t selected = 0;
};

// The selected subdirectory's name, when a list is held and has one.
const char* selected_name(const picker& p) {
    return p.list && p.selected < p.list->names.size() ? p.list->names[p.selected].data() : nullptr;
}

// The path of the directory the process is in, as getcwd reports it now:
// another program may have renamed it, or one above it. When getcwd fails
// (the directory was removed, or its path grew too long) the old path stays
// and this is false.
bool refresh_path(char (&current)[path_capacity]) {
    char fresh[path_capacity];
    if (getcwd(fresh, sizeof fresh) == nullptr) {
        return false;
    }
    std::memcpy(current, fresh, sizeof fresh);
    return true;
}

// ---- Changing directory ---------------------------------------------------

// Back to where the process was before a move whose new path cannot be
// read: through `back`, the directory opened before (-1 where it could not
// be, as in a directory one may no longer search), else by its path.
void go_back(int back, const char (&current)[path_capacity]) {
    if (back >= 0 && fchdir(back) == 0) {
        return;
    }
    // Where neither way back is open, the process stays where it went, and
    // the line goes on showing the only path known.
    ignore_result(chdir(current));
}

// Changes into the directory `path` names (relative to the working
// directory, or absolute), opened with `flags` besides O_PATH and
// O_DIRECTORY, and reads the new path into `current`. When the change
// fails, or the new path cannot be read (gone, or too long for the buffer,
// which a path never is cut short to fit), the process goes back to where
// it was and nothing changes.
bool move_to(const char* path, int flags, char (&current)[path_capacity]) {
    const int back = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int target = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC | flags);
    bool moved = false;
    if (target >= 0 && fchdir(target) == 0) {
        moved = refresh_path(current);
        if (!moved) {
            go_back(back, current);
        }
    }
    for (const int fd : {target, back}) {
        if (fd >= 0) {
            close(fd);  // a descriptor opened with O_PATH holds nothing a close could lose
        }
    }
    return moved;
}

// Into the selected name, in the directory the process is in, never through
// a symbolic link put there since the name was listed.
bool move_into_selected(picker& p) {
    const char* name = selected_name(p);
    return name != nullptr && move_to(name, O_NOFOLLOW, p.current);
}

// ---- The keys' moves ------------------------------------------------------

// The list of the directory the process is in, read from "." itself, and
// its path as it is now.
void load_list(picker& p) {
    // Where the directory was removed, the old path is the only one there
    // is, and "." lists nothing.
    refresh_path(p.current);
    p.list = get_subdirs(".");
    p.selected = 0;
}

// Up or Down (`direction`). The first press where no list is held (at the
// start, after Left, after a listing that failed) loads the list and
// selects its first name instead; the next one moves, wrapping at either
// end.
void cycle(picker& p, action direction) {
    if (!p.list) {
        load_list(p);
        return;
    }
    const std::size_t count = p.list->names.size();
    if (count > 0) {
        p.selected =
            direction == action::down ? (p.selected + 1) % count : (p.selected + count - 1) % count;
    }
}

// Right: into the selected subdirectory, whose list is loaded at once so
// that its first name shows, since a user who goes down the tree goes on
// choosing there. Left, in go_to_parent, holds no list: going up, the user
// most often confirms the parent itself.
void enter_selected(picker& p) {
    if (move_into_selected(p)) {
        load_list(p);
    }
}

// The path of the directory above `path`: without its last component, "/"
// staying "/".
std::string parent_path(const char* path) {
    const std::string_view whole = path;
    const std::size_t slash = whole.find_last_of('/');
    return slash == 0 || slash == std::string_view::npos ? "/"
                                                         : std::string(whole.substr(0, slash));
}

// Left: to "..", or, where that cannot be looked up (the directory lost its
// search right, which its parent's path does not need), to the parent by
// its path.
void go_to_parent(picker& p) {
    if (!move_to("..", 0, p.current) && !move_to(parent_path(p.current).c_str(), 0, p.current)) {
        return;
    }
    p.list.reset();
    p.selected = 0;
}

// ---------------------------------------------------------------------------
// The loop

// ---- Drawing and listing --------------------------------------------------

// Draws the status line: the current directory and the selected name.
written draw_status_line(const picker& p) {
    std::string text = p.current;
    if (const char* name = selected_name(p)) {
        text += '/';
        text += name;
    }
    return write_status_line(text);
}

// Enter: the selected directory if it can be entered, else the current
// one, at its path of now.
std::string confirm(picker& p) {
    if (!move_into_selected(p)) {
        refresh_path(p.current);  // where it was removed, the old path is the only one
    }
    return std::string(p.current);
}

// ---- The loop itself ------------------------------------------------------

// Runs the picker until the user confirms (the selected directory, if it can
// be entered, else the current one) or quits, or standard output takes no
// more. The line is drawn again after every key, and whenever a signal asks
// for it; a draw that a signal cut short is made again once it was acted on.
std::optional<std::string> run_loop(picker& p) {
    key_stage stage = key_stage::start;
    for (bool redraw = true;;) {
        redraw = act_on_signals() || redraw;
        if (redraw) {
            const written result = draw_status_line(p);
            if (result == written::failed) {
                return std::nullopt;
            }
            // Cut short by a signal, the draw is made again once the key
            // wait below has returned for that signal.
            redraw = result == written::signal;
        }
        const int got = getch();
        if (got == signal_event) {
            continue;
        }
        switch (const action decoded = decode(stage, got)) {
            case action::up:
            case action::down: cycle(p, decoded); break;
            case action::right: enter_selected(p); break;
            case action::left: go_to_parent(p); break;
            case action::confirm: return confirm(p);
            case action::quit: return std::nullopt;
            case action::more: continue;
            case action::none: break;
        }
        redraw = true;
    }
}

// ---- Program entry --------------------------------------------------------

// The interactive loop. Returns the chosen absolute path, or nothing when the
// user quits, input ends, output fails, or the current directory cannot be
// determined.
std::optional<std::string> navigate_directory() {
    picker p;
    if (getcwd(p.current, sizeof p.current) == nullptr) {
        // Where this fails, the cancel line after it fails too, and the
        // status says so.
        write_text("Cannot determine the current directory.\n");
        return std::nullopt;
    }
    if (wake_pipe[0] < 0) {
        return std::nullopt;  // out of descriptors: no picker to run
    }
    std::optional<std::string> result;
    try {
        result = run_loop(p);
    } catch (const std::bad_alloc&) {
        // Out of memory: nothing is picked, and the result stays none.
    }
    end_status_line(writing::when_ours);
    return result;
}

// The key guide, the picker and its result line. 1 when the guide, or the
// result or cancel line, cannot be written (standard output closed or
// full), else 0.
int run_program() {
    if (!write_text("Navigate with arrow keys:\n"
                    "  UP/DOWN: Cycle through subdirectories\n"
                    "  RIGHT: Enter selected directory\n"
                    "  LEFT: Go to parent directory\n"
                    "  ENTER: Confirm selection\n"
                    "  Q: Quit\n\n")) {
        return 1;
    }
    const std::optional<std::string> path = navigate_directory();
    std::string last = "Navigation cancelled.\n";
    if (path) {
        // A person watching gets no control bytes, and a script that reads
        // the line gets the path back with printf's %b; a script on pipes
        // gets the exact bytes.
        const bool watched = isatty(STDOUT_FILENO) != 0 || isatty(STDIN_FILENO) != 0;
        last = "Selected directory: " + (watched ? escaped(*path) : *path) + "\n";
    }
    return write_text(last) ? 0 : 1;
}

}  // namespace

// The handlers are in place from before the key guide to after the result
// line, so that a start in the background stops before it writes anything
// and a continue is recorded from the first stop on.
int main() {
    fill_closed_standard_descriptors();
    choose_name_locale();
    // The wake-up pipe lasts as long as the program. Where none can be made
    // (no descriptor is left), wake_pipe stays -1 and no picker runs.
    ignore_result(pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK));
    const signal_dispositions previous = install_handlers();
    const int status = run_program();
    restore_handlers(previous);
    return status;
}
