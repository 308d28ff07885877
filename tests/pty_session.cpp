// SPDX-License-Identifier: MIT
#include "pty_session.h"

#include "process.h"
#include "process_waits.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace {

constexpr auto patience = std::chrono::seconds(20);
constexpr uid_t nobody = 65534;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
    }
}

void write_fully(int fd, const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

struct child_fds {
    int slave;
    int report;
    int resume;
    int errors;
    int output;  // the pipe for standard output, or the slave
    int input;   // the pipe for standard input, or the slave
};

[[noreturn]] void exec_program(const std::string& program, const pty_options& options,
                               const child_fds& fds) {
    setpgid(0, 0);
    if (!options.background) {
        tcsetpgrp(fds.slave, getpid());
    }
    // As a shell starts a program: every signal at its default action (the
    // shell's ignored SIGTTOU, the test's own ignored SIGPIPE and whatever
    // the test was started with), but those the case ignores.
    default_signals();
    for (const int sig : options.ignored_signals) {
        signal(sig, SIG_IGN);
    }
    dup2(fds.input, 0);
    dup2(fds.output, 1);
    dup2(options.errors_to_terminal ? fds.slave : fds.errors, 2);
    if (options.nonblocking) {
        fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    }
    if (fds.slave > 2) {
        close(fds.slave);
    }
    if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0) {
        fail_to_start(program, ("chdir " + options.working_directory).c_str());
    }
    if (options.unprivileged && getuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)) {
        fail_to_start(program, "setuid nobody");
    }
    exec_program_with(program, options.args, options.extra_env);
}

// The job-control shell: starts the program as the terminal's foreground
// job (or in the background), reports when it stops and waits to be told to
// continue it, in the foreground ('C', as fg does) or in the background
// keeping the terminal ('B', as bg and kill do), and reports how it ended.
[[noreturn]] void run_shell(const std::string& program, const pty_options& options,
                            const child_fds& fds) {
    // The test's own output is not the shell's: a test runner that gives up
    // on a test waits for that output to close, and the shell waits for the
    // program.
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2 && null >= 0; ++fd) {
        dup2(null, fd);
    }
    setsid();
    ioctl(fds.slave, TIOCSCTTY, 0);
    signal(SIGTTOU, SIG_IGN);
    const pid_t pid = fork();
    if (pid == 0) {
        exec_program(program, options, fds);
    }
    setpgid(pid, pid);
    char started[1 + sizeof pid] = {'P'};
    std::memcpy(started + 1, &pid, sizeof pid);
    write_fully(fds.report, started, sizeof started);
    if (!options.background) {
        tcsetpgrp(fds.slave, pid);
    }
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WUNTRACED) < 0) {
            if (errno == EINTR) {
                continue;
            }
            _exit(1);
        }
        if (WIFSTOPPED(status)) {
            tcsetpgrp(fds.slave, getpgrp());
            write_fully(fds.report, "S", 1);
            char go = 0;
            if (read(fds.resume, &go, 1) != 1) {
                _exit(1);
            }
            if (go == 'C') {
                tcsetpgrp(fds.slave, pid);
            }
            kill(-pid, SIGCONT);
            continue;
        }
        char message[1 + sizeof status] = {'X'};
        std::memcpy(message + 1, &status, sizeof status);
        write_fully(fds.report, message, sizeof message);
        _exit(0);
    }
}

}  // namespace

namespace {

// A copy of program in a fresh directory that every user may enter, for a
// run as nobody: the build tree may lie where only its owner can reach it.
std::string copy_for_everyone(const std::string& program, std::string& scratch) {
    char name[] = "/tmp/pty-program-XXXXXX";
    check(mkdtemp(name) != nullptr, "mkdtemp");
    scratch = name;
    check(chmod(name, 0755) == 0, "chmod");
    const std::filesystem::path copy =
        std::filesystem::path(scratch) / std::filesystem::path(program).filename();
    std::filesystem::copy_file(program, copy);
    std::filesystem::permissions(copy, std::filesystem::perms(0755));
    return copy.string();
}

}  // namespace

