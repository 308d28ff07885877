// SPDX-License-Identifier: MIT
// Drives pathpick as a person would: through a real pseudo-terminal under a
// job-control shell, or through pipes as a script would, and compares every
// byte it writes.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "process.h"
#include "pty_session.h"

namespace {

namespace fs = std::filesystem;

const std::string program = PATHPICK_PATH;

// ---- Expected output ------------------------------------------------------

const std::string guide =
    "Navigate with arrow keys:\n"
    "  UP/DOWN: Cycle through subdirectories\n"
    "  RIGHT: Enter selected directory\n"
    "  LEFT: Go to parent directory\n"
    "  ENTER: Confirm selection\n"
    "  Q: Quit\n\n";
const std::string hide = "\x1b[?25l";
const std::string show = "\x1b[?25h\n";
const std::string cancelled = show + "Navigation cancelled.\n";

std::string chosen(const std::string& path) {
    return show + "Selected directory: " + path + "\n";
}

// The whole output of a run: the guide, the hidden cursor, one status line
// per redraw, and the ending.
std::string drawn(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += "\r\x1b[K";
        text += line;
    }
    return text;
}

std::string session(const std::vector<std::string>& lines, const std::string& ending) {
    return guide + hide + drawn(lines) + ending;
}

// ---- A scratch directory tree ----------------------------------------------

// Removes name under the directory parent, whatever its permissions and
// however deep (paths past the system's limit included).
void remove_tree(int parent, const char* name) {
    struct stat info {};
    if (fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    if (!S_ISDIR(info.st_mode)) {
        unlinkat(parent, name, 0);
        return;
    }
    if (fchmodat(parent, name, 0700, 0) != 0) {
        // It may still be open to us as it is; opening it below tells.
    }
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
        root_ = fs::canonical(name).string();
    }
    ~temp_tree() { remove_tree(AT_FDCWD, root_.c_str()); }
    temp_tree(const temp_tree&) = delete;
    temp_tree& operator=(const temp_tree&) = delete;

    const std::string& root() const { return root_; }
    std::string path(const std::string& relative) const {
        return relative.empty() ? root_ : root_ + "/" + relative;
    }
    const temp_tree& dirs(std::initializer_list<std::string> relatives) const {
        for (const std::string& relative : relatives) {
            fs::create_directories(path(relative));
            chmod(path(relative).c_str(), 0755);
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
        fs::create_symlink(target, path(relative));
        return *this;
    }

private:
    std::string root_;
};

// R/Alpha/{inner,other}, R/beta (empty), R/gamma/deep, a file, and symbolic
// links to a directory and to the file.
void make_walk_tree(const temp_tree& tree) {
    tree.dirs({"Alpha/inner", "Alpha/other", "beta", "gamma/deep"})
        .file("file.txt")
        .link("Alpha", "link_to_alpha")
        .link("file.txt", "link_to_file");
}

void expect_same_settings(const termios& initial, const termios& after) {
    EXPECT_EQ(after.c_lflag, initial.c_lflag);
    EXPECT_EQ(after.c_iflag, initial.c_iflag);
    EXPECT_EQ(after.c_oflag, initial.c_oflag);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.c_cc), NCCS),
              std::string(reinterpret_cast<const char*>(initial.c_cc), NCCS));
}

void expect_terminal_restored(const termios& initial, const termios& after) {
    EXPECT_NE(after.c_lflag & ICANON, 0U) << "canonical mode left off";
    EXPECT_NE(after.c_lflag & ECHO, 0U) << "echo left off";
    expect_same_settings(initial, after);
}

// A normal end: exactly the expected bytes, nothing on standard error,
// status 0, and the terminal as it was.
void expect_run(const pty_result& r, const std::string& expected) {
    EXPECT_EQ(visible(r.output), visible(expected));
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.keys_left, 0U) << "the program ended before every key was typed";
    expect_terminal_restored(r.initial, r.after);
}

// Each text with prefix in front of it.
std::vector<std::string> prefixed(const std::string& prefix,
                                  const std::vector<std::string>& texts) {
    std::vector<std::string> result(texts.size());
    std::transform(texts.begin(), texts.end(), result.begin(),
                   [&](const std::string& text) { return prefix + text; });
    return result;
}

// The environment that preloads the test library with one fault switched
// on. AddressSanitizer is told not to insist on being loaded first.
std::vector<std::string> with_libc_faults(const std::string& fault) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {std::string("LD_PRELOAD=") + LIBC_FAULTS_PATH, fault,
            std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};
}

pty_options in_directory(const std::string& directory) {
    pty_options options;
    options.working_directory = directory;
    return options;
}

// ---- The walk ---------------------------------------------------------------

const std::string up = "\x1b[A";
const std::string down = "\x1b[B";
const std::string right = "\x1b[C";
const std::string left = "\x1b[D";

struct walk_case {
    const char* name;
    std::string start;  // relative to the tree
    std::string keys;
    std::vector<std::string> lines;     // each status line, relative to the tree
    std::optional<std::string> result;  // relative to the tree; none: cancelled
    bool carriage_return_as_newline = true;
};

const walk_case walk_cases[] = {
    {"q quits at once", "", "q", {""}, std::nullopt},
    {"Q quits at once", "", "Q", {""}, std::nullopt},
    {"Enter at once confirms the start", "", "\n", {""}, ""},
    {"Enter as a carriage return", "", "\r", {""}, "", false},
    {"first Down loads and shows the first; Down cycles and wraps",
     "",
     down + down + down + down + down + "q",
     {"", "/Alpha", "/beta", "/gamma", "/Alpha", "/beta"},
     std::nullopt},
    {"first Up loads and shows the first; Up cycles back and wraps",
     "",
     up + up + up + "q",
     {"", "/Alpha", "/gamma", "/beta"},
     std::nullopt},
    {"arrow keys in the O form",
     "",
     "\x1bOB\x1bOB\x1bOAq",
     {"", "/Alpha", "/beta", "/Alpha"},
     std::nullopt},
    {"Right enters and shows the first subdirectory",
     "",
     down + right + down + "q",
     {"", "/Alpha", "/Alpha/inner", "/Alpha/other"},
     std::nullopt},
    {"Right without a list does nothing", "", right + "q", {"", ""}, std::nullopt},
    {"Left goes to the parent and holds no list",
     "Alpha",
     left + down + "q",
     {"/Alpha", "", "/Alpha"},
     std::nullopt},
    {"Enter with a name shown chooses that subdirectory",
     "",
     down + down + "\n",
     {"", "/Alpha", "/beta"},
     "/beta"},
    {"Enter after Right chooses the shown subdirectory",
     "",
     down + right + "\n",
     {"", "/Alpha", "/Alpha/inner"},
     "/Alpha/inner"},
    {"Enter after Left chooses the bare parent", "Alpha", left + "\n", {"/Alpha", ""}, ""},
    {"escape sequences with other third bytes do nothing",
     "",
     "\x1b[Z\x1b[1\x1b[5~q",
     {"", "", "", "", ""},
     std::nullopt},
    {"escape, any byte, then the letter decides",
     "",
     "\x1bxB\x1b\x1b"
     "B\x1b[Bq",
     {"", "/Alpha", "/beta", "/gamma"},
     std::nullopt},
    {"stray letters and control bytes do nothing",
     "",
     "aAbBcCdD\x04\x7f\x08\t x1q",
     {"", "", "", "", "", "", "", "", "", "", "", "", "", "", "", ""},
     std::nullopt},
    {"an empty directory: Up, Down and Right do nothing, Left works",
     "beta",
     down + up + right + left + "\n",
     {"/beta", "/beta", "/beta", "/beta", ""},
     ""},
    {"a start through a symbolic link shows the resolved path",
     "link_to_alpha",
     "\n",
     {"/Alpha"},
     "/Alpha"},
};

TEST(PathpickTerminal, Walk) {
    temp_tree tree;
    make_walk_tree(tree);
    for (const walk_case& c : walk_cases) {
        SCOPED_TRACE(c.name);
        pty_options options = in_directory(tree.path(c.start));
        options.carriage_return_as_newline = c.carriage_return_as_newline;
        const std::string ending = c.result ? chosen(tree.root() + *c.result) : cancelled;
        expect_run(run_in_pty(program, c.keys, options),
                   session(prefixed(tree.root(), c.lines), ending));
    }
}

TEST(PathpickTerminal, LoneEscapeWaitsForTwoMoreBytes) {
    temp_tree tree;
    make_walk_tree(tree);
    pty_session s(program, in_directory(tree.root()));
    // Typed one at a time: "q" is the discarded byte, "B" decides.
    for (const char* byte : {"\x1b", "q"}) {
        ASSERT_TRUE(s.wait_for_key());
        s.type(byte);
    }
    ASSERT_TRUE(s.press("B"));
    ASSERT_TRUE(s.press("q"));
    s.finish();
    EXPECT_EQ(visible(s.output()),
              visible(session({tree.root(), tree.root() + "/Alpha"}, cancelled)));
    EXPECT_EQ(s.exit_code(), 0);
}

// Escape sequences of real keyboards, each followed by q: the arrows in both
// forms, modified arrows and function keys, with one redraw for the first
// three bytes of a sequence and one for each byte after them. A longer
// sequence's bytes do nothing, its last one included, so Shift-F2 does not
// quit.
TEST(PathpickTerminal, EscapeSequences) {
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    struct sequence_case {
        const char* name;
        std::string keys;
        std::vector<std::string> lines;  // after the first
    };
    const std::string a = r + "/Alpha";
    const sequence_case cases[] = {
        {"Up, ESC [ A", "\x1b[A", {a}},
        {"Up, ESC O A", "\x1bOA", {a}},
        {"Up, ESC x A", "\x1bxA", {a}},
        {"Ctrl-Right, ESC [ 1 ; 5 C", "\x1b[1;5C", {r, r, r, r}},
        {"Shift-F2, ESC [ 1 ; 2 Q", "\x1b[1;2Q", {r, r, r, r}},
        {"Ctrl-F2, ESC [ 1 ; 5 Q", "\x1b[1;5Q", {r, r, r, r}},
        {"Shift-F2, ESC O 2 Q", "\x1bO2Q", {r, r}},
        {"F2, ESC O Q", "\x1bOQ", {r}},
        {"Page Up, ESC [ 5 ~", "\x1b[5~", {r, r}},
        {"F5, ESC [ 1 5 ~", "\x1b[15~", {r, r, r}},
        {"Shift-F5, ESC [ 1 5 ; 2 ~", "\x1b[15;2~", {r, r, r, r, r}},
        {"an escape ends a sequence and starts one", "\x1b[1\x1b[B", {r, a}},
        {"Enter ends a sequence and confirms", "\x1b[1;\n", {r, r}},
    };
    for (const sequence_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines = {r};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        const bool confirms = c.keys.ends_with('\n');
        expect_run(run_in_pty(program, c.keys + (confirms ? "" : "q"), in_directory(r)),
                   session(lines, confirms ? chosen(r) : cancelled));
    }
}

// Keys typed ahead of the program that reads after the picker are left for
// it, on a terminal and on a pipe.
TEST(PathpickTerminal, TypeAheadIsLeftForTheNextProgram) {
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    const std::string script = "'" + program + "'; read line; printf 'next read %s\\n' \"$line\"";
    pty_options options = in_directory(r);
    options.args = {"-c", script};
    pty_session s("/bin/sh", options);
    ASSERT_TRUE(s.press(down));
    ASSERT_TRUE(s.wait_for_key());
    s.type("\nhello\n");
    s.finish();
    EXPECT_EQ(visible(s.output()),
              visible(session({r, r + "/Alpha"}, chosen(r + "/Alpha")) + "next read hello\n"));

    run_options piped;
    piped.working_directory = r;
    piped.args = {"-c", script};
    piped.input = down + "\nhello\n";
    const run_result p = run_program("/bin/sh", piped);
    EXPECT_EQ(visible(p.out),
              visible(session({r, r + "/Alpha"}, chosen(r + "/Alpha")) + "next read hello\n"));
}

// A terminal whose MIN is 0, or a descriptor that does not block, has no
// byte yet between keys: the picker waits for one all the same.
TEST(PathpickTerminal, NoByteYetIsNotTheEndOfInput) {
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    for (const bool minimum_zero : {true, false}) {
        SCOPED_TRACE(minimum_zero ? "MIN 0" : "non-blocking");
        pty_options options = in_directory(r);
        if (minimum_zero) {
            options.minimum_count = 0;
        } else {
            options.nonblocking = true;
        }
        expect_run(run_in_pty(program, down + down + "q", options),
                   session({r, r + "/Alpha", r + "/beta"}, cancelled));
    }
}

// ---- Listing ----------------------------------------------------------------

// Subdirectories in case-insensitive order; files and symbolic links left out.
// A terminal left with stty min 3: each key is read the moment it is typed,
// and the terminal's MIN is back afterwards.
TEST(PathpickTerminal, KeysAreReadAtOnceWhateverTheTerminalsMinimum) {
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    pty_options options = in_directory(r);
    options.minimum_count = 3;
    expect_run(run_in_pty(program, down + "q", options), session({r, r + "/Alpha"}, cancelled));
}

void make_order_tree(const temp_tree& tree) {
    tree.dirs({"beta", "Alpha", "gamma", "_under", ".hidden", "9digit", "Zeta", "alpha2"})
        .file("afile")
        .file(".hidden_file")
        .link("beta", "link_dir")
        .link("afile", "link_file");
}

const std::vector<std::string> sorted_names = {".hidden", "9digit", "_under", "Alpha",
                                               "alpha2",  "beta",   "gamma",  "Zeta"};

std::string repeat(const std::string& key, std::size_t times) {
    std::string keys;
    for (std::size_t i = 0; i < times; ++i) {
        keys += key;
    }
    return keys;
}

// Down once for each name and once more to wrap, then quit.
std::string walk_all(const temp_tree& tree, const std::vector<std::string>& names,
                     std::vector<std::string>& lines) {
    lines = prefixed(tree.root() + "/", names);
    lines.insert(lines.begin(), tree.root());
    lines.push_back(tree.root() + "/" + names.front());
    return repeat(down, names.size() + 1) + "q";
}

TEST(PathpickTerminal, ListingOrderAndFilter) {
    temp_tree tree;
    make_order_tree(tree);
    std::vector<std::string> lines;
    const std::string keys = walk_all(tree, sorted_names, lines);
    expect_run(run_in_pty(program, keys, in_directory(tree.root())), session(lines, cancelled));
}

