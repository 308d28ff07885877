// SPDX-License-Identifier: MIT
// What a process of a test waits for, as /proc shows it: the harnesses
// learn from it that a wait of theirs can no longer succeed, and fail at
// once instead of when their patience runs out.
#ifndef TESTS_PROCESS_WAITS_H
#define TESTS_PROCESS_WAITS_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

// The text of /proc/PID/FILE, or "" when it cannot be read (the process is
// gone, or not this user's).
std::string proc_text(pid_t pid, const char* file);

// The fields of /proc/PID/stat after the name, which may hold spaces but
// ends with the last ')': state, parent, group, session, terminal, ...
std::vector<std::string> stat_fields(pid_t pid);

// Whether a signal that the process does not block is pending for it: it
// will wake, whatever it waits for.
bool signal_pending(pid_t pid);

// The wait a process sleeps in: a read or a write of one descriptor, or a
// poll or select of several; each descriptor with the events waited for
// (POLLIN, POLLOUT), and whether the wait has a deadline.
struct process_wait {
    std::vector<std::pair<long, short>> watched;
    bool timed = false;
};

// The wait the process sleeps in, if it is asleep in one of those calls.
std::optional<process_wait> wait_of(pid_t pid);

// Whether nothing but the process itself could make descriptor fd of it
// ready: a pipe, named pipe or eventfd that no other process holds, of a
// process of one thread. (A process that opens a named pipe later could,
// which the tests rule out by giving each program directories of its own.)
bool only_its_own(pid_t pid, long fd);

// Whether the process has a child, which can end and so signal it (and
// may have closed its descriptors already, before the signal comes).
bool has_child(pid_t pid);

// Why the process can never wake, or "" while it may: it sleeps with no
// deadline, no signal pending and no child in a wait that only it could
// end.
std::string waits_on_itself(pid_t pid);

#endif