pty_session::pty_session(const std::string& given_program, const pty_options& options)
    : key_reader_(options.key_reader) {
    const std::string program = options.unprivileged && getuid() == 0
                                    ? copy_for_everyone(given_program, scratch_)
                                    : given_program;
    termios terminal{};
    cfmakeraw(&terminal);
    // A terminal as a shell leaves it: line editing, echo, signal keys; no
    // output processing, so every byte read here is a byte the program wrote.
    terminal.c_iflag = BRKINT | IXON | IUTF8 | (options.carriage_return_as_newline ? ICRNL : 0);
    terminal.c_oflag = 0;
    terminal.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN | ECHOCTL | ECHOKE;
    terminal.c_cflag = CS8 | CREAD;
    terminal.c_cc[VINTR] = 3;
    terminal.c_cc[VQUIT] = 0x1c;
    terminal.c_cc[VERASE] = 0x7f;
    terminal.c_cc[VKILL] = 0x15;
    terminal.c_cc[VEOF] = 4;
    terminal.c_cc[VSUSP] = 0x1a;
    terminal.c_cc[VSTART] = 0x11;
    terminal.c_cc[VSTOP] = 0x13;
    terminal.c_cc[VMIN] = options.minimum_count;
    terminal.c_cc[VTIME] = 0;
    cfsetspeed(&terminal, B38400);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = options.columns;
    check(openpty(&master_, &slave_, nullptr, &terminal, &size) == 0, "openpty");
    check(tcgetattr(slave_, &initial_) == 0, "tcgetattr");

    int report_pipe[2];
    int resume_pipe[2];
    int errors_pipe[2];
    int output_pipe[2];
    int input_pipe[2];
    check(pipe2(report_pipe, O_CLOEXEC) == 0 && pipe2(resume_pipe, O_CLOEXEC) == 0 &&
              pipe2(errors_pipe, O_CLOEXEC) == 0 && pipe2(output_pipe, O_CLOEXEC) == 0 &&
              pipe2(input_pipe, O_CLOEXEC) == 0,
          "pipe");
    output_stalls_ = options.output_to_pipe && options.output_pipe_size != 0;
    input_pipe_ = options.input_from_pipe;
    check(!output_stalls_ || fcntl(output_pipe[1], F_SETPIPE_SZ, options.output_pipe_size) >= 0,
          "F_SETPIPE_SZ");
    shell_ = fork();
    check(shell_ >= 0, "fork");
    if (shell_ == 0) {
        close(master_);
        close(input_pipe[1]);  // the test alone writes the input, and ends it
        run_shell(program, options,
                  {slave_, report_pipe[1], resume_pipe[0], errors_pipe[1],
                   options.output_to_pipe ? output_pipe[1] : slave_,
                   options.input_from_pipe ? input_pipe[0] : slave_});
    }
    close(report_pipe[1]);
    close(resume_pipe[0]);
    close(errors_pipe[1]);
    close(output_pipe[1]);
    close(input_pipe[0]);
    input_fd_ = input_pipe[1];
    struct stat input_pipe_info {};
    fstat(input_fd_, &input_pipe_info);
    input_pipe_inode_ = input_pipe_info.st_ino;
    report_ = report_pipe[0];
    resume_ = resume_pipe[1];
    errors_fd_ = errors_pipe[0];
    output_fd_ = output_pipe[0];
    for (const int fd : {master_, report_, errors_fd_, output_fd_}) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
}