// Where the file system reports no entry types, entries are looked up
// themselves, still without following links.
TEST(PathpickTerminal, EntriesWithoutATypeAreLookedUp) {
    temp_tree tree;
    make_order_tree(tree);
    std::vector<std::string> lines;
    const std::string keys = walk_all(tree, sorted_names, lines);
    pty_options options = in_directory(tree.root());
    options.extra_env = with_libc_faults("PATHPICK_TEST_UNKNOWN_TYPES=1");
    expect_run(run_in_pty(program, keys, options), session(lines, cancelled));
}

TEST(PathpickTerminal, MoreThanTwentyOneSubdirectories) {
    temp_tree tree;
    std::vector<std::string> names;
    for (int i = 24; i >= 0; --i) {
        char name[8];
        std::snprintf(name, sizeof name, "d%02d", i);
        tree.dirs({name});
        names.insert(names.begin(), name);
    }
    std::vector<std::string> lines;
    const std::string keys = walk_all(tree, names, lines);
    expect_run(run_in_pty(program, keys, in_directory(tree.root())), session(lines, cancelled));
}

// Many names, so that the listing sorts them the way it sorts big
// directories, drawn to share long prefixes: names whose first 16 bytes
// agree but for letter case, so that what follows decides; names of exactly
// 16 bytes beside longer ones; names up to the file system's limit; bytes
// above 0x7F, underscores and tildes, which letter case must not move.
TEST(PathpickPipe, ListingOrderOfManyNames) {
    // A fixed seed, so that a failure can be replayed.
    std::mt19937 random(1612);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
    const std::vector<std::string> prefixes = {"",
                                               "Common-Prefix-16",
                                               "common-prefix-16",
                                               "COMMON-PREFIX-16-and-more",
                                               std::string(240, 'L'),
                                               std::string(240, 'l'),
                                               "_under",
                                               "\u00e9t\u00e9"};
    const std::vector<std::string> tails = {"",  "a", "A", "b", "B",      "_",  "~",  "0",
                                            "9", "z", "Z", ".", "\u00e9", "aB", "Ab", "ZZ"};
    std::vector<std::string> names = {std::string(250, 'L') + "aaaaa",
                                      std::string(250, 'l') + "aaaA"};
    auto taken = [&names](const std::string& name) {
        return std::any_of(names.begin(), names.end(), [&name](const std::string& other) {
            return strcasecmp(other.c_str(), name.c_str()) == 0;
        });
    };
    while (names.size() < 300) {
        std::string name = prefixes[random() % prefixes.size()];
        for (std::size_t n = random() % 6; n > 0 || name.empty(); n = n > 0 ? n - 1 : 0) {
            name += tails[random() % tails.size()];
        }
        if (name != "." && name != ".." && !taken(name)) {
            names.push_back(name);
        }
    }
    temp_tree tree;
    for (const std::string& name : names) {
        tree.dirs({name});
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    });
    std::vector<std::string> lines;
    run_options options;
    options.working_directory = tree.root();
    options.input = walk_all(tree, names, lines);
    const run_result r = run_program(program, options);
    EXPECT_EQ(visible(r.out), visible(session(lines, cancelled)));
    EXPECT_EQ(r.exit_code, 0);
}

// The first subdirectory of "/" in the listing's order, found independently.
std::string first_subdirectory_of_root() {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator("/")) {
        if (entry.is_directory() && !entry.is_symlink()) {
            names.push_back(entry.path().filename().string());
        }
    }
    return *std::min_element(names.begin(), names.end(), [](const auto& a, const auto& b) {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    });
}

TEST(PathpickTerminal, RootDirectory) {
    const std::string first = first_subdirectory_of_root();
    // Two slashes lead while a name is shown; entering gives getcwd's path
    // (or, where this user may not enter it, the root itself). Left at the
    // root stays there and drops the list.
    const bool enterable = access(("/" + first).c_str(), X_OK) == 0;
    expect_run(run_in_pty(program, down + "\n", in_directory("/")),
               session({"/", "//" + first}, chosen(enterable ? "/" + first : "/")));
    expect_run(run_in_pty(program, down + left + left + "\n", in_directory("/")),
               session({"/", "//" + first, "/", "/"}, chosen("/")));
}

// ---- Failures -----------------------------------------------------------------

// Run as an unprivileged user, so that permissions hold even for root.
TEST(PathpickTerminal, UnenterableAndUnreadableDirectories) {
    temp_tree tree;
    tree.dirs({"closed", "open_only/sub", "zz"});
    chmod(tree.path("closed").c_str(), 0);
    chmod(tree.path("open_only").c_str(), 0111);
    pty_options options = in_directory(tree.root());
    options.unprivileged = true;
    const std::string& r = tree.root();
    // Right on "closed" fails silently; "open_only" is entered but cannot be
    // listed, so Down retries and shows no name.
    expect_run(run_in_pty(program, down + right + down + right + down + "\n", options),
               session({r, r + "/closed", r + "/closed", r + "/open_only", r + "/open_only",
                        r + "/open_only"},
                       chosen(r + "/open_only")));
    // Enter on a name that cannot be entered chooses the directory before it.
    expect_run(run_in_pty(program, down + "\n", options), session({r, r + "/closed"}, chosen(r)));
}

// The directory the picker is in loses its search right (chmod 000, by its
// owner): ".." cannot be looked up in it, but Left still reaches the parent
// by its path, as the shell's cd .. does. Run as nobody when run as root.
TEST(PathpickTerminal, LeftOutOfADirectoryNoLongerSearchable) {
    temp_tree tree;
    tree.dirs({"t/ok"});
    const std::string& r = tree.root();
    if (getuid() == 0) {
        ASSERT_EQ(chown(tree.path("t/ok").c_str(), 65534, 65534), 0);
    }
    pty_options options = in_directory(tree.path("t/ok"));
    options.unprivileged = true;
    pty_session s(program, options);
    ASSERT_TRUE(s.wait_for_key());
    ASSERT_EQ(chmod(tree.path("t/ok").c_str(), 0), 0);
    ASSERT_TRUE(s.press(left));
    ASSERT_TRUE(s.press("\n"));
    s.finish();
    EXPECT_EQ(visible(s.output()), visible(session({r + "/t/ok", r + "/t"}, chosen(r + "/t"))));
    EXPECT_EQ(s.exit_code(), 0);
}

// The directory the picker is in removed and made again under the same
// name, with another subdirectory: Down lists the directory the process is
// in, which holds nothing, never the new one; Enter gives the only path
// there is.
TEST(PathpickTerminal, DirectoryRemovedAndMadeAgain) {
    temp_tree tree;
    tree.dirs({"again/old"});
    const std::string& r = tree.root();
    pty_session s(program, in_directory(tree.path("again")));
    ASSERT_TRUE(s.wait_for_key());
    fs::remove_all(tree.path("again"));
    tree.dirs({"again/new"});
    ASSERT_TRUE(s.press(down));
    ASSERT_TRUE(s.press("\n"));
    s.finish();
    EXPECT_EQ(visible(s.output()),
              visible(session({r + "/again", r + "/again"}, chosen(r + "/again"))));
    EXPECT_EQ(s.exit_code(), 0);
}

TEST(PathpickTerminal, CurrentDirectoryRemovedWhileRunning) {
    temp_tree tree;
    const std::string& r = tree.root();
    struct removal_case {
        const char* name;
        std::string keys_before;  // typed before the directory goes
        std::string keys_after;
        std::vector<std::string> lines;
        std::string result;
    };
    const removal_case cases[] = {
        {"Up and Down find no list and retry; Enter returns the old path",
         "",
         down + up + "\n",
         {r + "/gone", r + "/gone", r + "/gone"},
         r + "/gone"},
        {"Left still reaches the parent", "", down + left + "\n", {r + "/gone", r + "/gone", r}, r},
        {"a list loaded before can be cycled, Right fails silently",
         down,
         down + right + "\n",
         {r + "/gone", r + "/gone/a", r + "/gone/b", r + "/gone/b"},
         r + "/gone"},
    };
    for (const removal_case& c : cases) {
        SCOPED_TRACE(c.name);
        tree.dirs({"gone/a", "gone/b"});
        pty_session s(program, in_directory(tree.path("gone")));
        for (const std::string& key : split_keys(c.keys_before)) {
            ASSERT_TRUE(s.press(key));
        }
        ASSERT_TRUE(s.wait_for_key());
        fs::remove_all(tree.path("gone"));
        for (const std::string& key : split_keys(c.keys_after)) {
            ASSERT_TRUE(s.press(key));
        }
        s.finish();
        EXPECT_EQ(visible(s.output()), visible(session(c.lines, chosen(c.result))));
        EXPECT_EQ(s.exit_code(), 0);
    }
}

// A shown subdirectory swapped for a symbolic link (to /etc, say) after it
// was listed is not entered, by Right or by Enter.
TEST(PathpickTerminal, ShownNameSwappedForALinkIsNotEntered) {
    temp_tree tree;
    tree.dirs({"s1", "elsewhere"});
    const std::string& r = tree.root();
    pty_session s(program, in_directory(r));
    ASSERT_TRUE(s.press(down));
    ASSERT_TRUE(s.press(down));
    fs::rename(tree.path("s1"), tree.path("was_s1"));
    tree.link(r + "/elsewhere", "s1");
    ASSERT_TRUE(s.press(right));
    ASSERT_TRUE(s.press("\n"));
    s.finish();
    EXPECT_EQ(visible(s.output()),
              visible(session({r, r + "/elsewhere", r + "/s1", r + "/s1"}, chosen(r))));
    EXPECT_EQ(s.exit_code(), 0);
}

// The directory the picker is in renamed by another program, or swapped for
// a symbolic link to elsewhere, while it waits: it lists the directory it is
// really in, and shows and gives that directory's path as it is now.
TEST(PathpickTerminal, DirectoryRenamedOrSwappedWhileWaiting) {
    struct change_case {
        const char* name;
        bool swap_for_a_link;  // else renamed to b
        std::string keys;
        std::vector<std::string> lines;  // '@' stands for the tree
        std::string result;
    };
    const change_case cases[] = {
        {"renamed, then listed", false, down + "\n", {"@/a", "@/b/sub1"}, "@/b/sub1"},
        {"renamed, then confirmed", false, "\n", {"@/a"}, "@/b"},
        {"swapped for a link, then listed and entered",
         true,
         down + right + "\n",
         {"@/a", "@/b/sub1", "@/b/sub1"},
         "@/b/sub1"},
    };
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_tree tree;
        tree.dirs({"a/sub1", "elsewhere/decoy"});
        const std::string& r = tree.root();
        pty_session s(program, in_directory(tree.path("a")));
        ASSERT_TRUE(s.wait_for_key());
        fs::rename(tree.path("a"), tree.path("b"));
        if (c.swap_for_a_link) {
            tree.link(r + "/elsewhere", "a");
        }
        for (const std::string& key : split_keys(c.keys)) {
            ASSERT_TRUE(s.press(key));
        }
        s.finish();
        std::vector<std::string> lines;
        std::transform(c.lines.begin(), c.lines.end(), std::back_inserter(lines),
                       [&r](const std::string& line) { return r + line.substr(1); });
        EXPECT_EQ(visible(s.output()), visible(session(lines, chosen(r + c.result.substr(1)))));
        EXPECT_EQ(s.exit_code(), 0);
    }
}

// With the terminal non-blocking and its output stopped (Ctrl-S), a redraw
// waits until the terminal takes it again (Ctrl-Q): nothing is lost, and the
// cancel line, written, is a success.
TEST(PathpickTerminal, StoppedNonBlockingOutputWaits) {
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    pty_options options = in_directory(r);
    options.nonblocking = true;
    pty_session s(program, options);
    ASSERT_TRUE(s.wait_for_key());
    s.type("\x13");
    s.type(down);
    ASSERT_TRUE(s.wait_for_key(false));  // Down read, and the redraw waiting
    s.type("\x11");
    ASSERT_TRUE(s.press("q"));
    s.finish();
    EXPECT_EQ(visible(s.output()), visible(session({r, r + "/Alpha"}, cancelled)));
    EXPECT_EQ(s.exit_code(), 0);
}

