// SPDX-License-Identifier: MIT
#include "pty_session.h"

#include "process.h"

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
#include <stdexcept>
#include <utility>

namespace {

constexpr auto patience = std::chrono::seconds(20);
constexpr std::string_view redraw_marker = "\r\x1b[K";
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
    // As a shell starts a program: the test's own ignored SIGPIPE (see
    // run_program) and the shell's SIGTTOU back at their default actions.
    signal(SIGTTOU, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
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

std::size_t pty_session::redraws() const {
    std::size_t count = 0;
    for (std::size_t at = output_.find(redraw_marker); at != std::string::npos;
         at = output_.find(redraw_marker, at + 1)) {
        ++count;
    }
    return count;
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

// A field of /proc/PID/FILE, such as "rchar" of io; -1 if it cannot be read.
long long proc_field(pid_t pid, const char* file, const std::string& field) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/" + file).c_str(), "r");
    if (f == nullptr) {
        return -1;
    }
    long long value = -1;
    char line[256];
    const std::string prefix = field + ": ";
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::string_view(line).starts_with(prefix)) {
            value = std::strtoll(line + prefix.size(), nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return value;
}

// The process's name, as /proc/PID/comm gives it.
std::string process_name(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r");
    char name[64] = {};
    if (f != nullptr) {
        if (std::fgets(name, sizeof name, f) == nullptr) {
            name[0] = '\0';  // gone meanwhile: no name matches
        }
        std::fclose(f);
    }
    std::string text = name;
    if (text.ends_with('\n')) {
        text.pop_back();
    }
    return text;
}

// Whether descriptor fd (as /proc writes it, in hex) of the process is the
// terminal its standard input is, as a shell's own copy of it is.
bool reads_its_terminal(pid_t pid, const char* fd) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    struct stat input {};
    struct stat read_from {};
    return stat((dir + "0").c_str(), &input) == 0 && S_ISCHR(input.st_mode) &&
           stat((dir + std::to_string(std::strtol(fd, nullptr, 16))).c_str(), &read_from) == 0 &&
           read_from.st_rdev == input.st_rdev;
}

// True when the process sleeps waiting for its standard input: in a read of
// it (or of another descriptor of the same terminal), or in poll or select
// (as shells wait), which the test takes to watch standard input; or in a
// write to its standard output, which waits until the output drains.
bool sleeps_waiting_for_input(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/syscall").c_str(), "r");
    if (f == nullptr) {
        return false;
    }
    char number[32] = {};
    char fd[32] = {};
    const bool parsed = std::fscanf(f, "%31s %31s", number, fd) == 2;
    std::fclose(f);
    if (!parsed) {
        return false;
    }
    const long call = std::strtol(number, nullptr, 10);
#ifdef SYS_poll
    if (call == SYS_poll || call == SYS_select) {
        return true;
    }
#endif
    return call == SYS_ppoll || call == SYS_pselect6 ||
           (call == SYS_read && (std::strcmp(fd, "0x0") == 0 || reads_its_terminal(pid, fd))) ||
           (call == SYS_write && std::strcmp(fd, "0x1") == 0);
}

// The device of the process's controlling terminal, or 0 when it has none.
dev_t controlling_terminal(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr) {
        return 0;
    }
    char line[1024] = {};
    const bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    // The fields after the name, which may hold spaces but ends with the
    // last ')': state, parent, group, session, terminal, each after a space.
    const char* field = got ? std::strrchr(line, ')') : nullptr;
    for (int skipped = 0; skipped < 5 && field != nullptr; ++skipped) {
        field = std::strchr(field + 1, ' ');
    }
    if (field == nullptr) {
        return 0;
    }
    const unsigned long tty = std::strtoul(field + 1, nullptr, 10);
    // The kernel's encoding: minor in bits 0-7 and 20-31, major in 8-19.
    return makedev((tty >> 8) & 0xfff, (tty & 0xff) | ((tty >> 12) & 0xfff00));
}

}  // namespace