pty_session::~pty_session() {
    if (!ended_ && shell_ > 0) {
        // The program leads a process group of its own: left running by a
        // test that gave up, it would outlive the test.
        if (job_ > 0) {
            kill(-job_, SIGKILL);
        }
        kill(-shell_, SIGKILL);
        kill(shell_, SIGKILL);
    }
    if (shell_ > 0) {
        waitpid(shell_, nullptr, 0);
    }
    for (const int fd : {master_, slave_, report_, resume_, errors_fd_, output_fd_, input_fd_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (!scratch_.empty()) {
        std::error_code ignored;  // a scratch copy left in /tmp harms nothing
        std::filesystem::remove_all(scratch_, ignored);
    }
}

// Reads the terminal and the program's output pipes until each has nothing
// more for now (non-blocking) or at all (blocking).
void pty_session::read_output() {
    char buffer[4096];
    const std::pair<int, std::string*> sources[] = {
        {master_, &output_}, {output_stalls_ ? -1 : output_fd_, &output_}, {errors_fd_, &errors_}};
    for (const auto& [fd, sink] : sources) {
        ssize_t n = 0;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) {
            sink->append(buffer, static_cast<std::size_t>(n));
        }
    }
}

// Reads whatever the program and the shell have to say, waiting up to
// timeout_ms for the first of it.
void pty_session::pump(int timeout_ms) {
    pollfd fds[4] = {{master_, POLLIN, 0},
                     {report_, POLLIN, 0},
                     {errors_fd_, POLLIN, 0},
                     {output_stalls_ ? -1 : output_fd_, POLLIN, 0}};
    if (poll(fds, 4, timeout_ms) <= 0) {
        return;
    }
    read_output();
    char kind = 0;
    while (!ended_ && read(report_, &kind, 1) == 1) {
        if (kind == 'S') {
            stopped_ = true;
        } else if (kind == 'P') {
            // The program's process id follows the 'P' in the same write.
            char pid[sizeof job_];
            if (read(report_, pid, sizeof pid) == sizeof pid) {
                std::memcpy(&job_, pid, sizeof job_);
            }
        } else {
            // The status follows the 'X' in the same write.
            char status[sizeof status_];
            if (read(report_, status, sizeof status) == sizeof status) {
                std::memcpy(&status_, status, sizeof status_);
            }
            ended_ = true;
        }
    }
}

void pty_session::set_settings(const termios& settings) {
    check(tcsetattr(slave_, TCSANOW, &settings) == 0, "tcsetattr");
}

termios pty_session::settings() const {
    if (slave_ < 0) {
        return final_;
    }
    termios now{};
    tcgetattr(slave_, &now);
    return now;
}

namespace {

// The process's name, as /proc/PID/comm gives it.
std::string process_name(pid_t pid) {
    std::string text = proc_text(pid, "comm");
    if (text.ends_with('\n')) {
        text.pop_back();
    }
    return text;
}

// The device of the process's controlling terminal, or 0 when it has none.
dev_t controlling_terminal(const std::vector<std::string>& stat) {
    if (stat.size() < 5) {
        return 0;
    }
    const unsigned long tty = std::strtoul(stat[4].c_str(), nullptr, 10);
    // The kernel's encoding: minor in bits 0-7 and 20-31, major in 8-19.
    return makedev((tty >> 8) & 0xfff, (tty & 0xff) | ((tty >> 12) & 0xfff00));
}

}  // namespace

std::size_t pty_session::unread() const {
    int bytes = 0;
    if (input_pipe_) {
        ioctl(input_fd_, FIONREAD, &bytes);
        return static_cast<std::size_t>(bytes);
    }
    // Typed bytes reach the terminal's queue by a step of the kernel's own;
    // a poll of the terminal makes that step now.
    pollfd terminal{slave_, POLLIN, 0};
    poll(&terminal, 1, 0);
    ioctl(slave_, FIONREAD, &bytes);
    return static_cast<std::size_t>(bytes);
}

// Whether descriptor fd of the process is the session's input: the
// terminal (also as /dev/tty, while the terminal is its controlling one:
// `controlling` gives that terminal, read only when needed), or the pipe
// standard input is.
bool pty_session::is_input(pid_t pid, long fd, const std::function<dev_t()>& controlling) const {
    struct stat info {};
    if (stat(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), &info) != 0) {
        return false;
    }
    if (input_pipe_) {
        return S_ISFIFO(info.st_mode) && info.st_ino == input_pipe_inode_;
    }
    struct stat input {};
    fstat(slave_, &input);
    return S_ISCHR(info.st_mode) &&
           (info.st_rdev == input.st_rdev ||
            (info.st_rdev == makedev(5, 0) && controlling() == input.st_rdev));
}