// A path that would not fit getcwd's 4096-byte buffer is never entered cut
// short, even where the cut path names a directory.
TEST(PathpickPipe, JoinedPathTooLongIsAFailedChange) {
    temp_tree tree;
    std::string deep = tree.root();
    while (deep.size() < 3900) {
        deep += "/" + std::string(200, 'd');
    }
    fs::create_directories(deep);
    const std::size_t cut = 4095 - deep.size() - 1;  // what fits after "deep/"
    const std::string decoy(cut, 'x');
    const std::string too_long(cut + 20, 'x');
    fs::create_directories(deep + "/" + decoy);
    // Relative to deep: the full path of too_long passes the limit.
    const int deep_fd = open(deep.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(deep_fd, 0);
    ASSERT_EQ(mkdirat(deep_fd, too_long.c_str(), 0755), 0);
    close(deep_fd);

    run_options options;
    options.working_directory = deep;
    options.input = down + down + right + "\n";
    const run_result r = run_program(program, options);
    EXPECT_EQ(
        visible(r.out),
        visible(session({deep, deep + "/" + decoy, deep + "/" + too_long, deep + "/" + too_long},
                        chosen(deep))));
    EXPECT_EQ(r.exit_code, 0);
}

// getcwd failing right after a move: the picker goes back and nothing
// changes. Left then shows the parent of where it really is.
TEST(PathpickTerminal, GetcwdFailingAfterAMoveUndoesIt) {
    temp_tree tree;
    tree.dirs({"fine", "trap/inside"});
    pty_options options = in_directory(tree.root());
    options.extra_env = with_libc_faults("PATHPICK_TEST_GETCWD_FAILS_IN=trap");
    const std::string& r = tree.root();
    const std::string parent = fs::path(r).parent_path().string();
    expect_run(
        run_in_pty(program, down + down + right + down + left + "\n", options),
        session({r, r + "/fine", r + "/trap", r + "/trap", r + "/fine", parent}, chosen(parent)));
    // Confirming it fails the same way and chooses the directory before it.
    expect_run(run_in_pty(program, down + down + "\n", options),
               session({r, r + "/fine", r + "/trap"}, chosen(r)));
}

// A start where the current directory cannot be determined ends as a
// cancel, and never hides the cursor.
TEST(PathpickPipe, CurrentDirectoryUnknownAtTheStart) {
    temp_tree tree;
    const std::string expected =
        guide + "Cannot determine the current directory.\nNavigation cancelled.\n";

    tree.dirs({"removed"});
    run_options removed;
    removed.args = {"-c", "cd '" + tree.path("removed") + "' && rmdir '" + tree.path("removed") +
                              "' && exec '" + program + "'"};
    const run_result r1 = run_program("/bin/sh", removed);
    EXPECT_EQ(visible(r1.out), visible(expected));
    EXPECT_EQ(r1.err, "");
    EXPECT_EQ(r1.exit_code, 0);

    std::string deep = tree.root();
    while (deep.size() < 4200) {
        deep += "/" + std::string(250, 'L');
    }
    const int root_fd = open(tree.root().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(root_fd, 0);
    int fd = root_fd;
    for (std::size_t at = tree.root().size() + 1; at < deep.size(); at += 251) {
        const std::string component = deep.substr(at, 250);
        ASSERT_EQ(mkdirat(fd, component.c_str(), 0755), 0);
        const int next = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    close(fd);
    run_options long_path;
    long_path.working_directory = deep;
    const run_result r2 = run_program(program, long_path);
    EXPECT_EQ(visible(r2.out), visible(expected));
    EXPECT_EQ(r2.exit_code, 0);
}

// ---- Signals ------------------------------------------------------------------

struct signal_case {
    const char* name;
    std::string key;  // a key that raises the signal, or empty: sent with kill
    int sig;
};

const signal_case signal_cases[] = {
    {"the interrupt key", "\x03", SIGINT},
    {"the quit key", "\x1c", SIGQUIT},
    {"termination", "", SIGTERM},
    {"hangup", "", SIGHUP},
};

TEST(PathpickTerminal, SignalsRestoreTheTerminalAndEndByTheSignal) {
    temp_tree tree;
    make_walk_tree(tree);
    for (const signal_case& c : signal_cases) {
        SCOPED_TRACE(c.name);
        pty_session s(program, in_directory(tree.root()));
        ASSERT_TRUE(s.press(down));
        ASSERT_TRUE(s.wait_for_key());
        if (c.key.empty()) {
            s.send_signal(c.sig);
        } else {
            s.type(c.key);
        }
        s.finish();
        EXPECT_EQ(visible(s.output()),
                  visible(session({tree.root(), tree.root() + "/Alpha"}, show)));
        EXPECT_EQ(s.term_signal(), c.sig);
        EXPECT_EQ(s.errors(), "");
        expect_terminal_restored(s.initial(), s.settings());
    }
}

// Every other signal whose default action ends a process, sent while the
// picker waits for a key: the terminal restored, the cursor shown and the
// program ended by that signal. The crash signals, sent with kill, go
// through their handler's own restore; their core dumps are turned off.
TEST(PathpickTerminal, EveryEndingSignalRestoresTheTerminal) {
    rlimit core{};
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
    core.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &core), 0);
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    const std::vector<std::pair<std::string, int>> cases = {
        {"SIGUSR1", SIGUSR1},         {"SIGUSR2", SIGUSR2},     {"SIGALRM", SIGALRM},
        {"SIGPIPE", SIGPIPE},         {"SIGVTALRM", SIGVTALRM}, {"SIGPROF", SIGPROF},
        {"SIGXCPU", SIGXCPU},         {"SIGXFSZ", SIGXFSZ},     {"SIGIO", SIGIO},
        {"SIGPWR", SIGPWR},           {"SIGSTKFLT", SIGSTKFLT}, {"SIGRTMIN", SIGRTMIN},
        {"SIGRTMIN+1", SIGRTMIN + 1}, {"SIGRTMAX", SIGRTMAX},   {"SIGSEGV", SIGSEGV},
        {"SIGBUS", SIGBUS},           {"SIGFPE", SIGFPE},       {"SIGILL", SIGILL},
        {"SIGABRT", SIGABRT},         {"SIGTRAP", SIGTRAP},     {"SIGSYS", SIGSYS},
    };
    for (const auto& [name, sig] : cases) {
        SCOPED_TRACE(name);
        pty_session s(program, in_directory(r));
        ASSERT_TRUE(s.press(down));
        ASSERT_TRUE(s.wait_for_key());
        s.send_signal(sig);
        s.finish();
        EXPECT_EQ(visible(s.output()), visible(session({r, r + "/Alpha"}, show)));
        EXPECT_EQ(s.term_signal(), sig);
        EXPECT_EQ(s.errors(), "");
        expect_terminal_restored(s.initial(), s.settings());
    }
}

// A signal that was ignored when the picker started stays ignored.
TEST(PathpickTerminal, SignalsIgnoredAtTheStartStayIgnored) {
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    for (const int sig : {SIGUSR1, SIGPIPE, SIGRTMIN, SIGILL, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        pty_options options = in_directory(r);
        options.ignored_signals = {sig};
        pty_session s(program, options);
        ASSERT_TRUE(s.press(down));
        ASSERT_TRUE(s.wait_for_key());
        s.send_signal(sig);
        ASSERT_TRUE(s.press("q"));
        s.finish();
        EXPECT_EQ(visible(s.output()), visible(session({r, r + "/Alpha"}, cancelled)));
        EXPECT_EQ(s.exit_code(), 0);
    }
}

// A real crash in the middle of a key read, the worst moment: the stack
// overflows there (the test library recurses in the read), and the crash
// handler, on a stack of its own, puts the terminal's settings back and
// shows the cursor before the program ends by SIGSEGV.
TEST(PathpickTerminal, StackOverflowInAKeyReadRestoresTheTerminal) {
    rlimit core{};
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
    core.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &core), 0);
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    pty_options options = in_directory(r);
    options.extra_env = with_libc_faults("PATHPICK_TEST_OVERFLOW_IN_KEY_READ=1");
    pty_session s(program, options);
    ASSERT_TRUE(s.wait_for_key());
    s.type("x");
    s.finish();
    EXPECT_EQ(visible(s.output()), visible(session({r}, show)));
    EXPECT_EQ(s.term_signal(), SIGSEGV);
    expect_terminal_restored(s.initial(), s.settings());
}

// Shows the first subdirectory, then stops the picker with Ctrl-Z.
void down_then_ctrl_z(pty_session& s) {
    ASSERT_TRUE(s.press(down));
    ASSERT_TRUE(s.wait_for_key());
    s.type("\x1a");
    ASSERT_TRUE(s.wait_stopped());
}

TEST(PathpickTerminal, CtrlZStopsAndContinues) {
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    pty_session s(program, in_directory(r));
    ASSERT_NO_FATAL_FAILURE(down_then_ctrl_z(s));
    // Stopped: the terminal is as it was and the cursor is shown.
    const std::string before_stop = session({r, r + "/Alpha"}, show);
    EXPECT_EQ(visible(s.output()), visible(before_stop));
    expect_terminal_restored(s.initial(), s.settings());

    // Continued: cursor hidden again, the line redrawn, keys read as before
    // (a typed key is not echoed).
    s.resume();
    ASSERT_TRUE(s.press(down));
    ASSERT_TRUE(s.press("q"));
    s.finish();
    EXPECT_EQ(visible(s.output()), visible(before_stop + hide + "\r\x1b[K" + r + "/Alpha" +
                                           "\r\x1b[K" + r + "/beta" + cancelled));
    EXPECT_EQ(s.exit_code(), 0);
    EXPECT_EQ(s.errors(), "");
}

// A stop at the worst moment of a key read's mode switch, right after the
// terminal's own settings are back, injected by the test library: the
// program stops with the terminal as it was, and after it ends every setting
// is as it was at the start.
TEST(PathpickTerminal, StopRightAfterTheSettingsComeBack) {
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    pty_options options = in_directory(r);
    options.extra_env = with_libc_faults("PATHPICK_TEST_STOP_AFTER_RESTORE=1");
    pty_session s(program, options);
    ASSERT_TRUE(s.wait_for_key());
    s.type(down);
    ASSERT_TRUE(s.wait_stopped());
    const std::string at_stop = session({r}, show);
    EXPECT_EQ(visible(s.output()), visible(at_stop));
    expect_terminal_restored(s.initial(), s.settings());
    s.resume();
    ASSERT_TRUE(s.press("q"));
    s.finish();
    EXPECT_EQ(visible(s.output()),
              visible(at_stop + hide + "\r\x1b[K" + r + "\r\x1b[K" + r + "/Alpha" + cancelled));
    EXPECT_EQ(s.exit_code(), 0);
    expect_terminal_restored(s.initial(), s.settings());
}

// kill %1 on a stopped picker: SIGTERM, then SIGCONT while the shell keeps
// the terminal. The program touches nothing of the terminal in the
// background and ends by SIGTERM, the terminal as it was, the cursor shown.
TEST(PathpickTerminal, TerminatedWhileStopped) {
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    pty_session s(program, in_directory(r));
    ASSERT_NO_FATAL_FAILURE(down_then_ctrl_z(s));
    s.send_signal(SIGTERM);
    s.resume_in_background();
    s.finish();
    EXPECT_EQ(visible(s.output()), visible(session({r, r + "/Alpha"}, show)));
    EXPECT_EQ(s.term_signal(), SIGTERM);
    EXPECT_EQ(s.errors(), "");
    expect_terminal_restored(s.initial(), s.settings());
}

// Started in the background, the picker stops before it writes anything;
// sent there with Ctrl-Z and bg, it stops the moment it needs the terminal,
// with the cursor visible at the shell's prompt. Brought to the foreground,
// it writes the key guide if it has not yet, hides the cursor, draws its
// line again and reads keys as before.
TEST(PathpickTerminal, BackgroundThenForeground) {
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    termios editor{};
    struct background_case {
        const char* name;
        bool start_in_background;
        std::vector<std::string> after_fg;  // the lines drawn from fg on
    };
    const background_case cases[] = {
        {"started with &", true, {r, r + "/Alpha"}},
        {"Ctrl-Z, then bg", false, {r + "/Alpha", r + "/Alpha"}},
    };
    for (const background_case& c : cases) {
        SCOPED_TRACE(c.name);
        pty_options options = in_directory(r);
        options.background = c.start_in_background;
        pty_session s(program, options);
        editor = s.initial();
        editor.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        std::string stopped;
        if (!c.start_in_background) {
            ASSERT_NO_FATAL_FAILURE(down_then_ctrl_z(s));
            stopped = session({r, r + "/Alpha"}, show);
            EXPECT_EQ(visible(s.output()), visible(stopped));
            // The shell's line editor takes the terminal, in a mode of its
            // own, which the picker in the background must leave alone.
            s.set_settings(editor);
            s.resume_in_background();
        }
        ASSERT_TRUE(s.wait_stopped());
        EXPECT_EQ(visible(s.output()), visible(stopped)) << "the cursor is not shown at the stop";
        expect_same_settings(c.start_in_background ? s.initial() : editor, s.settings());
        s.set_settings(s.initial());  // as the shell leaves it for fg
        s.resume();
        ASSERT_TRUE(s.press(c.start_in_background ? down : "x"));
        ASSERT_TRUE(s.press("q"));
        s.finish();
        std::string expected = c.start_in_background ? guide : stopped;
        expected += hide;
        expected += drawn(c.after_fg);
        expected += cancelled;
        EXPECT_EQ(visible(s.output()), visible(expected));
        EXPECT_EQ(s.exit_code(), 0);
        expect_terminal_restored(s.initial(), s.settings());
    }
}

// Started in the background with SIGTTOU ignored (the user asks for writes
// from the background), the picker never stops itself: it draws, and stops
// only where the terminal stops it, when it reads a key typed meanwhile.
// Continued in the background, it draws again before that stop.
TEST(PathpickTerminal, IgnoredSigttouStaysIgnored) {
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    pty_options options = in_directory(r);
    options.background = true;
    options.ignored_signals = {SIGTTOU};
    pty_session s(program, options);
    const std::string drawn_first = guide + hide + drawn({r});
    s.wait_for_output(drawn_first.size());
    s.type(down);
    ASSERT_TRUE(s.wait_stopped());
    const std::string at_read = drawn_first + show;
    EXPECT_EQ(visible(s.output()), visible(at_read));
    s.resume_in_background();
    ASSERT_TRUE(s.wait_stopped());
    const std::string again = at_read + hide + drawn({r}) + show;
    EXPECT_EQ(visible(s.output()), visible(again));
    s.resume();
    ASSERT_TRUE(s.press("q"));
    s.finish();
    EXPECT_EQ(visible(s.output()), visible(again + hide + drawn({r, r + "/Alpha"}) + cancelled));
    EXPECT_EQ(s.exit_code(), 0);
    expect_terminal_restored(s.initial(), s.settings());
}

// Stopped in the background by the very change to the key mode, then given
// new settings at the prompt (stty erase ^H) and brought to the foreground:
// the next read's key mode is made from the settings of that moment, and
// they are what the terminal keeps after the picker ends.
TEST(PathpickTerminal, SettingsChangedWhileStoppedAreKept) {
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    pty_options options = in_directory(r);
    options.background = true;
    pty_session s(program, options);
    ASSERT_TRUE(s.wait_stopped());
    termios changed = s.initial();
    changed.c_cc[VERASE] = '\b';
    s.set_settings(changed);
    s.resume();
    ASSERT_TRUE(s.wait_for_key());
    EXPECT_EQ(s.settings().c_cc[VERASE], '\b') << "the key mode was made from stale settings";
    ASSERT_TRUE(s.press("q"));
    s.finish();
    EXPECT_EQ(s.exit_code(), 0);
    expect_terminal_restored(changed, s.settings());
}

// Ctrl-Z, a resize while stopped, fg: the line drawn again fits the width
// the terminal has when the picker continues.
TEST(PathpickTerminal, ResizeWhileStoppedIsSeenWhenContinued) {
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    pty_session s(program, in_directory(r));
    ASSERT_NO_FATAL_FAILURE(down_then_ctrl_z(s));
    s.set_columns(8);
    s.resume();
    ASSERT_TRUE(s.press("q"));
    s.finish();
    EXPECT_EQ(visible(s.output()), visible(session({r, r + "/Alpha"}, show) + hide +
                                           "\r\x1b[K\u2026/Alpha" + cancelled));
    EXPECT_EQ(s.exit_code(), 0);
}