// The process of the terminal's foreground job (or the one named key_reader_,
// anywhere) that sleeps in a read of the terminal on its standard input, or
// -1. (Under a shell script the job holds the shell and other commands of a
// pipeline too.)
pid_t pty_session::reader() const {
    if (input_pipe_) {
        return job_ > 0 && sleeps_waiting_for_input(job_) ? job_ : -1;
    }
    struct stat terminal {};
    fstat(slave_, &terminal);
    const pid_t job = tcgetpgrp(master_);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const auto pid = static_cast<pid_t>(std::stol(name));
        struct stat input {};
        const bool candidate =
            key_reader_.empty() ? getpgid(pid) == job : process_name(pid) == key_reader_;
        // Its standard input is this terminal, or /dev/tty while this
        // terminal is its controlling one.
        if (!candidate || stat(("/proc/" + name + "/fd/0").c_str(), &input) != 0 ||
            (input.st_rdev != terminal.st_rdev &&
             (input.st_rdev != makedev(5, 0) || controlling_terminal(pid) != terminal.st_rdev)) ||
            !sleeps_waiting_for_input(pid)) {
            continue;
        }
        return pid;
    }
    return -1;
}

// The program waits for a key when it has read every byte typed so far and
// sleeps in a read of its standard input with canonical mode and echo off.
// Only then is a byte typed now sure not to be echoed.
bool pty_session::waits_for_key(bool in_key_mode) {
    const termios now = settings();
    if (in_key_mode && (now.c_lflag & (ICANON | ECHO)) != 0) {
        return false;
    }
    const pid_t program = reader();
    const long long bytes_read = program < 0 ? -1 : proc_field(program, "io", "rchar");
    if (bytes_read < 0) {
        return false;
    }
    // A reader other than the last one (the picker a shell starts, the
    // shell again after it) has read every byte typed so far: its count
    // starts there.
    if (program != counted_reader_) {
        counted_reader_ = program;
        read_base_ = bytes_read - static_cast<long long>(typed_);
    }
    // Checked again after the count: the read seen may have ended meanwhile.
    return bytes_read - read_base_ >= static_cast<long long>(typed_) &&
           sleeps_waiting_for_input(program);
}

bool pty_session::wait_for_key(bool in_key_mode) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    pump(0);
    while (!ended_) {
        if (waits_for_key(in_key_mode)) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("the program never waited for a key");
        }
        pump(1);
    }
    return false;
}

void pty_session::type(std::string_view bytes) {
    // The signal keys and the flow-control keys never reach the program's read.
    typed_ += static_cast<std::size_t>(std::count_if(bytes.begin(), bytes.end(), [](char ch) {
        return ch != '\x03' && ch != '\x1c' && ch != '\x1a' && ch != '\x13' && ch != '\x11';
    }));
    write_fully(master_, bytes.data(), bytes.size());
}

void pty_session::pump_until(const std::function<bool()>& done, const char* failure) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error(failure);
        }
        pump(10);
    }
}

bool pty_session::press(std::string_view key) {
    if (!wait_for_key()) {
        return false;
    }
    const std::size_t before = redraws();
    type(key);
    pump_until([&] { return ended_ || stopped_ || redraws() != before; }, "no redraw after a key");
    return true;
}

void pty_session::send_signal(int sig) {
    // The program is the shell's only child, in a process group of its own
    // led by it; signalling the group reaches it, in the foreground or not.
    pump_until([this] { return job_ > 0; }, "the shell never said which job it started");
    check(kill(-job_, sig) == 0, "kill");
}

void pty_session::signal_reader(int sig) {
    pid_t pid = -1;
    pump_until([&] { return (pid = reader()) > 0 || ended_; }, "no process reads the keys");
    check(pid > 0 && kill(pid, sig) == 0, "kill");
}

bool pty_session::wait_stopped() {
    pump_until([this] { return stopped_ || ended_; }, "the program never stopped");
    pump(10);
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
    const std::size_t before = redraws();
    set_columns(columns);
    // The program reads the byte its handler wrote to wake itself.
    ++typed_;
    pump_until([&] { return ended_ || redraws() != before; }, "no redraw after a resize");
}

std::size_t pty_session::wait_for_text(std::string_view text, std::size_t from) {
    std::size_t at = std::string::npos;
    pump_until([&] { return ended_ || (at = output_.find(text, from)) != std::string::npos; },
               "the text never came");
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

std::vector<std::string> split_keys(std::string_view script) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < script.size();) {
        const std::size_t length = script[i] == '\x1b' ? 3 : 1;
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