// What the process waits for, asleep in a system call: to
// read the session's input (in a read, or a poll or select that watches
// it), or to write its standard output (a write, or a poll or select for
// it); and whether only the session's input or output, or a signal, can end
// that wait (a read or a write, or a poll or select with no deadline, of
// one thread whose other descriptors are its own pipes, as a program's
// self-pipe for its signals is; and no child, whose end signals it).
void pty_session::note_wait(session_process& process,
                            const std::function<dev_t()>& controlling) const {
    using kind = session_process::wait_kind;
    const std::optional<process_wait> wait = wait_of(process.pid);
    if (!wait) {
        return;
    }
    bool others_its_own = !wait->timed;  // a wait with a deadline ends by itself
    for (const auto& [fd, events] : wait->watched) {
        if ((events & POLLIN) != 0 && is_input(process.pid, fd, controlling)) {
            process.waits = kind::input;
        } else if ((events & POLLOUT) != 0 && fd == STDOUT_FILENO && process.waits == kind::none) {
            process.waits = kind::output;
        } else {
            others_its_own = others_its_own && only_its_own(process.pid, fd);
        }
    }
    process.only_the_session_wakes =
        process.waits != kind::none && others_its_own && !has_child(process.pid);
}

// The processes of the session: each whose standard input is the session's
// input, and what it waits for now.
std::vector<session_process> pty_session::look() const {
    std::vector<session_process> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const auto pid = static_cast<pid_t>(std::stol(name));
        std::vector<std::string> stat;
        const auto controlling = [&stat, pid] {
            if (stat.empty()) {
                stat = stat_fields(pid);
            }
            return controlling_terminal(stat);
        };
        if (!is_input(pid, STDIN_FILENO, controlling) ||
            (stat.empty() && (stat = stat_fields(pid)).size() < 3)) {
            continue;
        }
        session_process process;
        process.pid = pid;
        process.group = static_cast<pid_t>(std::stol(stat[2]));
        process.name = process_name(pid);
        note_wait(process, controlling);
        process.signal_pending = signal_pending(pid);
        process.output_held = output_held(pid);
        found.push_back(process);
    }
    return found;
}

// Whether process is the one the keys are for: the one named key_reader_,
// wherever it is, or any in the terminal's foreground job (or the program,
// with standard input a pipe).
bool pty_session::reads_the_keys(const session_process& process) const {
    if (!key_reader_.empty()) {
        return process.name == key_reader_;
    }
    return input_pipe_ ? process.pid == job_ : process.group == tcgetpgrp(master_);
}

// The process the keys are for, when it has taken in everything typed and
// waits for more (or, not in_key_mode, sleeps in any wait on the terminal,
// a write too) with nothing else to wake it; in_key_mode also with
// canonical mode and echo off, so that a byte typed now is not echoed. -1
// otherwise.
pid_t pty_session::waiting_reader(bool in_key_mode) const {
    if ((in_key_mode && (settings().c_lflag & (ICANON | ECHO)) != 0) || unread() != 0) {
        return -1;
    }
    for (const session_process& process : look()) {
        const bool waits = process.waits == session_process::wait_kind::input ||
                           (!in_key_mode && process.waits == session_process::wait_kind::output);
        if (reads_the_keys(process) && waits && !process.signal_pending) {
            return process.pid;
        }
    }
    return -1;
}