// Started with setsid on a terminal that is then not its controlling one:
// no job control applies, and a signal during a read still restores the
// terminal and ends the picker by that signal.
TEST(PathpickTerminal, NotTheControllingTerminal) {
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    pty_options options = in_directory(r);
    options.args = {"-w", program};
    options.key_reader = fs::path(program).filename().string();
    pty_session s("/usr/bin/setsid", options);
    ASSERT_TRUE(s.press(down));
    ASSERT_TRUE(s.wait_for_key());
    s.signal_reader(SIGTERM);
    s.finish();
    EXPECT_EQ(visible(s.output()), visible(session({r, r + "/Alpha"}, show)));
    expect_terminal_restored(s.initial(), s.settings());
}

// A signal raised by the test library inside the listing's k-th readdir: an
// ending one ends the program before the next entry is read (the library
// aborts the run if one is), a stop stops it there, and once continued the
// listing goes on and is drawn.
TEST(PathpickTerminal, SignalsInTheMiddleOfAListing) {
    temp_tree tree;
    for (int i = 0; i < 12; ++i) {
        tree.dirs({"d" + std::to_string(10 + i)});
    }
    const std::string& r = tree.root();
    struct listing_case {
        const char* name;
        int sig;
        int at_entry;
    };
    const listing_case cases[] = {
        {"termination", SIGTERM, 4},
        {"interrupt, at the first entry", SIGINT, 1},
        {"hangup, at the last entry", SIGHUP, 14},
        {"a stop: the listing goes on", SIGTSTP, 4},
    };
    for (const listing_case& c : cases) {
        SCOPED_TRACE(c.name);
        pty_options options = in_directory(r);
        options.extra_env =
            with_libc_faults("PATHPICK_TEST_SIGNAL_IN_READDIR=" + std::to_string(c.sig) + ":" +
                             std::to_string(c.at_entry));
        pty_session s(program, options);
        ASSERT_TRUE(s.press(down));
        const std::string at_signal = session({r}, show);
        if (c.sig == SIGTSTP) {
            ASSERT_TRUE(s.wait_stopped());
            EXPECT_EQ(visible(s.output()), visible(at_signal));
            s.resume();
            ASSERT_TRUE(s.press("q"));
        }
        s.finish();
        if (c.sig == SIGTSTP) {
            std::string expected = at_signal;
            expected += hide;
            expected += drawn({r + "/d10"});
            expected += cancelled;
            EXPECT_EQ(visible(s.output()), visible(expected));
            EXPECT_EQ(s.exit_code(), 0);
        } else {
            EXPECT_EQ(visible(s.output()), visible(at_signal));
            EXPECT_EQ(s.term_signal(), c.sig);
        }
        EXPECT_EQ(s.errors(), "");
        expect_terminal_restored(s.initial(), s.settings());
    }
}

// SIGTERM sent while a redraw waits for output that does not drain: the
// terminal's output stopped with Ctrl-S (a typed Ctrl-C would start it
// again), or a pipe that nobody reads. The program ends by the signal at
// once, the terminal's settings back; the cursor line it cannot write now
// is left out.
TEST(PathpickTerminal, EndingSignalWhileOutputWaits) {
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    {
        SCOPED_TRACE("output stopped with Ctrl-S");
        pty_session s(program, in_directory(r));
        ASSERT_TRUE(s.wait_for_key());
        s.type("\x13");
        s.type(down);
        ASSERT_TRUE(s.wait_for_key(false));
        s.send_signal(SIGTERM);
        s.finish();
        EXPECT_EQ(visible(s.output()), visible(session({r}, "")));
        EXPECT_EQ(s.term_signal(), SIGTERM);
        expect_terminal_restored(s.initial(), s.settings());
    }
    {
        SCOPED_TRACE("a full pipe");
        std::string deep = r;
        while (deep.size() < 3900) {
            deep += "/" + std::string(200, 'd');
        }
        fs::create_directories(deep);
        pty_options options = in_directory(deep);
        options.output_to_pipe = true;
        options.output_pipe_size = 4096;  // less than the guide and the first line
        options.columns = 5000;
        pty_session s(program, options);
        ASSERT_TRUE(s.wait_for_key(false));
        s.send_signal(SIGTERM);
        s.finish();
        const std::string whole = session({deep}, "");
        EXPECT_LT(s.output().size(), whole.size());
        EXPECT_TRUE(whole.starts_with(s.output())) << visible(s.output());
        EXPECT_EQ(s.term_signal(), SIGTERM);
        expect_terminal_restored(s.initial(), s.settings());
    }
}

// However many signals came before (the test library fills the pipe that
// wakes the program, as 70,000 resizes would), a SIGTERM is acted on.
TEST(PathpickTerminal, NoSignalIsCrowdedOut) {
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    pty_options options = in_directory(r);
    options.extra_env = with_libc_faults("PATHPICK_TEST_FULL_WAKE_PIPE=" + std::to_string(SIGTERM));
    pty_session s(program, options);
    ASSERT_TRUE(s.press(down));
    ASSERT_TRUE(s.wait_for_key());
    s.send_signal(SIGTERM);
    s.finish();
    EXPECT_EQ(visible(s.output()), visible(session({r, r + "/Alpha"}, show)));
    EXPECT_EQ(s.term_signal(), SIGTERM);
}

// A SIGTERM that comes while the handlers are put back at the end, after the
// last line (the test library raises it there), still ends the program by
// it.
TEST(PathpickTerminal, SignalWhileTheHandlersArePutBack) {
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    pty_options options = in_directory(r);
    options.extra_env =
        with_libc_faults("PATHPICK_TEST_SIGNAL_WHILE_RESTORING=" + std::to_string(SIGTERM));
    const pty_result result = run_in_pty(program, down + "q", options);
    EXPECT_EQ(visible(result.output), visible(session({r, r + "/Alpha"}, cancelled)));
    EXPECT_EQ(result.term_signal, SIGTERM);
    expect_terminal_restored(result.initial, result.after);
}

// A SIGTSTP at that moment stops it, after its last line; fg lets it end.
TEST(PathpickTerminal, StopWhileTheHandlersArePutBack) {
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    pty_options options = in_directory(r);
    options.extra_env =
        with_libc_faults("PATHPICK_TEST_SIGNAL_WHILE_RESTORING=" + std::to_string(SIGTSTP));
    pty_session s(program, options);
    ASSERT_TRUE(s.press(down));
    ASSERT_TRUE(s.wait_for_key());
    s.type("q");
    ASSERT_TRUE(s.wait_stopped());
    const std::string whole = session({r, r + "/Alpha"}, cancelled);
    EXPECT_EQ(visible(s.output()), visible(whole));
    s.resume();
    s.finish();
    EXPECT_EQ(visible(s.output()), visible(whole));
    EXPECT_EQ(s.exit_code(), 0);
    expect_terminal_restored(s.initial(), s.settings());
}

// A signal that comes just before the wait for a key starts, after the
// picker last looked for one (the test library raises it there), is acted
// on at once: the wait wakes for it, no key needed. Two stops that come
// together stop it once, so that one fg brings it back to its keys.
TEST(PathpickTerminal, SignalJustBeforeTheWaitIsActedOnAtOnce) {
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    {
        SCOPED_TRACE("termination");
        pty_options options = in_directory(r);
        options.extra_env =
            with_libc_faults("PATHPICK_TEST_RAISE_BEFORE_KEY_WAIT=" + std::to_string(SIGTERM));
        pty_session s(program, options);
        s.finish();
        EXPECT_EQ(visible(s.output()), visible(session({r}, show)));
        EXPECT_EQ(s.term_signal(), SIGTERM);
        expect_terminal_restored(s.initial(), s.settings());
    }
    {
        SCOPED_TRACE("SIGTTIN and SIGTSTP together");
        pty_options options = in_directory(r);
        options.extra_env =
            with_libc_faults("PATHPICK_TEST_RAISE_BEFORE_KEY_WAIT=" + std::to_string(SIGTTIN) +
                             "," + std::to_string(SIGTSTP));
        pty_session s(program, options);
        ASSERT_TRUE(s.wait_stopped());
        const std::string stopped = session({r}, show);
        EXPECT_EQ(visible(s.output()), visible(stopped));
        s.resume();
        ASSERT_TRUE(s.wait_for_key()) << "stopped again";
        ASSERT_TRUE(s.press(down));
        ASSERT_TRUE(s.press("q"));
        s.finish();
        EXPECT_EQ(visible(s.output()),
                  visible(stopped + hide + drawn({r, r + "/Alpha"}) + cancelled));
        EXPECT_EQ(s.exit_code(), 0);
    }
}

// Ctrl-Z, bg (it stops again before drawing), Ctrl-S, fg: the line waits
// for the terminal to take output again, asleep. The test library counts
// the waits that return: while it is stopped and after fg, until Ctrl-Q and
// a key, they stay few, where a wait that returns at once would count
// thousands.
TEST(PathpickTerminal, OutputStoppedAfterBackgroundDoesNotSpin) {
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    const std::string counter = tree.path("waits");
    pty_options options = in_directory(r);
    options.extra_env = with_libc_faults("PATHPICK_TEST_COUNT_WAITS=" + counter);
    pty_session s(program, options);
    ASSERT_NO_FATAL_FAILURE(down_then_ctrl_z(s));
    s.resume_in_background();
    ASSERT_TRUE(s.wait_stopped());
    const auto waits = [&counter] {
        std::ifstream in(counter);
        long count = -1;
        in >> count;
        return count;
    };
    const long before = waits();
    s.type("\x13");
    s.resume();
    ASSERT_TRUE(s.wait_for_key(false)) << "never asleep";
    const long asleep = waits();
    EXPECT_LT(asleep - before, 8) << "waits that returned while output was stopped";
    s.type("\x11");
    ASSERT_TRUE(s.press("q"));
    s.finish();
    EXPECT_EQ(s.exit_code(), 0);
    EXPECT_LT(waits() - before, 16);
}

// Standard input a pipe (sleep 1000 | pathpick), Ctrl-Z, bg: the picker
// stops again before it draws, with stty tostop or not, once for every
// continue; fg then finds it stopped and it draws, and a kill sent while it
// is stopped ends it. Ctrl-Z and Ctrl-C are sent as the terminal sends them.
TEST(PathpickTerminal, BackgroundWithInputFromAPipe) {
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    struct pipe_input_case {
        const char* name;
        bool tostop;
        int continues_in_background;
        bool killed;  // else brought to the foreground and interrupted with Ctrl-C
    };
    const pipe_input_case cases[] = {
        {"stty tostop, bg, fg", true, 1, false},
        {"without tostop, bg, fg", false, 1, false},
        {"stty tostop, bg twice, fg", true, 2, false},
        {"without tostop, bg twice, fg", false, 2, false},
        {"stty tostop, bg, kill", true, 1, true},
    };
    for (const pipe_input_case& c : cases) {
        SCOPED_TRACE(c.name);
        pty_options options = in_directory(r);
        options.input_from_pipe = true;
        pty_session s(program, options);
        termios settings = s.initial();
        if (c.tostop) {
            settings.c_lflag |= TOSTOP;
        }
        s.set_settings(settings);
        ASSERT_TRUE(s.wait_for_key(false));
        // Sent, not typed: the terminal would echo a typed ^Z, as it reads
        // no keys, at a moment of its own.
        s.send_signal(SIGTSTP);
        ASSERT_TRUE(s.wait_stopped());
        const std::string stopped = session({r}, show);
        for (int i = 0; i < c.continues_in_background; ++i) {
            s.resume_in_background();
            ASSERT_TRUE(s.wait_stopped()) << "it did not stop again before drawing";
        }
        EXPECT_EQ(visible(s.output()), visible(stopped));
        std::string expected = stopped;
        if (c.killed) {
            s.send_signal(SIGTERM);
            s.resume_in_background();
        } else {
            s.resume();
            expected += hide;
            expected += drawn({r});
            s.wait_for_output(expected.size());
            s.send_signal(SIGINT);
            expected += show;
        }
        s.finish();
        EXPECT_EQ(visible(s.output()), visible(expected));
        EXPECT_EQ(s.term_signal(), c.killed ? SIGTERM : SIGINT);
        expect_same_settings(settings, s.settings());
    }
}

// ---- Display --------------------------------------------------------------------

// Printable names beyond ASCII go to the status line and the result line
// exactly as they are: no escape for a character the terminal shows.
TEST(PathpickTerminal, PrintableNamesAreWrittenAsTheyAre) {
    const std::pair<const char*, std::string> names[] = {
        {"CJK", "\u65e5\u672c\u8a9e"},
        {"an emoji", "\U0001F600"},
        {"a decomposed accent", "cafe\u0301"},
    };
    for (const auto& [what, name] : names) {
        SCOPED_TRACE(what);
        temp_tree tree;
        tree.dirs({name});
        const std::string path = tree.path(name);
        expect_run(run_in_pty(program, down + "\n", in_directory(tree.root())),
                   session({tree.root(), path}, chosen(path)));
    }
}

TEST(PathpickTerminal, ControlBytesAreShownAsQuestionMarks) {
    temp_tree tree;
    tree.dirs({"evil\x1b]0;x\x07name", "tab\there/in\x7f"});
    const std::string& r = tree.root();
    // On a terminal the result line is made safe too, reversibly.
    expect_run(run_in_pty(program, down + down + right + "\n", in_directory(r)),
               session({r, r + "/evil?]0;x?name", r + "/tab?here", r + "/tab?here/in?"},
                       chosen(r + "/tab\\0011here/in\\0177")));
    // For a script the result carries the exact bytes.
    run_options piped;
    piped.working_directory = r;
    piped.input = down + down + right + "\n";
    const run_result p = run_program(program, piped);
    EXPECT_EQ(visible(p.out),
              visible(session({r, r + "/evil?]0;x?name", r + "/tab?here", r + "/tab?here/in?"},
                              chosen(r + "/tab\there/in\x7f"))));
}

TEST(PathpickTerminal, LongLinesAreCutToTheTerminalWidth) {
    temp_tree tree;
    const std::string name = "\u00e9\u00e9\u00e9\u00e9\u00e9bbbbb";  // 10 columns, 15 bytes
    tree.dirs({name});
    const std::string& r = tree.root();
    const std::string full = r + "/" + name;
    const auto columns = static_cast<unsigned short>(r.size() + 11);
    const std::string dots = "\u2026";
    // The start line: the tree's path is plain ASCII, so its cut is by bytes.
    auto start_line = [&](unsigned short width) {
        return r.size() <= width - 1U ? r : dots + r.substr(r.size() - (width - 2U));
    };
    struct width_case {
        const char* name;
        unsigned short width;
        std::string line;  // the line with the name shown
    };
    const width_case cases[] = {
        {"exactly width - 1 columns fits", static_cast<unsigned short>(columns + 1), full},
        {"one column more is cut", columns, dots + full.substr(2)},
        {"cut to the name", 12, dots + name},
        {"cut to the slash and the name", 13, dots + "/" + name},
        {"never inside a character", 8, dots + "\u00e9bbbbb"},
        {"three columns", 3, dots + "b"},
        {"two columns: the ellipsis alone", 2, dots},
        {"one column: nothing", 1, ""},
    };
    for (const width_case& c : cases) {
        SCOPED_TRACE(c.name);
        pty_options options = in_directory(r);
        options.columns = c.width;
        const std::string start = c.width < 2 ? "" : c.width < 3 ? dots : start_line(c.width);
        expect_run(run_in_pty(program, down + "q", options), session({start, c.line}, cancelled));
    }
    // Standard output a pipe: the width comes from the terminal on standard
    // input, and the result keeps its bytes.
    pty_options piped = in_directory(r);
    piped.columns = 12;
    piped.output_to_pipe = true;
    expect_run(run_in_pty(program, down + "\n", piped),
               session({start_line(12), dots + name}, chosen(full)));
}

// A terminal that reports 0 columns is taken as 80 wide.
TEST(PathpickTerminal, NoReportedWidthIsEightyColumns) {
    temp_tree tree;
    const std::string name(100, 'n');
    tree.dirs({name});
    const std::string& r = tree.root();
    ASSERT_LT(r.size(), 79U);
    const std::string full = r + "/" + name;
    pty_options options = in_directory(r);
    options.columns = 0;
    expect_run(run_in_pty(program, down + "q", options),
               session({r, "\u2026" + full.substr(full.size() - 78)}, cancelled));
}

// The characters of UTF-8 text with the columns each takes on a UTF-8
// terminal; none when the text holds a byte that is no part of a valid
// character, or a character that is a control or unprintable.
std::optional<std::vector<std::pair<std::string, int>>> terminal_characters(
    const std::string& text) {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    const locale_t before = uselocale(utf8);
    std::vector<std::pair<std::string, int>> characters;
    std::mbstate_t state{};
    bool valid = true;
    for (std::size_t at = 0; at < text.size() && valid;) {
        wchar_t ch = 0;
        const std::size_t n = std::mbrtowc(&ch, text.data() + at, text.size() - at, &state);
        valid = n > 0 && n <= text.size() - at && wcwidth(ch) >= 0 && !(ch >= 0x80 && ch < 0xA0);
        if (valid) {
            characters.emplace_back(text.substr(at, n), wcwidth(ch));
            at += n;
        }
    }
    uselocale(before);
    if (!valid) {
        return std::nullopt;
    }
    return characters;
}

// The lines drawn, each without its "\r\x1b[K".
std::vector<std::string> drawn_lines(const std::string& output) {
    std::vector<std::string> lines;
    const std::string marker = "\r\x1b[K";
    for (std::size_t at = output.find(marker); at != std::string::npos;) {
        const std::size_t next = output.find(marker, at + marker.size());
        std::string line = output.substr(at + marker.size(), next - at - marker.size());
        line.resize(std::min(line.size(), line.find('\x1b')));  // the end: the cursor shown again
        lines.push_back(line);
        at = next;
    }
    return lines;
}

// Checks that `line` shows `full` as a terminal `width` columns wide must: the
// whole text if it fits in width - 1 columns, else "…" and the longest tail of
// whole characters that fits in width - 2, less any characters of no width
// at its front; nothing at all at one column.
void expect_fitted(const std::string& line, const std::string& full, int width) {
    SCOPED_TRACE("width " + std::to_string(width) + ": " + visible(line));
    const auto shown = terminal_characters(line);
    const auto characters = terminal_characters(full);
    ASSERT_TRUE(shown && characters) << "a control or an invalid byte reached the terminal";
    auto columns = [](const auto& list, std::size_t from) {
        int sum = 0;
        for (std::size_t i = from; i < list.size(); ++i) {
            sum += list[i].second;
        }
        return sum;
    };
    EXPECT_LE(columns(*shown, 0), std::max(width - 1, 0));
    if (columns(*characters, 0) <= width - 1) {
        EXPECT_EQ(visible(line), visible(full));
        return;
    }
    if (width == 1) {
        EXPECT_EQ(visible(line), "");
        return;
    }
    ASSERT_TRUE(line.starts_with("\u2026"));
    std::size_t first = characters->size();
    while (first > 0 && columns(*characters, first - 1) <= width - 2) {
        --first;
    }
    while (first < characters->size() && (*characters)[first].second == 0) {
        ++first;
    }
    std::string tail;
    for (std::size_t i = first; i < characters->size(); ++i) {
        tail += (*characters)[i].first;
    }
    EXPECT_EQ(visible(line), visible("\u2026" + tail));
}

// Names as a terminal must show them, at every width from 1 to 80, under a
// UTF-8 locale and with no locale at all: wide CJK and emoji, combining
// marks that take no column, joiners and variation selectors, and "?" for
// invalid UTF-8, raw and encoded C1 controls, DEL, and the characters that
// turn text around or show nothing.
TEST(PathpickTerminal, NamesInTerminalColumns) {
    struct name_case {
        std::string name;
        std::string shown;
    };
    const name_case names[] = {
        {"\u65e5\u672c\u8a9e\u306e\u30c7\u30a3\u30ec\u30af\u30c8\u30ea",
         "\u65e5\u672c\u8a9e\u306e\u30c7\u30a3\u30ec\u30af\u30c8\u30ea"},
        {"\U0001F600emoji\U0001F389", "\U0001F600emoji\U0001F389"},
        {"e\u0301te\u0301 combining", "e\u0301te\u0301 combining"},
        {"bad\xffutf8\xc3", "bad?utf8?"},
        {"c1 raw\x85x", "c1 raw?x"},
        {"c1 encoded\xc2\x85x", "c1 encoded?x"},
        {"del\x7fx", "del?x"},
        {"mix\u00e9\u65e5\U0001F600\xe2\x82", "mix\u00e9\u65e5\U0001F600??"},
        {"\u202esyek_hss", "?syek_hss"},
        {"Docu\u200bments", "Docu?ments"},
        {"marks\u200e\u200f\u061c\u2066\u2069\u2060\u2064\ufeffend", "marks????????end"},
        {"joined\U0001F468\u200d\U0001F467 \u2764\ufe0f",
         "joined\U0001F468\u200d\U0001F467 \u2764\ufe0f"},
    };
    temp_tree tree;
    std::vector<name_case> sorted(std::begin(names), std::end(names));
    for (const name_case& n : sorted) {
        tree.dirs({n.name});
    }
    std::sort(sorted.begin(), sorted.end(), [](const name_case& a, const name_case& b) {
        return strcasecmp(a.name.c_str(), b.name.c_str()) < 0;
    });
    const std::string& r = tree.root();
    const std::string keys = repeat(down, sorted.size()) + "q";
    const std::vector<std::string> no_locale = {"LC_ALL=", "LC_CTYPE=", "LANG="};
    const std::vector<std::string> utf8_locale = {"LC_ALL=C.UTF-8"};
    for (const auto& environment : {utf8_locale, no_locale}) {
        SCOPED_TRACE(environment.front());
        for (int width = 1; width <= 80; width += width < 20 ? 1 : 10) {
            pty_options options = in_directory(r);
            options.columns = static_cast<unsigned short>(width);
            options.extra_env = environment;
            const pty_result result = run_in_pty(program, keys, options);
            const std::vector<std::string> lines = drawn_lines(result.output);
            ASSERT_EQ(lines.size(), sorted.size() + 1);
            expect_fitted(lines[0], r, width);
            for (std::size_t i = 0; i < sorted.size(); ++i) {
                expect_fitted(lines[i + 1], r + "/" + sorted[i].shown, width);
            }
            EXPECT_EQ(result.exit_code, 0);
        }
    }
}

// A locale of its own for a test: NAME built with localedef into a scratch
// directory, for LOCPATH; empty when this machine cannot build it.
std::string built_locale(const temp_tree& where, const std::string& name, const std::string& source,
                         const std::string& charmap) {
    run_options options;
    options.args = {"-i", source, "-f", charmap, where.root() + "/" + name};
    return run_program("/usr/bin/localedef", options).exit_code == 0 ? where.root() : "";
}

// In an ISO-8859-1 locale names are read in that encoding: its letters are
// shown as they are, and a byte that is a C1 control there (0x80 to 0x9F)
// never reaches the terminal, wherever it stands in a UTF-8 name ("\u011b"
// ends in CSI). A cut line begins with "<", the encoding having no "\u2026".
TEST(PathpickTerminal, NamesInALatin1Locale) {
    const temp_tree locales;
    const std::string locpath = built_locale(locales, "en_US.ISO-8859-1", "en_US", "ISO-8859-1");
    if (locpath.empty()) {
        GTEST_SKIP() << "localedef cannot build en_US.ISO-8859-1 here (Debian: locales)";
    }
    temp_tree tree;
    tree.dirs({"caf\xe9",
               "\xc4\x9b and \x9b"
               "2J"});
    const std::string& r = tree.root();
    pty_options options = in_directory(r);
    options.extra_env = {"LOCPATH=" + locpath, "LC_ALL=en_US.ISO-8859-1"};
    expect_run(
        run_in_pty(program, down + down + "\n", options),
        session({r, r + "/caf\xe9", r + "/\xc4? and ?2J"}, chosen(r + "/\xc4\\0233 and \\0233"
                                                                      "2J")));
    options.columns = 8;
    const std::string shown = r + "/caf\xe9";
    expect_run(
        run_in_pty(program, down + "q", options),
        session({"<" + r.substr(r.size() - 6), "<" + shown.substr(shown.size() - 6)}, cancelled));
}

// A resize while the picker waits for a key draws the line again at the new
// width at once; it is no key (no action).
TEST(PathpickTerminal, ResizeRedrawsAtOnce) {
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    pty_session s(program, in_directory(r));
    ASSERT_TRUE(s.press(down));
    ASSERT_TRUE(s.wait_for_key());
    s.resize(8);
    ASSERT_TRUE(s.press("q"));
    s.finish();
    EXPECT_EQ(visible(s.output()), visible(session({r, r + "/Alpha", "\u2026/Alpha"}, cancelled)));
    EXPECT_EQ(s.exit_code(), 0);
}

// ---- Pipes ----------------------------------------------------------------------

TEST(PathpickPipe, KeysFromAPipeAndEndOfInput) {
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    struct pipe_case {
        const char* name;
        std::string input;
        std::vector<std::string> lines;
        std::string ending;
    };
    const pipe_case cases[] = {
        {"Down and Enter choose the first subdirectory",
         down + "\n",
         {r, r + "/Alpha"},
         chosen(r + "/Alpha")},
        {"carriage return confirms", "\r", {r}, chosen(r)},
        {"no input at all cancels", "", {r}, cancelled},
        {"end of input after keys cancels", down + down, {r, r + "/Alpha", r + "/beta"}, cancelled},
        {"end of input after an escape cancels", "\x1b", {r}, cancelled},
        {"end of input inside an escape sequence cancels", "\x1b[", {r}, cancelled},
        {"keys after Enter are left unread", "\nqqq", {r}, chosen(r)},
    };
    for (const pipe_case& c : cases) {
        SCOPED_TRACE(c.name);
        run_options options;
        options.working_directory = r;
        options.input = c.input;
        const run_result result = run_program(program, options);
        EXPECT_EQ(visible(result.out), visible(session(c.lines, c.ending)));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, 0);
    }
}

// A result or cancel line that cannot be written is no success: exit status
// 1, and still nothing on standard error.
TEST(PathpickPipe, WriteErrorsAreNotSuccess) {
    temp_tree tree;
    struct output_case {
        const char* name;
        std::string file;
        bool closed;
        std::string input;
        int status;
    };
    const output_case cases[] = {
        {"result to /dev/full", "/dev/full", false, "\n", 1},
        {"cancel to /dev/full", "/dev/full", false, "q", 1},
        {"result with standard output closed", "", true, "\n", 1},
        {"cancel with standard output closed", "", true, "", 1},
        {"result to /dev/null", "/dev/null", false, "\n", 0},
    };
    for (const output_case& c : cases) {
        SCOPED_TRACE(c.name);
        run_options options;
        options.working_directory = tree.root();
        options.input = c.input;
        options.output_file = c.file;
        options.output_closed = c.closed;
        const run_result r = run_program(program, options);
        EXPECT_EQ(r.exit_code, c.status);
        EXPECT_EQ(r.err, "");
    }
}

// Closed standard descriptors: closed input is the end of input, at once;
// closed output ends the picker at once with status 1.
TEST(PathpickPipe, ClosedStandardDescriptors) {
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    run_options options;
    options.working_directory = r;
    options.input_closed = true;
    const run_result no_input = run_program(program, options);
    EXPECT_EQ(visible(no_input.out), visible(session({r}, cancelled)));
    EXPECT_EQ(no_input.exit_code, 0);
    options.output_closed = true;
    const run_result neither = run_program(program, options);
    EXPECT_EQ(neither.exit_code, 1);
    EXPECT_EQ(neither.err, "");
}