// Whether the session has taken in all that came (keys typed, signals
// sent): nothing typed is unread, and a process of it sleeps on the
// terminal again with no signal left to wake it; or the program stopped or
// ended.
bool pty_session::settled() const {
    if (ended_ || stopped_) {
        return true;
    }
    if (unread() != 0) {
        return false;
    }
    const std::vector<session_process> processes = look();
    return std::any_of(processes.begin(), processes.end(), [](const session_process& process) {
        return process.waits != session_process::wait_kind::none && !process.signal_pending;
    });
}

// Whether the process's standard output takes nothing until the test lets
// it: the pipe read only once the program ended, or the terminal while its
// output is stopped (Ctrl-S typed, and no Ctrl-Q after it).
bool pty_session::output_held(pid_t pid) const {
    struct stat its_output {};
    if (stat(("/proc/" + std::to_string(pid) + "/fd/1").c_str(), &its_output) != 0) {
        return false;
    }
    struct stat held {};
    if (output_stalls_) {
        return fstat(output_fd_, &held) == 0 && S_ISFIFO(its_output.st_mode) &&
               its_output.st_ino == held.st_ino;
    }
    return flow_stopped_ && fstat(slave_, &held) == 0 && S_ISCHR(its_output.st_mode) &&
           its_output.st_rdev == held.st_rdev;
}

// Why a wait can no longer succeed, or "" while it may: the program is
// stopped (unless the wait is for that), which only the test can end; or a
// process of the session waits, in a wait that only the session's input or
// output or a signal can end, with no signal pending, for input with nothing
// unread, or to write output that the test holds back.
std::string pty_session::hopeless(bool stop_ends_the_wait) const {
    if (stopped_ && !stop_ends_the_wait) {
        return "the program is stopped, and only the test could continue it";
    }
    const bool nothing_unread = unread() == 0;
    for (const session_process& process : look()) {
        if (!process.only_the_session_wakes || process.signal_pending) {
            continue;
        }
        const std::string who = process.name + " (" + std::to_string(process.pid) + ")";
        if (process.waits == session_process::wait_kind::input && nothing_unread) {
            return who + " waits for input, and nothing more is typed";
        }
        if (process.waits == session_process::wait_kind::output && process.output_held) {
            return who + " waits to write output that the test holds back";
        }
    }
    return "";
}

void pty_session::pump_until(const std::function<bool()>& done, const std::string& failure,
                             bool stop_ends_the_wait) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    pump(0);
    for (;;) {
        if (done()) {
            // What the session wrote before the state seen.
            pump(0);
            return;
        }
        std::string why = hopeless(stop_ends_the_wait);
        if (why.empty() && std::chrono::steady_clock::now() > deadline) {
            why = "nothing changed in " + std::to_string(patience.count()) + " s";
        }
        if (!why.empty()) {
            pump(0);
            if (done()) {
                pump(0);
                return;
            }
            std::string message = failure;
            message += ": " + why;
            message += "; the terminal shows: " + visible(output_);
            message += "; errors: " + visible(errors_);
            throw std::runtime_error(message);
        }
        pump(1);
    }
}

bool pty_session::wait_for_key(bool in_key_mode) {
    pump_until([&] { return ended_ || waiting_reader(in_key_mode) > 0; },
               "the program never waited for a key");
    return !ended_;
}

void pty_session::type(std::string_view bytes) {
    // The terminal's flow control: the stop key holds its output back, and
    // the start key lets it go on.
    const termios now = settings();
    for (const char byte : bytes) {
        if ((now.c_iflag & IXON) != 0 && byte == static_cast<char>(now.c_cc[VSTOP])) {
            flow_stopped_ = true;
        } else if ((now.c_iflag & IXON) != 0 && byte == static_cast<char>(now.c_cc[VSTART])) {
            flow_stopped_ = false;
        }
    }
    write_fully(master_, bytes.data(), bytes.size());
}

void pty_session::close_input() {
    if (input_fd_ >= 0) {
        close(input_fd_);
        input_fd_ = -1;
    }
}