// Random key streams in a generated tree: always status 0, nothing on
// standard error, and an output that ends with the cancel line or with a
// result naming an existing directory.
TEST(PathpickPipe, RandomKeyStreams) {
    temp_tree tree;
    // A fixed seed, so that a failure can be replayed.
    std::mt19937 random(4242);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
    for (int i = 0; i < 40; ++i) {
        std::string path;
        for (int depth = 0; depth < 1 + static_cast<int>(random() % 4); ++depth) {
            if (!path.empty()) {
                path += '/';
            }
            path += static_cast<char>('a' + random() % 5);
        }
        tree.dirs({path});
    }
    tree.dirs({"locked"});
    chmod(tree.path("locked").c_str(), 0);
    const std::vector<std::string> alphabet = {up,     down, right, left, "\x1bO", "\x1b",
                                               "[",    "A",  "B",   "C",  "D",     "x",
                                               "\x04", "~",  "\n",  "\r", "q",     "Q"};
    for (int run = 0; run < 150; ++run) {
        std::string input;
        const int keys = static_cast<int>(random() % 60);
        for (int k = 0; k < keys; ++k) {
            // Endings are rarer than moves, so that runs go somewhere.
            std::string key = alphabet[random() % alphabet.size()];
            if ((key == "\n" || key == "\r" || key == "q" || key == "Q") && random() % 4 != 0) {
                key = down;
            }
            input += key;
        }
        run_options options;
        options.working_directory = tree.root();
        options.input = input;
        const run_result r = run_program(program, options);
        SCOPED_TRACE("input: " + visible(input));
        ASSERT_EQ(r.exit_code, 0);
        ASSERT_EQ(r.err, "");
        const std::string selected = "\x1b[?25h\nSelected directory: ";
        if (r.out.ends_with(cancelled)) {
            continue;
        }
        const std::size_t at = r.out.rfind(selected);
        ASSERT_NE(at, std::string::npos) << visible(r.out);
        std::string path = r.out.substr(at + selected.size());
        ASSERT_TRUE(path.ends_with('\n'));
        path.pop_back();
        EXPECT_TRUE(fs::is_directory(path)) << path;
    }
}

}  // namespace

namespace {

// ---- pcd, the installed shell function ----------------------------------

// The tree installed from this build (ctest's install_for_tests), or the
// one PATHPICK_INSTALLED_TREE names (an unpacked Debian package's usr/).
const std::string installed = std::getenv("PATHPICK_INSTALLED_TREE") != nullptr
                                  ? std::getenv("PATHPICK_INSTALLED_TREE")
                                  : INSTALLED_TREE;

// A shell as a user's interactive one behaves for pcd's sake: it survives
// Ctrl-C and Ctrl-Z itself (by catching them, so that what it starts gets
// the default action), then reports pcd's status and where it is, in hex.
struct shell_case {
    const char* name;
    const char* shell;
    std::vector<std::string> options;  // no start-up files; the script comes next
    std::string enable;                // how a user enables pcd, with @ for the tree
    std::string script;                // the rest of the script around pcd
};

const std::string sh_report =
    "pcd\n"
    "rc=$?\n"
    "printf 'status %s in ' \"$rc\"; printf '%s' \"$PWD\" | od -An -tx1 | tr -d ' \\n'; echo\n";
const std::string sh_script = "trap : INT TSTP\n" + sh_report;

const shell_case shells[] = {
    {"bash",
     "/bin/bash",
     {"--norc", "--noprofile", "-c"},
     ". @/share/pathpick/pcd.sh\n",
     sh_script},
    {"zsh", "/usr/bin/zsh", {"-f", "-c"}, ". @/share/pathpick/pcd.sh\n", sh_script},
    // Interactive, where zsh runs no comment (no INTERACTIVE_COMMENTS) and
    // survives Ctrl-Z by itself.
    {"zsh -i",
     "/usr/bin/zsh",
     {"-f", "-i", "-c"},
     ". @/share/pathpick/pcd.sh\n",
     "trap : INT\n" + sh_report},
    {"dash", "/usr/bin/dash", {"-c"}, ". @/share/pathpick/pcd.sh\n", sh_script},
    {"mksh", "/usr/bin/mksh", {"-c"}, ". @/share/pathpick/pcd.sh\n", sh_script},
    // fish catches no Ctrl-Z when it runs a script, so it starts with
    // Ctrl-Z ignored, which it does not hand on to what it starts.
    {"fish",
     "/bin/sh",
     {"-c", "trap '' TSTP && exec fish --no-config -c \"$1\"", "sh"},
     "source @/share/fish/vendor_functions.d/pcd.fish\n",
     "function caught --on-signal INT; end\n"
     "pcd\n"
     "printf 'status %s in ' $status; printf '%s' $PWD | od -An -tx1 | tr -d ' \\n'; echo\n"},
    // With its start-up files, where universal variables are kept.
    {"fish with universal variables",
     "/bin/sh",
     {"-c", "trap '' TSTP && exec fish -c \"$1\"", "sh"},
     "source @/share/fish/vendor_functions.d/pcd.fish\n",
     "function caught --on-signal INT; end\n"
     "pcd\n"
     "printf 'status %s in ' $status; printf '%s' $PWD | od -An -tx1 | tr -d ' \\n'; echo\n"},
};

// Whether the shell of sh is installed; says so when it is not.
bool installed_shell(const shell_case& sh) {
    const std::string name = std::string(sh.name).substr(0, std::string(sh.name).find(' '));
    if (access(("/usr/bin/" + name).c_str(), X_OK) == 0) {
        return true;
    }
    std::printf("%s not installed (Debian: %s): pcd not tried with it\n", name.c_str(),
                name.c_str());
    return false;
}

std::string hex_of(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char ch : text) {
        hex += digits[static_cast<unsigned char>(ch) >> 4];
        hex += digits[static_cast<unsigned char>(ch) & 0x0F];
    }
    return hex;
}

std::string rooted(const std::string& text, const std::string& root) {
    std::string result = text;
    for (std::size_t at = result.find('@'); at != std::string::npos;
         at = result.find('@', at + root.size())) {
        result.replace(at, 1, root);
    }
    return result;
}

// One use of pcd: in a directory of its own holding `dirs`, keys typed (a
// Ctrl-Z or Ctrl-C typed as such), then what the picker shows, what pcd says
// and where the shell is. '@' stands for the case's directory.
struct pcd_case {
    const char* name;
    std::vector<std::string> dirs;
    std::vector<std::string> keys;
    std::vector<std::string> lines;
    std::string ending;
    std::string errors;
    int status;  // pcd's: 0, or non-zero (1 stands for any)
    std::string now_in;
};

const std::string hostile = "evil\x1b]0;owned\x07\x1b[2J";
const std::string hostile_shown = "evil?]0;owned??[2J";
const std::string hostile_escaped = "evil\\0033]0;owned\\0007\\0033[2J";
const std::string spaced = "-a \"quoted\" $(echo hi) * name \u65e5\u672c";

const pcd_case pcd_cases[] = {
    {"only the last line counts, its prefix stripped once",
     {"a Selected directory: b", "b"},
     {down, "\n"},
     {"@", "@/a Selected directory: b"},
     chosen("@/a Selected directory: b"),
     "",
     0,
     "@/a Selected directory: b"},
    {"of a look-alike pair, exactly the one picked is entered",
     {"a\tb", "a?b"},
     {down, "\n"},
     {"@", "@/a?b"},
     chosen("@/a\\0011b"),
     "",
     0,
     "@/a\tb"},
    {"a two-byte control character is entered",
     {"x\u0085y"},
     {down, "\n"},
     {"@", "@/x?y"},
     chosen("@/x\\0302\\0205y"),
     "",
     0,
     "@/x\u0085y"},
    {"what? beside whatup is entered",
     {"what?", "whatup"},
     {down, "\n"},
     {"@", "@/what?"},
     chosen("@/what?"),
     "",
     0,
     "@/what?"},
    {"a name that is the byte 0xFF, beside bin and src, is entered",
     {"\xff", "bin", "src"},
     {down, down, down, "\n"},
     {"@", "@/bin", "@/src", "@/?"},
     chosen("@/\\0377"),
     "",
     0,
     "@/\xff"},
    {"a backslash, a tab and a trailing newline are entered",
     {"back\\\tslash\n"},
     {down, "\n"},
     {"@", "@/back\\?slash?"},
     chosen("@/back\\\\\\0011slash\\0012"),
     "",
     0,
     "@/back\\\tslash\n"},
    {"a literal question mark, alone, is entered",
     {"Alpha", "Who?"},
     {down, down, "\n"},
     {"@", "@/Alpha", "@/Who?"},
     chosen("@/Who?"),
     "",
     0,
     "@/Who?"},
    {"spaces, quotes, $( ), * and a leading dash are entered as they are",
     {spaced},
     {down, "\n"},
     {"@", "@/" + spaced},
     chosen("@/" + spaced),
     "",
     0,
     "@/" + spaced},
    {"escape sequences in a name never reach the terminal",
     {hostile},
     {down, "\n"},
     {"@", "@/" + hostile_shown},
     chosen("@/" + hostile_escaped),
     "",
     0,
     "@/" + hostile},
    {"q changes nothing", {"b"}, {down, "q"}, {"@", "@/b"}, cancelled, "", 1, "@"},
    {"Ctrl-C changes nothing and shows the cursor",
     {"b"},
     {down, "\x03"},
     {"@", "@/b"},
     show,
     "",
     1,
     "@"},
    {"Ctrl-Z does nothing", {"b"}, {down, "\x1a", "\n"}, {"@", "@/b"}, chosen("@/b"), "", 0, "@/b"},
};

// Runs one case in one shell; the shell's report line, taken out of the
// output, gives pcd's status and where the shell ended up.
void run_pcd_case(const shell_case& sh, const pcd_case& c, const std::string& root) {
    pty_options options = in_directory(root);
    options.args = sh.options;
    const std::string script = rooted(sh.enable, installed) + sh.script;
    options.args.push_back(script);
    options.key_reader = "pathpick";  // fish polls its terminal too
    const temp_tree home;             // for what fish keeps there
    options.extra_env = {"PATH=" + installed + "/bin:/usr/bin:/bin", "LANG=C.UTF-8",
                         "HOME=" + home.root(), "TERM=dumb"};
    pty_session terminal(sh.shell, options);
    try {
        for (const std::string& key : c.keys) {
            if (key == "\x1a" || key == "\x03") {
                ASSERT_TRUE(terminal.wait_for_key());
                terminal.type(key);
            } else {
                ASSERT_TRUE(terminal.press(key))
                    << "the picker ended before the key; the terminal shows: "
                    << visible(terminal.output()) << "; errors: " << visible(terminal.errors());
            }
        }
        terminal.finish();
    } catch (const std::runtime_error& e) {
        FAIL() << e.what() << "; the terminal shows: " << visible(terminal.output())
               << "; errors: " << visible(terminal.errors());
    }
    // An interactive fish turns on the terminal's newline translation, which
    // the picker's own bytes never ask for: "\r\n" is a newline.
    std::string output = terminal.output();
    for (std::size_t at = output.find("\r\n"); at != std::string::npos;
         at = output.find("\r\n", at)) {
        output.erase(at, 1);
    }
    const std::size_t report = output.rfind("status ");
    ASSERT_NE(report, std::string::npos) << visible(output);
    const std::string line = output.substr(report);
    output.erase(report);
    const std::string in = " in " + hex_of(rooted(c.now_in, root)) + "\n";
    if (c.status == 0) {
        EXPECT_EQ(line, "status 0" + in);
    } else {
        EXPECT_TRUE(line.ends_with(in) && !line.starts_with("status 0 ")) << visible(line);
    }
    std::vector<std::string> lines;
    std::transform(c.lines.begin(), c.lines.end(), std::back_inserter(lines),
                   [&root](const std::string& l) { return rooted(l, root); });
    EXPECT_EQ(visible(output), visible(session(lines, rooted(c.ending, root))));
    EXPECT_EQ(visible(terminal.errors()), visible(rooted(c.errors, root)));
}

// The result line a terminal gets, for names that must not reach it as they
// are and names that look like escapes: printf's %b gives the exact path
// back in every shell.
TEST(PathpickShell, ResultLineGivesThePathBackThroughPrintf) {
    const std::string names[] = {
        "tab\there",
        "esc\x1b[31mred",
        "back\\slash",
        "\\0101 no escape",
        "rtl\u202Eoverride",
        "byte\xff",
        "new\nline",
        "what?",
        "plain",
        "ends in a newline\n",
        "\u65e5\u672c",
    };
    struct printing_shell {
        const char* name;
        std::vector<std::string> command;  // the line's path comes after these
    };
    const printing_shell printers[] = {
        {"dash", {"/usr/bin/dash", "-c", "printf '%b' \"$1\"", "sh"}},
        {"bash", {"/bin/bash", "--norc", "-c", "printf '%b' \"$1\"", "bash"}},
        {"zsh", {"/usr/bin/zsh", "-f", "-c", "printf '%b' \"$1\"", "zsh"}},
        {"mksh", {"/usr/bin/mksh", "-c", "printf '%b' \"$1\"", "mksh"}},
        {"fish", {"/usr/bin/fish", "--no-config", "-c", "printf '%b' $argv[1]"}},
    };
    const std::string prefix = "Selected directory: ";
    for (const std::string& name : names) {
        SCOPED_TRACE(visible(name));
        temp_tree tree;
        tree.dirs({name});
        const pty_result r = run_in_pty(program, down + "\n", in_directory(tree.root()));
        const std::size_t at = r.output.rfind(prefix);
        ASSERT_NE(at, std::string::npos) << visible(r.output);
        ASSERT_TRUE(r.output.ends_with("\n"));
        const std::string line =
            r.output.substr(at + prefix.size(), r.output.size() - at - prefix.size() - 1);
        EXPECT_EQ(line.find_first_of("\n\x1b\t\xff"), std::string::npos) << visible(line);
        for (const printing_shell& sh : printers) {
            if (access(sh.command[0].c_str(), X_OK) != 0) {
                continue;  // said by the pcd test below
            }
            run_options options;
            options.args.assign(sh.command.begin() + 1, sh.command.end());
            options.args.push_back(line);
            const run_result printed = run_program(sh.command[0], options);
            EXPECT_EQ(visible(printed.out), visible(tree.path(name))) << sh.name;
        }
    }
}

// The first example of a manual page's EXAMPLES, as the reader types it.
// The lines of an example block (.EX to .EE) read from in, as the reader
// of the page types them.
std::string example_block(std::istream& in) {
    const std::pair<std::string, std::string> escapes[] = {
        {"\\(aq", "'"}, {"\\(dq", "\""}, {"\\-", "-"}, {"\\e", "\\"}, {"\\&", ""}};
    std::string example;
    std::string line;
    while (std::getline(in, line) && line != ".EE") {
        for (const auto& [escape, text] : escapes) {
            for (std::size_t at = line.find(escape); at != std::string::npos;
                 at = line.find(escape, at + text.size())) {
                line.replace(at, escape.size(), text);
            }
        }
        example += line + "\n";
    }
    return example;
}