bool pty_session::press(std::string_view key) {
    if (!wait_for_key()) {
        return false;
    }
    type(key);
    pump_until([this] { return settled(); }, "the key was never taken in", true);
    return true;
}

void pty_session::send_signal(int sig) {
    // The program is the shell's only child, in a process group of its own
    // led by it; signalling the group reaches it, in the foreground or not.
    pump_until([this] { return job_ > 0; }, "the shell never said which job it started", true);
    check(kill(-job_, sig) == 0, "kill");
}

void pty_session::signal_reader(int sig) {
    pid_t pid = -1;
    pump_until([&] { return (pid = waiting_reader(false)) > 0 || ended_; },
               "no process reads the keys");
    check(pid > 0 && kill(pid, sig) == 0, "kill");
}

bool pty_session::wait_stopped() {
    pump_until([this] { return stopped_ || ended_; }, "the program never stopped", true);
    return stopped_;
}

void pty_session::resume() {
    stopped_ = false;
    write_fully(resume_, "C", 1);
}

void pty_session::resume_in_background() {
    stopped_ = false;
    write_fully(resume_, "B", 1);
}

void pty_session::set_columns(unsigned short columns) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    // Sets the size and signals the terminal's foreground job.
    check(ioctl(master_, TIOCSWINSZ, &size) == 0, "TIOCSWINSZ");
}

void pty_session::resize(unsigned short columns) {
    set_columns(columns);
    pump_until([this] { return settled(); }, "the resize was never taken in", true);
}

std::size_t pty_session::wait_for_text(std::string_view text, std::size_t from) {
    std::size_t at = std::string::npos;
    pump_until([&] { return ended_ || (at = output_.find(text, from)) != std::string::npos; },
               "the text " + visible(std::string(text)) + " never came");
    return at;
}

void pty_session::wait_for_output(std::size_t size) {
    pump_until([&] { return ended_ || output_.size() >= size; }, "the output never came");
}

void pty_session::finish() {
    pump_until([this] { return ended_; }, "the program never ended");
    waitpid(shell_, nullptr, 0);
    shell_ = -1;
    // With every other end of the terminal closed, the rest of the output
    // is read up to the end the terminal signals (EIO).
    final_ = settings();
    close(slave_);
    slave_ = -1;
    output_stalls_ = false;
    for (const int fd : {master_, errors_fd_, output_fd_}) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    read_output();
}

int pty_session::exit_code() const {
    return ended_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int pty_session::term_signal() const {
    return ended_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
}

namespace {

// Whether byte ends a control sequence: a final byte (0x40 to 0x7E), as
// opposed to its parameter and intermediate bytes (0x20 to 0x3F).
bool ends_sequence(char byte) {
    return byte >= 0x40 && byte <= 0x7E;
}

bool inside_sequence(char byte) {
    return byte >= 0x20 && byte <= 0x3F;
}

}  // namespace

std::vector<std::string> split_keys(std::string_view script) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < script.size();) {
        std::size_t length = 1;
        if (script[i] == '\x1b' && i + 1 < script.size()) {
            length = 2;
            if (script[i + 1] == '[' || script[i + 1] == 'O') {
                while (i + length < script.size() && inside_sequence(script[i + length])) {
                    ++length;
                }
                if (i + length < script.size() && ends_sequence(script[i + length])) {
                    ++length;
                }
            }
        }
        keys.emplace_back(script.substr(i, length));
        i += length;
    }
    return keys;
}

pty_result run_in_pty(const std::string& program, std::string_view script,
                      const pty_options& options) {
    pty_session session(program, options);
    const std::vector<std::string> keys = split_keys(script);
    std::size_t typed = 0;
    while (typed < keys.size() && session.press(keys[typed])) {
        ++typed;
    }
    session.finish();
    pty_result result;
    result.output = session.output();
    result.errors = session.errors();
    result.exit_code = session.exit_code();
    result.term_signal = session.term_signal();
    result.initial = session.initial();
    result.after = session.settings();
    result.keys_left = keys.size() - typed;
    return result;
}