std::string manual_example(const std::string& page) {
    std::ifstream in(page);
    std::string line;
    while (std::getline(in, line) && line != ".SH EXAMPLES") {
    }
    while (std::getline(in, line) && line != ".EX") {
    }
    return example_block(in);
}

// The example block of a manual page whose first line is `first`, or "".
std::string manual_block(const std::string& page, const std::string& first) {
    std::ifstream in(page);
    std::string line;
    while (std::getline(in, line)) {
        if (line == ".EX") {
            std::string block = example_block(in);
            if (block.starts_with(first + "\n")) {
                return block;
            }
        }
    }
    return "";
}

// The script of pathpick(1)'s EXAMPLES, run by sh on a terminal, goes into
// exactly the directory picked, whatever its name holds.
TEST(PathpickShell, ManualExampleGoesToThePick) {
    const std::string example = manual_example(PATHPICK_MANUAL);
    ASSERT_NE(example.find("pathpick"), std::string::npos) << "no example in " PATHPICK_MANUAL;
    for (const std::string name : {"ends in a newline\n", "tab\there", "what?"}) {
        SCOPED_TRACE(visible(name));
        temp_tree tree;
        tree.dirs({name, "whatup"});
        pty_options options = in_directory(tree.root());
        options.args = {"-c", example + "printf '%s' \"$PWD\" | od -An -tx1 | tr -d ' \\n'"};
        options.key_reader = "pathpick";
        options.extra_env = {"PATH=" + installed + "/bin:/usr/bin:/bin"};
        pty_session s("/bin/sh", options);
        ASSERT_TRUE(s.press(down));
        ASSERT_TRUE(s.press("\n"));
        s.finish();
        EXPECT_TRUE(s.output().ends_with(hex_of(tree.path(name)))) << visible(s.output());
        EXPECT_EQ(s.errors(), "");
    }
}

TEST(PathpickShell, PcdChangesIntoWhatWasPickedAndNothingElse) {
    ASSERT_EQ(access((installed + "/bin/pathpick").c_str(), X_OK), 0)
        << "no installed tree at " << installed << " (ctest's install_for_tests makes it)";
    for (const shell_case& sh : shells) {
        if (!installed_shell(sh)) {
            continue;
        }
        for (const pcd_case& c : pcd_cases) {
            SCOPED_TRACE(std::string(sh.name) + ": " + c.name);
            temp_tree tree;
            for (const std::string& dir : c.dirs) {
                tree.dirs({dir});
            }
            run_pcd_case(sh, c, tree.root());
        }
    }
}

}  // namespace

namespace {

// A user's own set-up, made before pcd is enabled, under which pcd still
// uses the shell's own cd and printf and enters exactly the pick.
struct pcd_setup {
    const char* shell;  // a shell_case's name
    const char* name;
    std::string before;
    std::string errors;  // what the set-up, and the commands after pcd, say on standard error
    std::string after;   // commands run after pcd, ending where pcd went
};

const std::string cd_alias = "alias cd='echo the alias >&2'\n";
const std::string cd_function = "cd() { echo the function >&2; }\n";

const pcd_setup pcd_setups[] = {
    {"bash", "set -u", "set -u\n", "", ""},
    {"bash", "set -f", "set -f\n", "", ""},
    {"bash", "failglob", "shopt -s failglob\n", "", ""},
    {"bash", "nullglob", "shopt -s nullglob\n", "", ""},
    {"bash", "dotglob and GLOBIGNORE", "shopt -s dotglob\nGLOBIGNORE='*'\n", "", ""},
    {"bash", "CDPATH", "CDPATH=/tmp:/\n", "", ""},
    {"bash", "an alias for cd", "shopt -s expand_aliases\n" + cd_alias, "", ""},
    {"bash", "a function for cd", cd_function, "", ""},
    {"zsh", "set -u", "set -u\n", "", ""},
    {"zsh", "set -f", "set -f\n", "", ""},
    {"zsh", "KSH_ARRAYS", "setopt KSH_ARRAYS\n", "", ""},
    {"zsh", "SH_WORD_SPLIT", "setopt SH_WORD_SPLIT\n", "", ""},
    {"zsh", "NULL_GLOB and GLOB_DOTS", "setopt NULL_GLOB GLOB_DOTS\n", "", ""},
    {"zsh", "CDPATH", "CDPATH=/tmp:/\n", "", ""},
    {"zsh", "an alias for cd", cd_alias, "", ""},
    {"zsh", "a function for cd", cd_function, "", ""},
    {"zsh", "a chpwd hook sees the user's options",
     "chpwd() { [[ -o shwordsplit || -o ksharrays ]] && echo sh >&2 || echo zsh >&2; }\n", "zsh\n",
     ""},
    {"zsh", "AUTO_PUSHD", "setopt AUTO_PUSHD\nchpwd() { echo ${#dirstack} >&2; }\n", "1\n", ""},
    {"dash", "set -u", "set -u\n", "", ""},
    {"dash", "set -f", "set -f\n", "", ""},
    {"dash", "CDPATH", "CDPATH=/tmp:/\n", "", ""},
    {"dash", "an alias for cd", cd_alias, "", ""},
    {"dash", "a function for cd", cd_function, "", ""},
    {"mksh", "set -u", "set -u\n", "", ""},
    {"mksh", "set -f", "set -f\n", "", ""},
    {"mksh", "CDPATH", "CDPATH=/tmp:/\n", "", ""},
    {"mksh", "an alias for cd", cd_alias, "", ""},
    {"mksh", "a function for cd", cd_function, "", ""},
    {"fish", "CDPATH", "set CDPATH /tmp /\n", "", ""},
    {"fish", "an alias for cd", "alias cd 'echo the alias >&2'\n", "", ""},
    {"fish", "a function for cd", "function cd; echo the function >&2; end\n", "", ""},
    // fish's directory history, which its cd function keeps, as after that cd.
    {"fish", "cd - goes back, and forth again", "", "@\n", "cd -; echo $PWD >&2; cd -\n"},
    {"fish", "prevd and nextd", "", "@\n", "prevd; echo $PWD >&2; nextd\n"},
    {"fish", "dirprev capped at 25, dirnext cleared",
     "set -g dirprev (seq 25); set -g dirnext /next\n", "25 @ 0 prev\n",
     "echo (count $dirprev) $dirprev[-1] (count $dirnext) $__fish_cd_direction >&2\n"},
    {"fish", "a lower MAX_DIR_HIST", "set -g MAX_DIR_HIST 2; set -g dirprev /a /b\n", "/b @\n",
     "echo $dirprev >&2\n"},
    {"fish with universal variables", "universal history variables stay universal",
     "set -U dirprev /u; set -U dirnext /n; set -U __fish_cd_direction next\n",
     "/u @ cleared prev\n",
     "set -U -q dirprev; and echo $dirprev (set -q dirnext; and echo kept; or echo cleared) "
     "$__fish_cd_direction >&2; set -U -q __fish_cd_direction; or echo not universal >&2\n"},
};

TEST(PathpickShell, PcdUnderTheUsersOwnSetUp) {
    const std::string name = "a b*?\t";
    for (const pcd_setup& setup : pcd_setups) {
        const auto* const sh =
            std::find_if(std::begin(shells), std::end(shells),
                         [&](const shell_case& s) { return std::string(s.name) == setup.shell; });
        ASSERT_NE(sh, std::end(shells)) << setup.shell;
        if (!installed_shell(*sh)) {
            continue;
        }
        SCOPED_TRACE(std::string(setup.shell) + ": " + setup.name);
        shell_case set_up = *sh;
        set_up.enable = setup.before + set_up.enable;
        set_up.script.insert(set_up.script.find("pcd\n") + 4, setup.after);
        const pcd_case c = {
            "",           {name}, {down, "\n"}, {"@", "@/a b*??"}, chosen("@/a b*?\\0011"),
            setup.errors, 0,      "@/" + name};
        temp_tree tree;
        tree.dirs({name});
        run_pcd_case(set_up, c, tree.root());
    }
}

}  // namespace

namespace {

// ---- Ctrl-O, the key bindings of pcd ------------------------------------

// An interactive shell with pcd and its key binding enabled as the manual
// says, in emacs or vi insert mode. Its prompt, "P<n>:<directory>> ",
// counts the hooks run before a prompt (fish draws its prompt anew).
struct binding_shell {
    const char* name;
    std::vector<std::string> command;  // '@' stands for the start-up file
    const char* startup_file;          // under HOME
    std::string startup;               // '@' stands for the installed tree
    std::string vi_mode;               // added to the start-up for vi insert mode
    std::string history;               // a command line that lists the history
};

const binding_shell binding_shells[] = {
    {"bash",
     {"/bin/bash", "--noprofile", "--rcfile", "@", "-i"},
     ".bashrc",
     "HISTFILE=$HOME/history\n"
     "hooks=0\n"
     "PROMPT_COMMAND='hooks=$((hooks + 1))'\n"
     "PS1='P$hooks:\\W> '\n"
     ". @/share/pathpick/pcd.sh\n"
     ". @/share/pathpick/pcd-bindings.bash\n",
     "set -o vi\n",
     "history"},
    {"zsh",
     {"/usr/bin/zsh", "-d", "-i"},
     ".zshrc",
     ". @/share/pathpick/pcd.sh\n"
     ". @/share/pathpick/pcd-bindings.zsh\n"
     "HISTFILE=$HOME/history SAVEHIST=100 HISTSIZE=100\n"
     "hooks=0\n"
     "precmd() { hooks=$((hooks + 1)); }\n"
     "setopt PROMPT_SUBST\n"
     "PS1='P$hooks:%1~> '\n",
     "bindkey -v\n",
     "fc -l 1"},
    {"fish",
     {"/usr/bin/fish", "-i"},
     ".config/fish/config.fish",
     "set -p fish_function_path @/share/fish/vendor_functions.d\n"
     "set -g fish_greeting\n"
     "set -g hooks 0\n"
     "function fish_prompt; set -g hooks (math $hooks + 1); printf 'P%s:%s> ' $hooks (path "
     "basename $PWD); end\n"
     "function fish_mode_prompt; end\n"
     "function fish_title; end\n"
     "function fish_user_key_bindings; pcd_key_bindings; end\n",
     "fish_vi_key_bindings\n",
     "history | cat"},
};

// The interactive shells that have pcd but no key binding for it, started
// as binding_shells are.
const binding_shell other_shells[] = {
    {"dash",
     {"/usr/bin/dash", "-i"},
     ".shrc",
     ". @/share/pathpick/pcd.sh\nPS1='P: '\n",
     "set -o vi\n",
     ""},
    {"mksh",
     {"/usr/bin/mksh", "-i"},
     ".shrc",
     ". @/share/pathpick/pcd.sh\nPS1='P: '\n",
     "set -o vi\n",
     ""},
};

// Whether output moves the cursor up or to a fixed place: what would draw
// over the lines before it.
bool moves_up(const std::string& output) {
    for (std::size_t at = output.find('\x1b'); at != std::string::npos;
         at = output.find('\x1b', at + 1)) {
        if (output.compare(at, 2, "\x1bM") == 0) {
            return true;
        }
        if (output.compare(at, 2, "\x1b[") != 0) {
            continue;
        }
        std::size_t end = at + 2;
        while (end < output.size() && ((output[end] >= '0' && output[end] <= '9') ||
                                       output[end] == ';' || output[end] == '?')) {
            ++end;
        }
        if (end < output.size() &&
            std::string_view("AFHf").find(output[end]) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

struct binding_case {
    const char* name;
    std::string ending;      // the key that ends the picker
    bool moves;              // into the first subdirectory
    std::string last_words;  // the picker's last output, before its newline
};

const binding_case binding_cases[] = {
    {"a pick", "\n", true, "Selected directory: @/sub1"},
    {"q", "q", false, "Navigation cancelled."},
    {"Ctrl-C", "\x03", false, "\x1b[?25h"},
};

// Where text was written at the end of a line (as a command writes it, and
// no line editor echoes a key), at or after from; npos if the program ended
// first.
std::size_t output_line(pty_session& s, const std::string& text, std::size_t from) {
    for (;;) {
        const std::size_t at = s.wait_for_text(text, from);
        if (at == std::string::npos) {
            return at;
        }
        s.wait_for_output(at + text.size() + 1);
        const char next = s.output()[at + text.size()];
        if (next == '\r' || next == '\n') {
            return at;
        }
        from = at + 1;
    }
}

// Ctrl-O with "echo hal" typed and the cursor before the l: after the
// picker the prompt is drawn again below its last line (nothing draws over
// it), after the prompt hooks ran, for the directory of now; the line comes
// back with the cursor where it was (an X typed goes before the l), and the
// history holds no trace of the binding.
// The interactive shell sh started in tree with its start-up file in home,
// in vi insert mode or not, with `more` at the end of the start-up file.
std::unique_ptr<pty_session> start_interactive(const binding_shell& sh, bool vi,
                                               const temp_tree& tree, const temp_tree& home,
                                               const std::string& more = "") {
    const std::string startup = home.path(sh.startup_file);
    fs::create_directories(fs::path(startup).parent_path());
    std::ofstream(startup) << rooted(sh.startup, installed) << more << (vi ? sh.vi_mode : "");
    pty_options options = in_directory(tree.root());
    options.args.assign(sh.command.begin() + 1, sh.command.end());
    std::replace(options.args.begin(), options.args.end(), std::string("@"), startup);
    options.key_reader = "pathpick";
    options.errors_to_terminal = true;
    options.extra_env = {"PATH=" + installed + "/bin:/usr/bin:/bin",
                         "LANG=C.UTF-8",
                         "HOME=" + home.root(),
                         "ZDOTDIR=" + home.root(),
                         "TERM=xterm",
                         "XDG_CONFIG_HOME=" + home.path(".config"),
                         "ENV=" + home.path(".shrc")};
    return std::make_unique<pty_session>(sh.command[0], options);
}

// Keys go to the shell only while it waits for them, and to the picker only
// while it does.
void type_to_shell(pty_session& s, const binding_shell& sh, const std::string& keys) {
    s.set_key_reader(sh.name);
    // dash has no line editor of its own: it reads whole lines.
    ASSERT_TRUE(s.wait_for_key(std::string(sh.name) != "dash"));
    s.type(keys);
}

void run_binding_case(const binding_shell& sh, bool vi, const binding_case& c) {
    temp_tree tree;
    tree.dirs({"sub1", "sub2"});
    const temp_tree home;
    const std::unique_ptr<pty_session> session = start_interactive(sh, vi, tree, home);
    pty_session& s = *session;
    const std::string start = fs::path(tree.root()).filename().string();
    const auto to_shell = [&](const std::string& keys) { type_to_shell(s, sh, keys); };
    try {
        s.wait_for_text("P1:" + start + "> ");
        ASSERT_NO_FATAL_FAILURE(to_shell("echo hal" + left + "\x0f"));
        s.set_key_reader("pathpick");
        ASSERT_TRUE(s.press(down));
        ASSERT_TRUE(s.wait_for_key());
        s.type(c.ending);
        const std::size_t last = s.wait_for_text(rooted(c.last_words, tree.root()));
        ASSERT_NE(last, std::string::npos) << visible(s.output());
        const std::string prompt = "P2:" + (c.moves ? std::string("sub1") : start) + "> ";
        const std::size_t again = s.wait_for_text(prompt, last);
        s.wait_for_text("echo hal", again);
        ASSERT_NO_FATAL_FAILURE(to_shell("X\r"));
        const std::size_t ran = output_line(s, "haXl", again);
        ASSERT_NO_FATAL_FAILURE(to_shell(sh.history + "\r"));
        const std::size_t listed = s.wait_for_text("P4:", ran);
        ASSERT_NO_FATAL_FAILURE(to_shell("exit\r"));
        s.finish();
        const std::string& out = s.output();
        EXPECT_FALSE(moves_up(out.substr(last, again - last)))
            << "drawn over the picker's last line: " << visible(out.substr(last));
        EXPECT_EQ(out.substr(ran, listed - ran).find("__pcd"), std::string::npos)
            << "the binding is in the history: " << visible(out.substr(ran, listed - ran));
    } catch (const std::runtime_error& e) {
        FAIL() << e.what() << "; the terminal shows: " << visible(s.output())
               << "; errors: " << visible(s.errors());
    }
}

TEST(PathpickShell, CtrlOKeepsTheCommandLine) {
    ASSERT_EQ(access((installed + "/bin/pathpick").c_str(), X_OK), 0)
        << "no installed tree at " << installed;
    for (const binding_shell& sh : binding_shells) {
        if (access(sh.command[0].c_str(), X_OK) != 0) {
            std::printf("%s not installed (Debian: %s): Ctrl-O not tried with it\n", sh.name,
                        sh.name);
            continue;
        }
        for (const bool vi : {false, true}) {
            for (const binding_case& c : binding_cases) {
                SCOPED_TRACE(std::string(sh.name) + (vi ? ", vi insert mode: " : ": ") + c.name);
                run_binding_case(sh, vi, c);
            }
        }
    }
}

// Whether the shell of sh is installed; says so when it is not.
bool installed_binding_shell(const binding_shell& sh) {
    if (access(sh.command[0].c_str(), X_OK) == 0) {
        return true;
    }
    std::printf("%s not installed (Debian: %s): not tried with it\n", sh.name, sh.name);
    return false;
}

const binding_shell& interactive_shell(const std::string& name) {
    const auto named = [&name](const binding_shell& sh) { return sh.name == name; };
    const auto* sh = std::find_if(std::begin(binding_shells), std::end(binding_shells), named);
    if (sh != std::end(binding_shells)) {
        return *sh;
    }
    sh = std::find_if(std::begin(other_shells), std::end(other_shells), named);
    if (sh == std::end(other_shells)) {
        throw std::runtime_error("no interactive shell " + name);
    }
    return *sh;
}

std::string last_status(const binding_shell& sh) {
    return std::string(sh.name) == "fish" ? "$status" : "$?";
}

// pcd's status in an interactive shell, as its user meets it: 1 after q;
// after Ctrl-C in the picker, the shell's own status for an interrupt.
TEST(PathpickShell, PcdStatusWhenNothingIsPicked) {
    struct status_case {
        const char* shell;
        const char* ending;
        int status;
    };
    const status_case cases[] = {
        {"bash", "q", 1},      {"zsh", "q", 1},       {"dash", "q", 1},   {"mksh", "q", 1},
        {"fish", "q", 1},      {"bash", "\x03", 130}, {"zsh", "\x03", 2}, {"dash", "\x03", 130},
        {"mksh", "\x03", 130}, {"fish", "\x03", 130},
    };
    for (const status_case& c : cases) {
        const binding_shell& sh = interactive_shell(c.shell);
        if (!installed_binding_shell(sh)) {
            continue;
        }
        SCOPED_TRACE(std::string(c.shell) + ": " + visible(c.ending));
        temp_tree tree;
        tree.dirs({"sub1"});
        const temp_tree home;
        const std::unique_ptr<pty_session> session = start_interactive(sh, false, tree, home);
        pty_session& s = *session;
        try {
            ASSERT_NO_FATAL_FAILURE(type_to_shell(s, sh, "pcd\r"));
            s.set_key_reader("pathpick");
            ASSERT_TRUE(s.press(down));
            ASSERT_TRUE(s.wait_for_key());
            const std::size_t picker = s.output().size();
            s.type(c.ending);
            ASSERT_NO_FATAL_FAILURE(type_to_shell(s, sh, "echo status " + last_status(sh) + "\r"));
            const std::string expected = "status " + std::to_string(c.status);
            EXPECT_NE(output_line(s, expected, picker), std::string::npos);
            ASSERT_NO_FATAL_FAILURE(type_to_shell(s, sh, "exit\r"));
            s.finish();
        } catch (const std::runtime_error& e) {
            FAIL() << e.what() << "; the terminal shows: " << visible(s.output());
        }
    }
}

// Ctrl-O after a command that failed with 7: whatever the picker did, the
// last status is 7 again, so a prompt that shows it does not change.
TEST(PathpickShell, CtrlOKeepsTheLastStatus) {
    for (const char* name : {"bash", "zsh", "fish"}) {
        const binding_shell& sh = interactive_shell(name);
        if (!installed_binding_shell(sh)) {
            continue;
        }
        for (const std::string ending : {"q", "\n"}) {
            SCOPED_TRACE(std::string(name) + (ending == "q" ? ": q" : ": a pick"));
            temp_tree tree;
            tree.dirs({"sub1"});
            const temp_tree home;
            const std::unique_ptr<pty_session> session = start_interactive(sh, false, tree, home);
            pty_session& s = *session;
            try {
                ASSERT_NO_FATAL_FAILURE(type_to_shell(s, sh, "sh -c 'exit 7'\r"));
                const std::size_t second = s.wait_for_text("P2:");
                ASSERT_NO_FATAL_FAILURE(type_to_shell(s, sh, "\x0f"));
                s.set_key_reader("pathpick");
                ASSERT_TRUE(s.press(down));
                ASSERT_TRUE(s.wait_for_key());
                s.type(ending);
                const std::size_t third = s.wait_for_text("P3:", second);
                ASSERT_NO_FATAL_FAILURE(
                    type_to_shell(s, sh, "echo status " + last_status(sh) + "\r"));
                EXPECT_NE(output_line(s, "status 7", third), std::string::npos);
                ASSERT_NO_FATAL_FAILURE(type_to_shell(s, sh, "exit\r"));
                s.finish();
            } catch (const std::runtime_error& e) {
                FAIL() << e.what() << "; the terminal shows: " << visible(s.output());
            }
        }
    }
}

// Ctrl-O at a continuation prompt, inside a for loop being typed: only the
// bell rings. The loop runs as typed, the picker never, and the history
// holds the loop without the binding. bash also with HISTTIMEFORMAT set.
TEST(PathpickShell, CtrlOAtAContinuationPromptOnlyRingsTheBell) {
    struct continuation_case {
        const char* shell;
        std::string more;  // at the end of the start-up file
    };
    const continuation_case cases[] = {
        {"bash", ""},
        {"bash", "HISTTIMEFORMAT='%F %T '\n"},
        {"zsh", ""},
    };
    for (const continuation_case& c : cases) {
        const binding_shell& sh = interactive_shell(c.shell);
        if (!installed_binding_shell(sh)) {
            continue;
        }
        SCOPED_TRACE(std::string(c.shell) + " " + c.more);
        temp_tree tree;
        tree.dirs({"sub1"});
        const temp_tree home;
        const std::unique_ptr<pty_session> session =
            start_interactive(sh, false, tree, home, c.more);
        pty_session& s = *session;
        try {
            ASSERT_NO_FATAL_FAILURE(type_to_shell(s, sh, "for i in 1 2; do\r"));
            const std::size_t before = s.output().size();
            ASSERT_NO_FATAL_FAILURE(type_to_shell(s, sh, "\x0f"));
            const std::size_t bell = s.wait_for_text("\a", before);
            ASSERT_NO_FATAL_FAILURE(type_to_shell(s, sh, "echo pass $i; done\r"));
            const std::size_t ran = output_line(s, "pass 2", bell);
            EXPECT_LT(output_line(s, "pass 1", bell), ran);
            ASSERT_NO_FATAL_FAILURE(type_to_shell(s, sh, sh.history + "\r"));
            const std::size_t listed = s.wait_for_text("P3:", ran);
            ASSERT_NO_FATAL_FAILURE(type_to_shell(s, sh, "exit\r"));
            s.finish();
            const std::string& out = s.output();
            EXPECT_EQ(out.find("Navigate with arrow keys"), std::string::npos)
                << "the picker ran: " << visible(out);
            const std::string history = out.substr(ran, listed - ran);
            EXPECT_EQ(history.find("__pcd"), std::string::npos)
                << "the binding is in the history: " << visible(history);
            EXPECT_NE(history.find("echo pass $i"), std::string::npos) << visible(history);
        } catch (const std::runtime_error& e) {
            FAIL() << e.what() << "; the terminal shows: " << visible(s.output());
        }
    }
}

// The lines pathpick(1) gives to put pcd on Alt-J and give Ctrl-O back what
// it did, run as the page says, in each keymap: Alt-J runs the picker, and
// Ctrl-O has its old binding.
TEST(PathpickShell, ManualLinesPutPcdOnAnotherKey) {
    struct rebinding_case {
        const char* shell;
        std::string check_emacs;  // a command line that shows Ctrl-O's binding
        std::string check_vi;
        std::string shown;  // what it shows
        std::string shown_vi;
    };
    const rebinding_case cases[] = {
        {"bash", "bind -m emacs -q operate-and-get-next", "bind -m vi-insert -p | grep -F C-o",
         "operate-and-get-next can be invoked via \"\\C-o\".", "\"\\C-o\": self-insert"},
        {"zsh", "bindkey -M emacs ^O", "bindkey -M viins ^O", "\"^O\" accept-line-and-down-history",
         "\"^O\" self-insert"},
        {"fish", "bind \\co 2>/dev/null; or bind -M insert \\co 2>/dev/null; or echo un''bound",
         "bind \\co 2>/dev/null; or bind -M insert \\co 2>/dev/null; or echo un''bound", "unbound",
         "unbound"},
    };
    for (const rebinding_case& c : cases) {
        const binding_shell& sh = interactive_shell(c.shell);
        if (!installed_binding_shell(sh)) {
            continue;
        }
        const std::string lines = manual_block(
            PATHPICK_MANUAL, std::string("# ") + c.shell + ", in ~/" + sh.startup_file);
        ASSERT_NE(lines, "") << "no lines for " << c.shell << " in " PATHPICK_MANUAL;
        for (const bool vi : {false, true}) {
            SCOPED_TRACE(std::string(c.shell) + (vi ? ", vi insert mode" : ""));
            temp_tree tree;
            tree.dirs({"sub1"});
            const temp_tree home;
            const std::unique_ptr<pty_session> session =
                start_interactive(sh, vi, tree, home, lines);
            pty_session& s = *session;
            try {
                ASSERT_NO_FATAL_FAILURE(type_to_shell(s, sh, "\x1bj"));
                s.set_key_reader("pathpick");
                ASSERT_TRUE(s.press(down));
                ASSERT_TRUE(s.wait_for_key());
                s.type("q");
                const std::size_t after = s.wait_for_text("P2:");
                ASSERT_NO_FATAL_FAILURE(
                    type_to_shell(s, sh, (vi ? c.check_vi : c.check_emacs) + "\r"));
                EXPECT_NE(output_line(s, vi ? c.shown_vi : c.shown, after), std::string::npos);
                ASSERT_NO_FATAL_FAILURE(type_to_shell(s, sh, "exit\r"));
                s.finish();
            } catch (const std::runtime_error& e) {
                FAIL() << e.what() << "; the terminal shows: " << visible(s.output());
            }
        }
    }
}

// In zsh, a line pushed while the binding's command runs (print -z in a
// chpwd hook, as push-line does) survives the hook that brings the typed
// line back: the typed line comes back first, the pushed one at the prompt
// after.
TEST(PathpickShell, CtrlOKeepsALinePushedMeanwhile) {
    const binding_shell& sh = interactive_shell("zsh");
    if (!installed_binding_shell(sh)) {
        return;
    }
    temp_tree tree;
    tree.dirs({"sub1"});
    const temp_tree home;
    const std::unique_ptr<pty_session> session =
        start_interactive(sh, false, tree, home, "chpwd() { print -z pushed }\n");
    pty_session& s = *session;
    try {
        ASSERT_NO_FATAL_FAILURE(type_to_shell(s, sh, "echo hal\x0f"));
        s.set_key_reader("pathpick");
        ASSERT_TRUE(s.press(down));
        ASSERT_TRUE(s.wait_for_key());
        s.type("\n");
        const std::size_t again = s.wait_for_text("P2:sub1> ");
        s.wait_for_text("echo hal", again);
        ASSERT_NO_FATAL_FAILURE(type_to_shell(s, sh, "\r"));
        const std::size_t third = s.wait_for_text("P3:sub1> ", again);
        EXPECT_NE(s.wait_for_text("pushed", third), std::string::npos);
        ASSERT_NO_FATAL_FAILURE(type_to_shell(s, sh,
                                              "\x15"
                                              "exit\r"));
        s.finish();
    } catch (const std::runtime_error& e) {
        FAIL() << e.what() << "; the terminal shows: " << visible(s.output());
    }
}

}  // namespace
