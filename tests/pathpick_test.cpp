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
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pathpick_support.h"
#include "process.h"
#include "pty_session.h"

namespace {

namespace fs = std::filesystem;

const std::string program = PATHPICK_PATH;

// R/Alpha/{inner,other}, R/beta (empty), R/gamma/deep, a file, and symbolic
// links to a directory and to the file.
void make_walk_tree(const temp_tree& tree) {
    tree.dirs({"Alpha/inner", "Alpha/other", "beta", "gamma/deep"})
        .file("file.txt")
        .link("Alpha", "link_to_alpha")
        .link("file.txt", "link_to_file");
}

// The environment that preloads the test library with one fault switched
// on. The dynamic linker splits LD_PRELOAD at spaces and colons, so it names
// the library alone and finds it in LD_LIBRARY_PATH, which only colons
// split: the build may lie under a path with spaces. AddressSanitizer is
// told not to insist on being loaded first.
std::vector<std::string> with_libc_faults(const std::string& fault) {
    const fs::path library = LIBC_FAULTS_PATH;
    const char* search = std::getenv("LD_LIBRARY_PATH");
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {"LD_PRELOAD=" + library.filename().string(),
            "LD_LIBRARY_PATH=" + library.parent_path().string() +
                (search != nullptr && *search != '\0' ? std::string(":") + search : ""),
            fault, std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};
}

// Turns off core dumps for the crashes a test brings about; false if it
// could not.
bool core_dumps_off() {
    rlimit core{};
    if (getrlimit(RLIMIT_CORE, &core) != 0) {
        return false;
    }
    core.rlim_cur = 0;
    return setrlimit(RLIMIT_CORE, &core) == 0;
}

// The order a listing gives: letter case folded as strcasecmp folds it in
// the POSIX locale, and between names that differ in letter case only,
// their bytes.
std::vector<std::string> listing_order(std::vector<std::string> names) {
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const int folded = strcasecmp(a.c_str(), b.c_str());
        return folded != 0 ? folded < 0 : a < b;
    });
    return names;
}

// ---- The walk ------------------------------------------------------------------

struct walk_case {
    const char* name;
    std::string start;  // relative to the tree
    std::string keys;
    std::vector<std::string> lines;     // each status line, '@' for the tree
    std::optional<std::string> result;  // '@' for the tree; none: cancelled
    bool carriage_return_as_newline = true;
};

const walk_case walk_cases[] = {
    {.name = "q quits at once", .start = "", .keys = "q", .lines = {"@"}, .result = std::nullopt},
    {.name = "Q quits at once", .start = "", .keys = "Q", .lines = {"@"}, .result = std::nullopt},
    {.name = "Enter at once confirms the start",
     .start = "",
     .keys = "\n",
     .lines = {"@"},
     .result = "@"},
    {.name = "Enter as a carriage return",
     .start = "",
     .keys = "\r",
     .lines = {"@"},
     .result = "@",
     .carriage_return_as_newline = false},
    {.name = "first Down loads and shows the first; Down cycles and wraps",
     .start = "",
     .keys = down + down + down + down + down + "q",
     .lines = {"@", "@/Alpha", "@/beta", "@/gamma", "@/Alpha", "@/beta"},
     .result = std::nullopt},
    {.name = "first Up loads and shows the first; Up cycles back and wraps",
     .start = "",
     .keys = up + up + up + "q",
     .lines = {"@", "@/Alpha", "@/gamma", "@/beta"},
     .result = std::nullopt},
    {.name = "arrow keys in the O form",
     .start = "",
     .keys = "\x1bOB\x1bOB\x1bOAq",
     .lines = {"@", "@/Alpha", "@/beta", "@/Alpha"},
     .result = std::nullopt},
    {.name = "Right enters and shows the first subdirectory",
     .start = "",
     .keys = down + right + down + "q",
     .lines = {"@", "@/Alpha", "@/Alpha/inner", "@/Alpha/other"},
     .result = std::nullopt},
    {.name = "Right without a list does nothing",
     .start = "",
     .keys = right + "q",
     .lines = {"@", "@"},
     .result = std::nullopt},
    {.name = "Left goes to the parent and holds no list",
     .start = "Alpha",
     .keys = left + down + "q",
     .lines = {"@/Alpha", "@", "@/Alpha"},
     .result = std::nullopt},
    {.name = "Enter with a name shown chooses that subdirectory",
     .start = "",
     .keys = down + down + "\n",
     .lines = {"@", "@/Alpha", "@/beta"},
     .result = "@/beta"},
    {.name = "Enter after Right chooses the shown subdirectory",
     .start = "",
     .keys = down + right + "\n",
     .lines = {"@", "@/Alpha", "@/Alpha/inner"},
     .result = "@/Alpha/inner"},
    {.name = "Enter after Left chooses the bare parent",
     .start = "Alpha",
     .keys = left + "\n",
     .lines = {"@/Alpha", "@"},
     .result = "@"},
    {.name = "escape sequences with other third bytes do nothing",
     .start = "",
     .keys = "\x1b[Z\x1b[1\x1b[5~q",
     .lines = {"@", "@", "@", "@", "@"},
     .result = std::nullopt},
    {.name = "escape, any byte, then the letter decides",
     .start = "",
     .keys = "\x1bxB\x1b\x1b"
             "B\x1b[Bq",
     .lines = {"@", "@/Alpha", "@/beta", "@/gamma"},
     .result = std::nullopt},
    {.name = "an escape and a byte take the next byte as the key's last: no Enter, no Quit",
     .start = "",
     .keys = "\x1b\nq\x1b[\nq",
     .lines = {"@", "@", "@"},
     .result = std::nullopt},
    {.name = "stray letters and control bytes do nothing",
     .start = "",
     .keys = "aAbBcCdD\x04\x7f\x08\t x1q",
     .lines = {"@", "@", "@", "@", "@", "@", "@", "@", "@", "@", "@", "@", "@", "@", "@", "@"},
     .result = std::nullopt},
    {.name = "an empty directory: Up, Down and Right do nothing, Left works",
     .start = "beta",
     .keys = down + up + right + left + "\n",
     .lines = {"@/beta", "@/beta", "@/beta", "@/beta", "@"},
     .result = "@"},
    {.name = "a start through a symbolic link shows the resolved path",
     .start = "link_to_alpha",
     .keys = "\n",
     .lines = {"@/Alpha"},
     .result = "@/Alpha"},
};

TEST(PathpickWalk, Walk) {
    temp_tree tree;
    make_walk_tree(tree);
    for (const walk_case& c : walk_cases) {
        SCOPED_TRACE(c.name);
        pty_options options = in_directory(tree.path(c.start));
        options.carriage_return_as_newline = c.carriage_return_as_newline;
        const std::string ending = c.result ? chosen(rooted(*c.result, tree.root())) : cancelled;
        expect_run(run_in_pty(program, c.keys, options),
                   session(rooted(c.lines, tree.root()), ending));
    }
}

// The first subdirectory of "/" in the listing's order.
std::string first_subdirectory_of_root() {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator("/")) {
        if (entry.is_directory() && !entry.is_symlink()) {
            names.push_back(entry.path().filename().string());
        }
    }
    return listing_order(names).front();
}

TEST(PathpickWalk, RootDirectory) {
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

// ---- Keys ----------------------------------------------------------------------

TEST(PathpickKeys, LoneEscapeWaitsForTwoMoreBytes) {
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
TEST(PathpickKeys, EscapeSequences) {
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
TEST(PathpickKeys, TypeAheadIsLeftForTheNextProgram) {
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    const std::string script = sh_word(program) + "; read line; printf 'next read %s\\n' \"$line\"";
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
TEST(PathpickKeys, NoByteYetIsNotTheEndOfInput) {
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

// A terminal left with stty min 3: each key is read the moment it is typed,
// and the terminal's MIN is back afterwards.
TEST(PathpickKeys, KeysAreReadAtOnceWhateverTheTerminalsMinimum) {
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    pty_options options = in_directory(r);
    options.minimum_count = 3;
    expect_run(run_in_pty(program, down + "q", options), session({r, r + "/Alpha"}, cancelled));
}

TEST(PathpickKeys, KeysFromAPipeAndEndOfInput) {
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

// Standard input that polls as readable but cannot be read (a directory:
// EISDIR) is the end of input, at the first read.
TEST(PathpickKeys, UnreadableInputIsTheEndOfInput) {
    temp_tree tree;
    make_walk_tree(tree);
    run_options options;
    options.working_directory = tree.root();
    options.args = {"-c", "exec \"$0\" < /", program};
    const run_result r = run_program("/bin/sh", options);
    EXPECT_EQ(visible(r.out), visible(session({tree.root()}, cancelled)));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
}

// Calls that succeed but for what a system may do to them: whatever errno
// holds after a call that succeeded or read the end (EINTR, left by an
// earlier call), after a write interrupted before it wrote anything, and
// with writes that take a byte at a time, the picker reads and writes on
// as ever (an interrupted write is made again, a short one goes on from
// where it stopped, and the end of input is the end); a wait for a key
// that fails is the end of input. The keys (Down) come from a file, whose
// end is a read of nothing.
TEST(PathpickKeys, CallsThatAreInterruptedShortOrFail) {
    temp_tree tree;
    make_walk_tree(tree);
    const std::string keys = tree.path("keys");
    std::ofstream(keys) << down;
    const struct {
        const char* name;
        std::vector<std::string> faults;
        std::vector<std::string> lines;
    } cases[] = {
        {"stale errno, an interrupted write",
         {"PATHPICK_TEST_STALE_ERRNO=1"},
         {tree.root(), tree.path("Alpha")}},
        {"stale errno, an interrupted write, a byte a write",
         {"PATHPICK_TEST_STALE_ERRNO=1", "PATHPICK_TEST_SHORT_WRITES=1"},
         {tree.root(), tree.path("Alpha")}},
        {"the wait for a key fails", {"PATHPICK_TEST_KEY_WAIT_FAILS=1"}, {tree.root()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_options options;
        options.working_directory = tree.root();
        options.args = {"-c", "exec \"$0\" < keys", program};
        options.extra_env = with_libc_faults(c.faults.front());
        options.extra_env.insert(options.extra_env.end(), c.faults.begin() + 1, c.faults.end());
        const run_result r = run_program("/bin/sh", options);
        EXPECT_EQ(visible(r.out), visible(session(c.lines, cancelled)));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 0);
    }
}

// Random key streams in a generated tree: always status 0, nothing on
// standard error, and an output that ends with the cancel line or with a
// result naming an existing directory.
TEST(PathpickKeys, RandomKeyStreams) {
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

// ---- Listing -------------------------------------------------------------------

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
    lines = {tree.root()};
    std::transform(names.begin(), names.end(), std::back_inserter(lines),
                   [&tree](const std::string& name) { return tree.path(name); });
    lines.push_back(tree.root() + "/" + names.front());
    return repeat(down, names.size() + 1) + "q";
}

// Subdirectories in case-insensitive order; files and symbolic links left out.
TEST(PathpickListing, ListingOrderAndFilter) {
    temp_tree tree;
    make_order_tree(tree);
    std::vector<std::string> lines;
    const std::string keys = walk_all(tree, sorted_names, lines);
    expect_run(run_in_pty(program, keys, in_directory(tree.root())), session(lines, cancelled));
}

// Where the file system reports no entry types, entries are looked up
// themselves, still without following links.
TEST(PathpickListing, EntriesWithoutATypeAreLookedUp) {
    temp_tree tree;
    make_order_tree(tree);
    std::vector<std::string> lines;
    const std::string keys = walk_all(tree, sorted_names, lines);
    pty_options options = in_directory(tree.root());
    options.extra_env = with_libc_faults("PATHPICK_TEST_UNKNOWN_TYPES=1");
    expect_run(run_in_pty(program, keys, options), session(lines, cancelled));
}

// Twenty-five subdirectories, walked to the last and round to the first.
TEST(PathpickListing, TwentyFiveSubdirectories) {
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

// Names drawn at random from prefixes and tails that the sort must tell
// apart: prefixes whose first 8, 15 or 16 bytes agree but for letter case,
// prefixes that end at the 8-, 16- and 32-byte edges of its steps, in one
// case and in two, and long ones up to the file system's limit; tails that
// differ in letter case only, and bytes above 0x7F (of characters the line
// shows as they are), underscores and tildes, which letter case must not
// move.
std::vector<std::string> drawn_names() {
    // A fixed seed, so that a failure can be replayed.
    std::mt19937 random(1612);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
    const std::vector<std::string> prefixes = {"",
                                               "Eight-b8",
                                               "eight-B8",
                                               "Fifteen-bytes-1",
                                               "fifteen-BYTES-1",
                                               "Common-Prefix-16",
                                               "common-prefix-16",
                                               std::string(32, 'w'),
                                               std::string(32, 'W'),
                                               std::string(40, 'x'),
                                               "COMMON-PREFIX-16-and-more",
                                               std::string(240, 'L'),
                                               std::string(240, 'l'),
                                               "_under",
                                               "\u00e9t\u00e9",
                                               "\u00ff\u4e00high"};
    const std::vector<std::string> tails = {"",       "a",  "A",  "b",  "B",      "_",
                                            "~",      "0",  "9",  "z",  "Z",      ".",
                                            "\u00e9", "aB", "Ab", "ZZ", "\u00ff", "\U0001F600"};
    std::vector<std::string> names = {std::string(250, 'L') + "aaaaa",
                                      std::string(250, 'l') + "aaaA"};
    while (names.size() < 300) {
        std::string name = prefixes[random() % prefixes.size()];
        for (std::size_t n = random() % 6; n > 0 || name.empty(); n = n > 0 ? n - 1 : 0) {
            name += tails[random() % tails.size()];
        }
        if (name != "." && name != ".." && name.size() <= 255 &&
            std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(name);
        }
    }
    return names;
}

// A dozen of drawn_names, few enough for a sort by its comparison alone.
std::vector<std::string> few_drawn_names() {
    const std::vector<std::string> names = drawn_names();
    return {names.begin() + 40, names.begin() + 52};
}

// count names made by a pattern: its %d is a number counting up from
// `first`, and a second %d one counting down to it.
std::vector<std::string> numbered(const char* pattern, int count, int first = 0) {
    std::vector<std::string> names;
    for (int i = first; i < first + count; ++i) {
        char name[256];
        std::snprintf(name, sizeof name, pattern, i, 2 * first + count - 1 - i);
        names.emplace_back(name);
    }
    return names;
}

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> lists) {
    std::vector<std::string> all;
    for (const std::vector<std::string>& list : lists) {
        all.insert(all.end(), list.begin(), list.end());
    }
    return all;
}

// Every way of writing `name` in upper and lower case.
std::vector<std::string> case_variants(const std::string& name) {
    std::vector<std::string> names;
    for (unsigned mask = 0; mask < 1U << name.size(); ++mask) {
        std::string variant = name;
        for (std::size_t i = 0; i < name.size(); ++i) {
            if ((mask >> i & 1) != 0) {
                variant[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
            }
        }
        names.push_back(variant);
    }
    return names;
}

// 40 names that start with `first` and 40 with `second`, each followed by
// a number, the first 40 numbered after the second.
std::vector<std::string> two_prefixes(const std::string& first, const std::string& second) {
    return joined(
        {numbered((first + "-%02d").c_str(), 40, 40), numbered((second + "-%02d").c_str(), 40)});
}

// Listings whose names the sort must put in listing_order, each walked
// with Down from the first to the last and once more (keys from a pipe),
// the names read in the file system's order and in byte order:
struct order_case {
    const char* name;
    std::vector<std::string> names;
};

const order_case order_cases[] = {
    {"drawn at random from hard prefixes and tails", drawn_names()},
    // Few, which a sort by its comparison alone orders.
    {"a few drawn at random", few_drawn_names()},
    {"names that differ in letter case only, a few", {"ab", "Ab", "aB", "AB"}},
    {"names that differ in letter case only, among many",
     joined({{"ab", "Ab", "aB", "AB"}, numbered("other-%02d", 71)})},
    // All of one case, at least 32 bytes long, the first 8 bytes shared and
    // the next 8 not, so that no step of 16 bytes is shared by all; and
    // bytes after them that would order the names the other way round.
    {"names that agree in bytes 0 to 7 only", numbered("aaaaaaaa%02dxxxxxx%02d-xxxxxxxxxxxxx", 80)},
    // Names that differ in their first bytes only, and then end the other
    // way round: no window of 16 bytes is shared, the first one least.
    {"names that differ in bytes 0 to 7 only",
     numbered(("%02d" + std::string(30, 'x') + "%02d").c_str(), 80)},
    // Bytes beside the letters that folding must leave alone: @ and `, [ and
    // {, each pair 32 bytes apart as A and a are, and names that end the
    // other way round.
    {"@ and ` are no letters",
     joined({numbered(("a@" + std::string(30, 'x') + "%02d").c_str(), 40, 40),
             numbered(("a`" + std::string(30, 'x') + "%02d").c_str(), 40)})},
    {"[ and { are no letters",
     joined({numbered(("a[" + std::string(30, 'x') + "%02d").c_str(), 40, 40),
             numbered(("a{" + std::string(30, 'x') + "%02d").c_str(), 40)})},
    // More names than a sort by its comparison alone takes, all the same
    // once letter case is folded, and shorter than a window.
    {"many names that differ in letter case only", case_variants("abcdefg")},
    // Two prefixes of 16 bytes that a comparison which took them for one
    // another would call a prefix all names share, and names that end the
    // other way round: A and Q lie 16 apart, @ and [ just outside A to Z,
    // and the last pair differs in its 16th byte only.
    {"A and Q are two letters", two_prefixes(std::string(16, 'A'), std::string(16, 'Q'))},
    {"@ and ` are no letters, in a shared prefix",
     two_prefixes(std::string(16, '@'), std::string(16, '`'))},
    {"[ and { are no letters, in a shared prefix",
     two_prefixes(std::string(16, '['), std::string(16, '{'))},
    {"prefixes that differ in their 16th byte only",
     two_prefixes("fifteen-bytes-ab", "fifteen-bytes-aC")},
    // Each pair alone agrees in its first 16 bytes, so that only the next
    // 16 decide between its two.
    {"pairs that agree in their first 16 bytes",
     joined({numbered("pair-%02d-sixteen-b-second", 20), numbered("pair-%02d-sixteen-a-first", 20),
             numbered("single-%02d", 40)})},
    // Two runs of more names than a sort by its comparison alone takes,
    // each agreeing in its first 16 bytes: the next 16 order each run, and
    // the bytes 8 further on would order it the other way round.
    {"many names that agree in their first 16 bytes",
     joined({numbered("sixteen-bytes-b-%02d------%02d", 70),
             numbered("sixteen-bytes-a-%02d------%02d", 70)})},
    // Read in byte order, the second name is the one that alone does not
    // share the first 16 bytes of the others once letter case is folded,
    // and its bytes after them would put it first.
    {"one name unlike the rest, second in byte order",
     joined({{"AAAAAAAAAAAAAAAA-zz", "BBBBBBBBBBBBBBBB-00"},
             numbered("aaaaaaaaaaaaaaaa-%02d", 65, 1)})},
    // A prefix that all names share once letter case is folded.
    {"a long prefix in two cases",
     joined({numbered("snapshot-2026-12-26-0000000000000000000000-%03d", 60),
             numbered("SNAPSHOT-2026-12-26-0000000000000000000000-%03d", 60, 60)})},
    // 511 names of 127 bytes and one of 128, their NULs one byte more than a
    // block of the listing's: in whatever order they come, the last fills
    // its block exactly (a fault there shows in the sanitizer build).
    {"names that fill a block of the listing exactly",
     joined({numbered(("block-%03d-" + std::string(117, 'b')).c_str(), 511),
             {"block-zzz-" + std::string(118, 'z')}})},
};

TEST(PathpickListing, ListingOrder) {
    for (const order_case& c : order_cases) {
        temp_tree tree;
        for (const std::string& name : c.names) {
            tree.dirs({name});
        }
        for (const bool in_byte_order : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (in_byte_order ? ", read in byte order" : ""));
            std::vector<std::string> lines;
            run_options options;
            options.working_directory = tree.root();
            options.input = walk_all(tree, listing_order(c.names), lines);
            if (in_byte_order) {
                options.extra_env = with_libc_faults("PATHPICK_TEST_READDIR_SORTED=1");
            }
            const run_result r = run_program(program, options);
            EXPECT_EQ(visible(r.out), visible(session(lines, cancelled)));
            EXPECT_EQ(r.exit_code, 0);
        }
    }
}

// ---- Moves and the directory the picker is in ----------------------------------

// Run as an unprivileged user, so that permissions hold even for root.
TEST(PathpickMoves, UnenterableAndUnreadableDirectories) {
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

// The file system changed by another program while the picker waits,
// between the keys: what it lists, shows, enters and gives is what there is
// now. Each case: the directories made first and where the picker starts
// (relative to the tree), the keys before the change, the change, the keys
// after, then the status lines and the result ('@' for the tree).
struct change_case {
    const char* name;
    std::vector<std::string> dirs;
    std::string start;
    std::string keys_before;
    std::function<void(const temp_tree&)> change;
    std::string keys_after;
    std::vector<std::string> lines;
    std::string result;
    bool unprivileged = false;  // run as nobody when run as root, so that permissions hold
};

const change_case change_cases[] = {
    // chmod 000 by its owner: ".." cannot be looked up in it, but Left still
    // reaches the parent by its path, as the shell's cd .. does.
    {.name = "the directory it is in loses its search right: Left reaches the parent",
     .dirs = {"t/ok"},
     .start = "t/ok",
     .keys_before = "",
     .change =
         [](const temp_tree& t) {
             if (getuid() == 0) {
                 ASSERT_EQ(chown(t.path("t/ok").c_str(), 65534, 65534), 0);
             }
             ASSERT_EQ(chmod(t.path("t/ok").c_str(), 0), 0);
         },
     .keys_after = left + "\n",
     .lines = {"@/t/ok", "@/t"},
     .result = "@/t",
     .unprivileged = true},
    // Down lists the directory the process is in, which holds nothing,
    // never the new one; Enter gives the only path there is.
    {.name = "the directory it is in removed and made again",
     .dirs = {"again/old"},
     .start = "again",
     .keys_before = "",
     .change =
         [](const temp_tree& t) {
             fs::remove_all(t.path("again"));
             t.dirs({"again/new"});
         },
     .keys_after = down + "\n",
     .lines = {"@/again", "@/again"},
     .result = "@/again"},
    {.name = "removed: Up and Down find no list and retry; Enter returns the old path",
     .dirs = {"gone/a", "gone/b"},
     .start = "gone",
     .keys_before = "",
     .change = [](const temp_tree& t) { fs::remove_all(t.path("gone")); },
     .keys_after = down + up + "\n",
     .lines = {"@/gone", "@/gone", "@/gone"},
     .result = "@/gone"},
    {.name = "removed: Left still reaches the parent",
     .dirs = {"gone/a", "gone/b"},
     .start = "gone",
     .keys_before = "",
     .change = [](const temp_tree& t) { fs::remove_all(t.path("gone")); },
     .keys_after = down + left + "\n",
     .lines = {"@/gone", "@/gone", "@"},
     .result = "@"},
    {.name = "removed: a list loaded before can be cycled, Right fails silently",
     .dirs = {"gone/a", "gone/b"},
     .start = "gone",
     .keys_before = down,
     .change = [](const temp_tree& t) { fs::remove_all(t.path("gone")); },
     .keys_after = down + right + "\n",
     .lines = {"@/gone", "@/gone/a", "@/gone/b", "@/gone/b"},
     .result = "@/gone"},
    // Swapped for a symbolic link (to /etc, say) after it was listed: not
    // entered, by Right or by Enter.
    {.name = "the selected name swapped for a link",
     .dirs = {"s1", "elsewhere"},
     .start = "",
     .keys_before = down + down,
     .change =
         [](const temp_tree& t) {
             fs::rename(t.path("s1"), t.path("was_s1"));
             t.link(t.path("elsewhere"), "s1");
         },
     .keys_after = right + "\n",
     .lines = {"@", "@/elsewhere", "@/s1", "@/s1"},
     .result = "@"},
    // Renamed, or swapped for a link to elsewhere: it lists the directory it
    // is really in, and shows and gives its path as it is now.
    {.name = "the directory it is in renamed, then listed",
     .dirs = {"a/sub1", "elsewhere/decoy"},
     .start = "a",
     .keys_before = "",
     .change = [](const temp_tree& t) { fs::rename(t.path("a"), t.path("b")); },
     .keys_after = down + "\n",
     .lines = {"@/a", "@/b/sub1"},
     .result = "@/b/sub1"},
    {.name = "the directory it is in renamed, then confirmed",
     .dirs = {"a/sub1", "elsewhere/decoy"},
     .start = "a",
     .keys_before = "",
     .change = [](const temp_tree& t) { fs::rename(t.path("a"), t.path("b")); },
     .keys_after = "\n",
     .lines = {"@/a"},
     .result = "@/b"},
    {.name = "the directory it is in swapped for a link, then listed and entered",
     .dirs = {"a/sub1", "elsewhere/decoy"},
     .start = "a",
     .keys_before = "",
     .change =
         [](const temp_tree& t) {
             fs::rename(t.path("a"), t.path("b"));
             t.link(t.path("elsewhere"), "a");
         },
     .keys_after = down + right + "\n",
     .lines = {"@/a", "@/b/sub1", "@/b/sub1"},
     .result = "@/b/sub1"},
};

TEST(PathpickMoves, ChangedWhileItWaits) {
    for (const change_case& c : change_cases) {
        SCOPED_TRACE(c.name);
        temp_tree tree;
        for (const std::string& dir : c.dirs) {
            tree.dirs({dir});
        }
        pty_options options = in_directory(tree.path(c.start));
        options.unprivileged = c.unprivileged;
        pty_session s(program, options);
        for (const std::string& key : split_keys(c.keys_before)) {
            ASSERT_TRUE(s.press(key));
        }
        ASSERT_TRUE(s.wait_for_key());
        ASSERT_NO_FATAL_FAILURE(c.change(tree));
        for (const std::string& key : split_keys(c.keys_after)) {
            ASSERT_TRUE(s.press(key));
        }
        s.finish();
        EXPECT_EQ(visible(s.output()), visible(session(rooted(c.lines, tree.root()),
                                                       chosen(rooted(c.result, tree.root())))));
        EXPECT_EQ(s.exit_code(), 0);
    }
}

// Left out of a directory directly under the root, whose parent's path is
// "/", that lost its search right: here /tmp, whose search right the test
// library takes away (no test may take a real one from a directory of the
// root's).
TEST(PathpickMoves, LeftOutOfADirectoryUnderTheRootNoLongerSearchable) {
    pty_options options = in_directory("/tmp");
    options.extra_env = with_libc_faults("PATHPICK_TEST_UNSEARCHABLE=/tmp");
    expect_run(run_in_pty(program, left + "\n", options), session({"/tmp", "/"}, chosen("/")));
}

// A path that would not fit getcwd's 4096-byte buffer is never entered cut
// short, even where the cut path names a directory.
TEST(PathpickMoves, JoinedPathTooLongIsAFailedChange) {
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
TEST(PathpickMoves, GetcwdFailingAfterAMoveUndoesIt) {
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
TEST(PathpickMoves, CurrentDirectoryUnknownAtTheStart) {
    temp_tree tree;
    const std::string expected =
        guide + "Cannot determine the current directory.\nNavigation cancelled.\n";

    tree.dirs({"removed"});
    run_options removed;
    removed.args = {"-c", "cd \"$1\" && rmdir \"$1\" && exec \"$2\"", "sh", tree.path("removed"),
                    program};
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

// ---- Display -------------------------------------------------------------------

// Printable names beyond ASCII go to the status line and the result line
// exactly as they are: no escape for a character the terminal shows.
TEST(PathpickDisplay, PrintableNamesAreWrittenAsTheyAre) {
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

TEST(PathpickDisplay, ControlBytesAreShownAsQuestionMarks) {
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

TEST(PathpickDisplay, LongLinesAreCutToTheTerminalWidth) {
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
TEST(PathpickDisplay, NoReportedWidthIsEightyColumns) {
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

// Checks that `line` shows `full` as a terminal `width` columns wide may:
// only whole, printable characters, in width - 1 columns at most (so that
// it never wraps); the whole text where it fits, else "…" and a tail of it,
// or at one column nothing. (Which tail, to the character, the fixed lines
// of NamesCutAtTheirEdges hold.)
void expect_fitted(const std::string& line, const std::string& full, int width) {
    SCOPED_TRACE("width " + std::to_string(width) + ": " + visible(line));
    const auto shown = terminal_characters(line);
    const auto characters = terminal_characters(full);
    ASSERT_TRUE(shown && characters) << "a control or an invalid byte reached the terminal";
    auto columns = [](const auto& list) {
        return std::accumulate(list.begin(), list.end(), 0, [](int sum, const auto& character) {
            return sum + character.second;
        });
    };
    EXPECT_LE(columns(*shown), std::max(width - 1, 0));
    if (columns(*characters) <= width - 1) {
        EXPECT_EQ(visible(line), visible(full));
    } else if (width == 1) {
        EXPECT_EQ(visible(line), "");
    } else {
        const std::string dots = "\u2026";
        EXPECT_TRUE(line.starts_with(dots) && full.ends_with(line.substr(dots.size())))
            << "no ellipsis and tail of " << visible(full);
    }
}

// Names as a terminal must show them, at every width from 1 to 80, under a
// UTF-8 locale and with no locale at all: wide CJK and emoji, combining
// marks that take no column, joiners and variation selectors, and "?" for
// invalid UTF-8, raw and encoded C1 controls, DEL, and the characters that
// turn text around or show nothing.
TEST(PathpickDisplay, NamesInTerminalColumns) {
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
    std::vector<std::string> listed;
    for (const name_case& n : names) {
        tree.dirs({n.name});
        listed.push_back(n.name);
    }
    const std::vector<std::string> ordered = listing_order(listed);
    std::vector<name_case> sorted(ordered.size());
    std::transform(ordered.begin(), ordered.end(), sorted.begin(),
                   [&names](const std::string& name) {
                       return *std::find_if(std::begin(names), std::end(names),
                                            [&name](const name_case& n) { return n.name == name; });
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

// Where a cut line's tail begins, at its edges: a wide character that
// would straddle the cut is left out, and a mark of no width that would
// begin the tail goes with the character it marks.
TEST(PathpickDisplay, NamesCutAtTheirEdges) {
    struct edge_case {
        const char* name;
        std::string directory;
        unsigned short width;
        std::string line;  // with the name shown
    };
    const edge_case cases[] = {
        {"wide characters, an even room", "\u65e5\u672c\u8a9e\u306e\u30c7\u30a3\u30af\u30c8\u30ea",
         8, "\u2026\u30af\u30c8\u30ea"},
        {"wide characters, one column over",
         "\u65e5\u672c\u8a9e\u306e\u30c7\u30a3\u30af\u30c8\u30ea", 9, "\u2026\u30af\u30c8\u30ea"},
        {"a combining mark at the cut", "e\u0301te\u0301 combining", 12, "\u2026 combining"},
        {"the mark with its letter", "e\u0301te\u0301 combining", 13, "\u2026e\u0301 combining"},
    };
    for (const edge_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_tree tree;
        tree.dirs({c.directory});
        pty_options options = in_directory(tree.root());
        options.columns = c.width;
        options.extra_env = {"LC_ALL=C.UTF-8"};
        const std::vector<std::string> lines =
            drawn_lines(run_in_pty(program, down + "q", options).output);
        ASSERT_EQ(lines.size(), 2U);
        EXPECT_EQ(visible(lines[1]), visible(c.line));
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
TEST(PathpickDisplay, NamesInALatin1Locale) {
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
TEST(PathpickDisplay, ResizeRedrawsAtOnce) {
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

// A resize in the middle of a key's escape sequence draws the line again and
// leaves the key whole: ESC, the resize, then "[B" is Down.
TEST(PathpickDisplay, ResizeInTheMiddleOfAKey) {
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    pty_session s(program, in_directory(r));
    ASSERT_TRUE(s.wait_for_key());
    s.type("\x1b");
    ASSERT_TRUE(s.wait_for_key());
    s.resize(100);
    ASSERT_TRUE(s.press("[B"));
    ASSERT_TRUE(s.press("q"));
    s.finish();
    EXPECT_EQ(visible(s.output()), visible(session({r, r, r + "/Alpha"}, cancelled)));
    EXPECT_EQ(s.exit_code(), 0);
}

// ---- The result line and output ------------------------------------------------

// The result line a terminal gets, for names that must not reach it as they
// are and names that look like escapes: printf's %b gives the exact path
// back in every shell.
TEST(PathpickOutput, ResultLineGivesThePathBackThroughPrintf) {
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
                skip_missing_shell(sh.name);
                continue;
            }
            run_options options;
            options.args.assign(sh.command.begin() + 1, sh.command.end());
            options.args.push_back(line);
            const run_result printed = run_program(sh.command[0], options);
            EXPECT_EQ(visible(printed.out), visible(tree.path(name))) << sh.name;
        }
    }
}

// With only the keys from a terminal and the output to a pipe (pcd's tee
// passes it on to the same terminal), a person still watches: the result
// line escapes what the status line shows as "?".
TEST(PathpickOutput, ResultLineEscapedWhenOnlyTheKeysComeFromATerminal) {
    temp_tree tree;
    tree.dirs({"a\tb"});
    pty_options options = in_directory(tree.root());
    options.output_to_pipe = true;
    const pty_result r = run_in_pty(program, down + "\n", options);
    expect_run(r, session({tree.root(), tree.path("a?b")}, chosen(tree.path("a\\0011b"))));
}

// With the terminal non-blocking and its output stopped (Ctrl-S), a redraw
// waits until the terminal takes it again (Ctrl-Q): nothing is lost, and the
// cancel line, written, is a success.
TEST(PathpickOutput, StoppedNonBlockingOutputWaits) {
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

// A result or cancel line that cannot be written is no success: exit status
// 1, and still nothing on standard error.
TEST(PathpickOutput, WriteErrorsAreNotSuccess) {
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

// Closed standard descriptors: closed input is the end of input, at once,
// also where no /dev/null is to be had (the test library takes it away, as
// a /dev of its own might), so that no descriptor of the program's own
// stands in for standard input; closed output ends the picker at once with
// status 1.
TEST(PathpickOutput, ClosedStandardDescriptors) {
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    struct closed_case {
        const char* name;
        bool output_closed;
        bool without_dev_null;
        std::string out;  // standard output, where it is open
        int status;
    };
    const closed_case cases[] = {
        {"input closed", false, false, session({r}, cancelled), 0},
        {"input closed, no /dev/null", false, true, session({r}, cancelled), 0},
        {"input and output closed", true, false, "", 1},
        {"input and output closed, no /dev/null", true, true, "", 1},
    };
    for (const closed_case& c : cases) {
        SCOPED_TRACE(c.name);
        run_options options;
        options.working_directory = r;
        options.input_closed = true;
        options.output_closed = c.output_closed;
        if (c.without_dev_null) {
            options.extra_env = with_libc_faults("PATHPICK_TEST_NO_DEV_NULL=1");
        }
        const run_result result = run_program(program, options);
        EXPECT_EQ(visible(result.out), visible(c.out));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_code, c.status);
    }
}

// Where no wake-up pipe can be made (no descriptor left, as the test
// library has it), no picker runs: the key guide, then the cancel line,
// status 0.
TEST(PathpickOutput, NoDescriptorLeftForThePicker) {
    temp_tree tree;
    make_walk_tree(tree);
    run_options options;
    options.working_directory = tree.root();
    options.input = down + "\n";
    options.extra_env = with_libc_faults("PATHPICK_TEST_NO_PIPE=1");
    const run_result r = run_program(program, options);
    EXPECT_EQ(visible(r.out), visible(guide + "Navigation cancelled.\n"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
}

// ---- Signals -------------------------------------------------------------------

// Every signal whose default action ends a process, typed as a signal key
// or sent with kill while the picker waits for a key: the terminal
// restored, the cursor shown and the program ended by that signal. The
// crash signals, sent with kill, go through their handler's own restore;
// their core dumps are turned off.
TEST(PathpickSignals, EveryEndingSignalRestoresTheTerminal) {
    ASSERT_TRUE(core_dumps_off());
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    struct ending_case {
        const char* name;
        int sig;
        std::string key;  // the key that sends it, or empty: sent with kill
    };
    const ending_case cases[] = {
        {"the interrupt key", SIGINT, "\x03"},
        {"the quit key", SIGQUIT, "\x1c"},
        {"SIGTERM", SIGTERM, ""},
        {"SIGHUP", SIGHUP, ""},
        {"SIGUSR1", SIGUSR1, ""},
        {"SIGUSR2", SIGUSR2, ""},
        {"SIGALRM", SIGALRM, ""},
        {"SIGPIPE", SIGPIPE, ""},
        {"SIGVTALRM", SIGVTALRM, ""},
        {"SIGPROF", SIGPROF, ""},
        {"SIGXCPU", SIGXCPU, ""},
        {"SIGXFSZ", SIGXFSZ, ""},
        {"SIGIO", SIGIO, ""},
        {"SIGPWR", SIGPWR, ""},
        {"SIGSTKFLT", SIGSTKFLT, ""},
        {"SIGRTMIN", SIGRTMIN, ""},
        {"SIGRTMIN+1", SIGRTMIN + 1, ""},
        {"SIGRTMAX", SIGRTMAX, ""},
        {"SIGSEGV", SIGSEGV, ""},
        {"SIGBUS", SIGBUS, ""},
        {"SIGFPE", SIGFPE, ""},
        {"SIGILL", SIGILL, ""},
        {"SIGABRT", SIGABRT, ""},
        {"SIGTRAP", SIGTRAP, ""},
        {"SIGSYS", SIGSYS, ""},
    };
    for (const ending_case& c : cases) {
        SCOPED_TRACE(c.name);
        pty_session s(program, in_directory(r));
        try {
            ASSERT_TRUE(s.press(down));
            ASSERT_TRUE(s.wait_for_key());
            if (c.key.empty()) {
                s.send_signal(c.sig);
            } else {
                s.type(c.key);
            }
            s.finish();
        } catch (const std::runtime_error& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        EXPECT_EQ(visible(s.output()), visible(session({r, r + "/Alpha"}, show)));
        EXPECT_EQ(s.term_signal(), c.sig);
        EXPECT_EQ(s.errors(), "");
        expect_terminal_restored(s.initial(), s.settings());
    }
}

// A signal that was ignored when the picker started stays ignored, and one
// whose default action is to do nothing (SIGCHLD, SIGURG) does nothing to
// the picker either.
TEST(PathpickSignals, SignalsIgnoredOrHarmlessChangeNothing) {
    struct harmless_case {
        int sig;
        bool ignored_at_start;
    };
    const harmless_case cases[] = {{SIGUSR1, true}, {SIGPIPE, true}, {SIGRTMIN, true},
                                   {SIGILL, true},  {SIGTERM, true}, {SIGCHLD, false},
                                   {SIGURG, false}};
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    for (const harmless_case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.ignored_at_start ? ", ignored" : ""));
        pty_options options = in_directory(r);
        if (c.ignored_at_start) {
            options.ignored_signals = {c.sig};
        }
        pty_session s(program, options);
        ASSERT_TRUE(s.press(down));
        ASSERT_TRUE(s.wait_for_key());
        s.send_signal(c.sig);
        ASSERT_TRUE(s.press("q"));
        s.finish();
        EXPECT_EQ(visible(s.output()), visible(session({r, r + "/Alpha"}, cancelled)));
        EXPECT_EQ(s.exit_code(), 0);
        expect_terminal_restored(s.initial(), s.settings());
    }
}

// A real crash in the middle of a key read, the worst moment: the stack
// overflows there (the test library recurses in the read), and the crash
// handler, on a stack of its own, puts the terminal's settings back and
// shows the cursor before the program ends by SIGSEGV.
TEST(PathpickSignals, StackOverflowInAKeyReadRestoresTheTerminal) {
    ASSERT_TRUE(core_dumps_off());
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

// SIGTERM sent while a redraw waits for a pipe that nobody reads: the
// program ends by the signal at once, the terminal's settings back; the
// cursor line it cannot write now is left out. (Output stopped with Ctrl-S
// is a row of WhereverItIs.)
TEST(PathpickSignals, EndingSignalWhileOutputWaits) {
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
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

// However many signals came before (the test library fills the pipe that
// wakes the program, as 70,000 resizes would), a SIGTERM is acted on.
TEST(PathpickSignals, NoSignalIsCrowdedOut) {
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

// Started with setsid on a terminal that is then not its controlling one:
// no job control applies, and a signal during a read still restores the
// terminal and ends the picker by that signal.
TEST(PathpickSignals, NotTheControllingTerminal) {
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

// ---- Signals and job control, wherever the picker is ---------------------------

// Where the picker is when the signals come: waiting for its first key (the
// test library raises them just before that wait, or as that wait returns
// woken with no key there, as a terminal wakes it where Ctrl-C or Ctrl-Z is
// typed), waiting for its next key after Down (typed as their keys), in the
// listing of the first Down (in its at_entry-th readdir),
// waiting for output stopped with Ctrl-S after a Down (the test sends them,
// one by one), started in the background and looking whose the terminal is
// before the key guide (or where the test library hides the foreground
// process group, as a PID namespace may), writing the key guide or the
// cancel line after Down and q (raised just before the write), putting its
// handlers back after Down and q, or past that, as it exits.
enum class place {
    key_wait,
    after_down,
    woken_without_a_key,
    listing,
    output_stopped,
    terminal_wait,
    foreground_unseen,
    guide,
    cancel_line,
    handlers_back,
    at_exit
};

// What the user does once they came: nothing (the picker ends), fg, bg and
// then fg, bg (the picker ends in the background), kill %1 (SIGTERM, and a
// continue in the background), a resize while it is stopped and then fg, a
// resize to 100 columns, or Ctrl-Q (output stopped with Ctrl-S goes on).
enum class then { nothing, fg, bg_then_fg, bg, kill, resize_while_stopped, resize, ctrl_q };

// Each row: the signals that come at one moment, where standard output
// goes, the output while the picker is stopped (none where it never stops)
// and at the end, written as words: guide, hide, show, cancelled (the
// cursor shown and the cancel line), |PATH for a status line, '@' for the
// tree, and nothing. Where the picker still runs at the end, q ends it; the line
// drawn before that q is drawn without a key. Every row ends with the
// terminal's settings those it had.
struct job_row {
    const char* name;
    place where;
    std::vector<int> signals;
    bool to_pipe;
    then next;
    const char* at_stop;
    const char* whole;
    int ended_by;  // the signal that ends the picker; 0: it exits with status 0
    int at_entry = 4;
    int stops = 1;  // with after_down: the keys typed at as many waits, each after fg
};

// Three lines a row: its name; where, what comes, output to a pipe, what
// next; then the output at the stop and at the end, and how it ends.
// clang-format off
const job_row job_rows[] = {
    // Waiting for a key.
    {"key wait, SIGTERM",
     place::key_wait, {SIGTERM}, false, then::nothing,
     "", "guide hide |@ show", SIGTERM},
    {"key wait, SIGTERM, output to a pipe",
     place::key_wait, {SIGTERM}, true, then::nothing,
     "", "guide hide |@ show", SIGTERM},
    {"key wait, SIGSEGV",
     place::key_wait, {SIGSEGV}, false, then::nothing,
     "", "guide hide |@ show", SIGSEGV},
    {"key wait, SIGSEGV, output to a pipe",
     place::key_wait, {SIGSEGV}, true, then::nothing,
     "", "guide hide |@ show", SIGSEGV},
    {"key wait, Ctrl-Z, fg",
     place::key_wait, {SIGTSTP}, false, then::fg,
     "guide hide |@ show", "guide hide |@ show hide |@ cancelled", 0},
    {"key wait, Ctrl-Z, fg, output to a pipe",
     place::key_wait, {SIGTSTP}, true, then::fg,
     "guide hide |@ show", "guide hide |@ show hide |@ cancelled", 0},
    {"key wait, Ctrl-Z, bg, fg",
     place::key_wait, {SIGTSTP}, false, then::bg_then_fg,
     "guide hide |@ show", "guide hide |@ show hide |@ cancelled", 0},
    {"key wait, Ctrl-Z, bg, fg, output to a pipe",
     place::key_wait, {SIGTSTP}, true, then::bg_then_fg,
     "guide hide |@ show", "guide hide |@ show hide |@ cancelled", 0},
    {"key wait, kill -STOP, fg",
     place::key_wait, {SIGSTOP}, false, then::fg,
     "guide hide |@", "guide hide |@ |@ cancelled", 0},
    {"key wait, kill -STOP, fg, output to a pipe",
     place::key_wait, {SIGSTOP}, true, then::fg,
     "guide hide |@", "guide hide |@ |@ cancelled", 0},
    {"key wait, a resize",
     place::key_wait, {}, false, then::resize,
     "", "guide hide |@ |@ cancelled", 0},
    {"key wait, SIGTERM and a stop together",
     place::key_wait, {SIGTSTP, SIGTERM}, false, then::nothing,
     "", "guide hide |@ show", SIGTERM},
    {"key wait, a resize and a stop together, bg, fg",
     place::key_wait, {SIGWINCH, SIGTSTP}, false, then::bg_then_fg,
     "guide hide |@ show", "guide hide |@ show hide |@ cancelled", 0},
    {"key wait, a stop and a continue together, fg",
     place::key_wait, {SIGTSTP, SIGCONT}, false, then::fg,
     "guide hide |@ show", "guide hide |@ show hide |@ cancelled", 0},
    {"key wait, two stops together stop it once",
     place::key_wait, {SIGTTIN, SIGTSTP}, false, then::fg,
     "guide hide |@ show", "guide hide |@ show hide |@ cancelled", 0},
    // After Down: the handler back after each stop, kill %1, and the width
    // of the moment the picker goes on.
    {"after Down, Ctrl-Z twice, fg each time",
     place::after_down, {SIGTSTP}, false, then::fg,
     "guide hide |@ |@/Alpha show",
     "guide hide |@ |@/Alpha show hide |@/Alpha show hide |@/Alpha cancelled", 0, 4, 2},
    {"after Down, Ctrl-Z, kill %1",
     place::after_down, {SIGTSTP}, false, then::kill,
     "guide hide |@ |@/Alpha show", "guide hide |@ |@/Alpha show", SIGTERM},
    {"after Down, Ctrl-Z, a resize while stopped, fg",
     place::after_down, {SIGTSTP}, false, then::resize_while_stopped,
     "guide hide |@ |@/Alpha show", "guide hide |@ |@/Alpha show hide |\u2026/Alpha cancelled", 0},
    // Woken with no key there: the wait starts again, and acts on what came.
    {"woken without a key, Ctrl-C",
     place::woken_without_a_key, {SIGINT}, false, then::nothing,
     "", "guide hide |@ show", SIGINT},
    {"woken without a key, Ctrl-Z, fg",
     place::woken_without_a_key, {SIGTSTP}, false, then::fg,
     "guide hide |@ show", "guide hide |@ show hide |@ cancelled", 0},
    // In a listing: an ending signal ends it before the next entry is read
    // (where the row ends so, the test library aborts the run if one is);
    // continued, it goes on and is drawn when it ends.
    {"listing, SIGTERM",
     place::listing, {SIGTERM}, false, then::nothing,
     "", "guide hide |@ show", SIGTERM},
    {"listing, SIGINT at the first entry",
     place::listing, {SIGINT}, false, then::nothing,
     "", "guide hide |@ show", SIGINT, 1},
    {"listing, SIGHUP at the last entry",
     place::listing, {SIGHUP}, false, then::nothing,
     "", "guide hide |@ show", SIGHUP, 8},
    {"listing, SIGSEGV",
     place::listing, {SIGSEGV}, false, then::nothing,
     "", "guide hide |@ show", SIGSEGV},
    {"listing, SIGSEGV, output to a pipe",
     place::listing, {SIGSEGV}, true, then::nothing,
     "", "guide hide |@ show", SIGSEGV},
    {"listing, Ctrl-Z, fg",
     place::listing, {SIGTSTP}, false, then::fg,
     "guide hide |@ show", "guide hide |@ show hide |@/Alpha cancelled", 0},
    {"listing, Ctrl-Z, bg, fg",
     place::listing, {SIGTSTP}, false, then::bg_then_fg,
     "guide hide |@ show", "guide hide |@ show hide |@/Alpha cancelled", 0},
    {"listing, Ctrl-Z, bg, fg, output to a pipe",
     place::listing, {SIGTSTP}, true, then::bg_then_fg,
     "guide hide |@ show", "guide hide |@ show hide |@/Alpha cancelled", 0},
    {"listing, kill -STOP, fg",
     place::listing, {SIGSTOP}, false, then::fg,
     "guide hide |@", "guide hide |@ |@/Alpha cancelled", 0},
    {"listing, a resize",
     place::listing, {SIGWINCH}, false, then::nothing,
     "", "guide hide |@ |@/Alpha cancelled", 0},
    {"listing, SIGTERM and a stop together",
     place::listing, {SIGTSTP, SIGTERM}, false, then::nothing,
     "", "guide hide |@ show", SIGTERM},
    {"listing, a resize and a stop together, bg, fg",
     place::listing, {SIGWINCH, SIGTSTP}, false, then::bg_then_fg,
     "guide hide |@ show", "guide hide |@ show hide |@/Alpha cancelled", 0},
    // Output stopped with Ctrl-S: the cursor line that cannot go out now
    // is left out.
    {"output stopped, SIGTERM",
     place::output_stopped, {SIGTERM}, false, then::nothing,
     "", "guide hide |@", SIGTERM},
    {"output stopped, SIGABRT",
     place::output_stopped, {SIGABRT}, false, then::nothing,
     "", "guide hide |@", SIGABRT},
    {"output stopped, Ctrl-Z, fg, Ctrl-Q",
     place::output_stopped, {SIGTSTP}, false, then::fg,
     "guide hide |@", "guide hide |@ hide |@/Alpha cancelled", 0},
    {"output stopped, q, Ctrl-Q",
     place::output_stopped, {}, false, then::ctrl_q,
     "", "guide hide |@ cancelled", 0},
    // Started in the background, looking whose the terminal is: a signal
    // that came is acted on before the stop that waits for the terminal.
    {"terminal wait, SIGTERM",
     place::terminal_wait, {SIGTERM}, false, then::nothing,
     "", "nothing", SIGTERM},
    {"terminal wait, Ctrl-Z, fg",
     place::terminal_wait, {SIGTSTP}, false, then::fg,
     "nothing", "guide hide |@ cancelled", 0},
    // Started in the background where the foreground process group cannot
    // be seen (tcgetpgrp gives 0, as in a PID namespace that the group is
    // outside of): the terminal is not the picker's, and it stops before it
    // writes anything.
    {"foreground out of sight, fg",
     place::foreground_unseen, {}, false, then::fg,
     "nothing", "guide hide |@ cancelled", 0},
    // Writing the guide or the cancel line, putting the handlers back.
    {"guide, SIGTERM",
     place::guide, {SIGTERM}, false, then::nothing,
     "", "guide", SIGTERM},
    {"guide, Ctrl-Z, fg",
     place::guide, {SIGTSTP}, false, then::fg,
     "guide", "guide hide |@ cancelled", 0},
    {"guide, Ctrl-Z, bg, fg",
     place::guide, {SIGTSTP}, false, then::bg_then_fg,
     "guide", "guide hide |@ cancelled", 0},
    {"guide, Ctrl-Z, bg, fg, output to a pipe",
     place::guide, {SIGTSTP}, true, then::bg_then_fg,
     "guide", "guide hide |@ cancelled", 0},
    {"cancel line, SIGTERM",
     place::cancel_line, {SIGTERM}, false, then::nothing,
     "", "guide hide |@ |@/Alpha cancelled", SIGTERM},
    {"cancel line, Ctrl-Z, fg",
     place::cancel_line, {SIGTSTP}, false, then::fg,
     "guide hide |@ |@/Alpha cancelled", "guide hide |@ |@/Alpha cancelled", 0},
    {"cancel line, Ctrl-Z, bg",
     place::cancel_line, {SIGTSTP}, false, then::bg,
     "guide hide |@ |@/Alpha cancelled", "guide hide |@ |@/Alpha cancelled", 0},
    {"handlers put back, SIGTERM",
     place::handlers_back, {SIGTERM}, false, then::nothing,
     "", "guide hide |@ |@/Alpha cancelled", SIGTERM},
    {"handlers put back, SIGTERM, output to a pipe",
     place::handlers_back, {SIGTERM}, true, then::nothing,
     "", "guide hide |@ |@/Alpha cancelled", SIGTERM},
    {"handlers put back, Ctrl-Z, fg",
     place::handlers_back, {SIGTSTP}, false, then::fg,
     "guide hide |@ |@/Alpha cancelled", "guide hide |@ |@/Alpha cancelled", 0},
    // Past that, every signal takes the action it had when the picker
    // started.
    {"exiting, SIGHUP",
     place::at_exit, {SIGHUP}, false, then::nothing,
     "", "guide hide |@ |@/Alpha cancelled", SIGHUP},
    {"exiting, SIGRTMAX",
     place::at_exit, {SIGRTMAX}, false, then::nothing,
     "", "guide hide |@ |@/Alpha cancelled", SIGRTMAX},
    {"exiting, Ctrl-Z, fg",
     place::at_exit, {SIGTSTP}, false, then::fg,
     "guide hide |@ |@/Alpha cancelled", "guide hide |@ |@/Alpha cancelled", 0},

};
// clang-format on

// The output a row's words stand for.
std::string expected_output(const std::string& words, const std::string& root) {
    std::string text;
    std::istringstream in(words);
    for (std::string word; in >> word;) {
        if (word.starts_with('|')) {
            text += "\r\x1b[K" + rooted(word.substr(1), root);
        } else {
            text += word == "guide"       ? guide
                    : word == "hide"      ? hide
                    : word == "show"      ? show
                    : word == "cancelled" ? cancelled
                                          : "";
        }
    }
    return text;
}

// The switches of the test library for the row: those that raise its signals
// where it is, or that make the place.
std::vector<std::string> library_switches(const job_row& row) {
    std::string at;
    switch (row.where) {
        case place::key_wait: at = "key-wait"; break;
        case place::after_down: return {};  // typed by the test
        case place::woken_without_a_key: at = "readable-without-a-byte"; break;
        case place::terminal_wait: at = "tcgetpgrp"; break;
        case place::foreground_unseen: return {"PATHPICK_TEST_FOREGROUND_UNSEEN=1"};
        case place::listing: at = "readdir:" + std::to_string(row.at_entry); break;
        case place::guide: at = "write:Navigate"; break;
        case place::cancel_line: at = "write:Navigation cancelled"; break;
        case place::handlers_back: at = "restoring"; break;
        case place::at_exit: at = "exit"; break;
        case place::output_stopped: return {};  // sent by the test
    }
    std::string signals;
    for (const int sig : row.signals) {
        signals += (signals.empty() ? "" : ",") + std::to_string(sig);
    }
    std::vector<std::string> switches = {"PATHPICK_TEST_RAISE=" + signals,
                                         "PATHPICK_TEST_RAISE_AT=" + at};
    if (row.where == place::listing && row.ended_by != 0) {
        // Ended by what came there, the listing reads no further entry.
        switches.emplace_back("PATHPICK_TEST_LAST_READDIR=1");
    }
    return switches;
}

// A count the test library keeps (see PATHPICK_TEST_COUNTS) in file, or
// nullopt when it never wrote one.
std::optional<long> library_count(const std::string& file, const std::string& name) {
    std::ifstream in(file);
    for (std::string word; in >> word;) {
        long value = 0;
        if (in >> value && word == name) {
            return value;
        }
    }
    return std::nullopt;
}

// Types the row's signals as the terminal's keys that send them, once the
// picker waits for a key.
void type_signal_keys(pty_session& s, const job_row& row) {
    const std::pair<int, const char*> keys[] = {
        {SIGINT, "\x03"}, {SIGQUIT, "\x1c"}, {SIGTSTP, "\x1a"}};
    ASSERT_TRUE(s.wait_for_key());
    for (const int sig : row.signals) {
        const auto* key = std::find_if(std::begin(keys), std::end(keys),
                                       [sig](const auto& k) { return k.first == sig; });
        ASSERT_NE(key, std::end(keys)) << "no key sends signal " << sig;
        s.type(key->second);
    }
}

// Brings the picker to the row's place and lets the signals come there.
void bring_to_place(pty_session& s, const job_row& row) {
    switch (row.where) {
        case place::key_wait:
        case place::woken_without_a_key:
        case place::terminal_wait:
        case place::foreground_unseen:
        case place::guide: break;
        case place::listing:
            ASSERT_TRUE(s.wait_for_key());
            s.type(down);
            break;
        case place::after_down:
            ASSERT_TRUE(s.press(down));
            ASSERT_NO_FATAL_FAILURE(type_signal_keys(s, row));
            break;
        case place::output_stopped:
            ASSERT_TRUE(s.wait_for_key());
            s.type("\x13");
            s.type(row.signals.empty() ? "q" : down);
            ASSERT_TRUE(s.wait_for_key(false));  // asleep in the write
            for (const int sig : row.signals) {
                s.send_signal(sig);
            }
            break;
        case place::cancel_line:
        case place::handlers_back:
        case place::at_exit:
            ASSERT_TRUE(s.press(down));
            ASSERT_TRUE(s.wait_for_key());
            s.type("q");
            break;
    }
}

// While it is stopped: what it wrote, the terminal's settings, and the
// readdir calls made (a stop in a listing stops it at once). Then what the
// user does: in the background it writes nothing and stops again before it
// draws, or ends there.
void go_on_from_stop(pty_session& s, const job_row& row, const std::string& root,
                     const std::string& counts) {
    ASSERT_TRUE(s.wait_stopped()) << "it never stopped";
    const std::string at_stop = expected_output(row.at_stop, root);
    EXPECT_EQ(visible(s.output()), visible(at_stop)) << "at the stop";
    if (std::find(row.signals.begin(), row.signals.end(), SIGSTOP) == row.signals.end()) {
        expect_terminal_restored(s.initial(), s.settings());  // which a SIGSTOP cannot let it do
    }
    if (row.where == place::listing) {
        EXPECT_EQ(library_count(counts, "readdirs"), row.at_entry) << "listed on after the stop";
    }
    if (row.next == then::kill) {
        s.send_signal(SIGTERM);
        s.resume_in_background();
        return;
    }
    if (row.next == then::resize_while_stopped) {
        s.set_columns(8);
    }
    for (int stop = 1; stop < row.stops; ++stop) {
        s.resume();
        ASSERT_NO_FATAL_FAILURE(type_signal_keys(s, row));
        ASSERT_TRUE(s.wait_stopped()) << "the handler was not back after the stop";
        expect_terminal_restored(s.initial(), s.settings());
    }
    if (row.next == then::bg || row.next == then::bg_then_fg) {
        s.resume_in_background();
        if (row.next == then::bg) {
            return;
        }
        ASSERT_TRUE(s.wait_stopped()) << "it did not stop again in the background";
        EXPECT_EQ(visible(s.output()), visible(at_stop)) << "written from the background";
    }
    s.resume();
    if (row.where == place::output_stopped) {
        s.type("\x11");
    }
}

// One row, from the start to the end.
void run_job_row(const job_row& row, const std::string& r, const std::string& counts) {
    pty_options options = in_directory(r);
    options.output_to_pipe = row.to_pipe;
    options.background = row.where == place::terminal_wait || row.where == place::foreground_unseen;
    options.extra_env = with_libc_faults("PATHPICK_TEST_COUNTS=" + counts);
    for (const std::string& setting : library_switches(row)) {
        options.extra_env.push_back(setting);
    }
    pty_session s(program, options);
    try {
        ASSERT_NO_FATAL_FAILURE(bring_to_place(s, row));
        if (*row.at_stop != '\0') {
            ASSERT_NO_FATAL_FAILURE(go_on_from_stop(s, row, r, counts));
        } else if (row.next == then::resize) {
            ASSERT_TRUE(s.wait_for_key());
            s.resize(100);
        } else if (row.next == then::ctrl_q) {
            s.type("\x11");
        }
        const bool still_picking = row.ended_by == 0 && row.where != place::cancel_line &&
                                   row.where != place::handlers_back && row.where != place::at_exit;
        if (still_picking && row.next != then::ctrl_q) {
            ASSERT_TRUE(s.press("q"));
        }
        s.finish();
    } catch (const std::runtime_error& e) {
        FAIL() << e.what();
    }
    EXPECT_EQ(visible(s.output()), visible(expected_output(row.whole, r)));
    EXPECT_EQ(s.term_signal(), row.ended_by);
    EXPECT_EQ(s.exit_code(), row.ended_by == 0 ? 0 : -1);
    EXPECT_EQ(s.errors(), "");
    expect_terminal_restored(s.initial(), s.settings());
    // The test library writes its counts as it is loaded: one missing is a
    // run without it.
    EXPECT_EQ(library_count(counts, "deadlines"), 0L)
        << "waits with a deadline, which wake on their own";
    if (std::string_view(row.whole).find('|') != std::string_view::npos) {
        EXPECT_GT(library_count(counts, "waits"), 0L)
            << "the picker drew its line, and no wait for a key was counted";
    }
}

TEST(PathpickSignalsAndJobControl, WhereverItIs) {
    ASSERT_TRUE(core_dumps_off());
    temp_tree tree;
    make_walk_tree(tree);
    const std::string counts = tree.path("counts");
    for (const job_row& row : job_rows) {
        SCOPED_TRACE(row.name);
        run_job_row(row, tree.root(), counts);
        std::remove(counts.c_str());
    }
}

// ---- Job control ---------------------------------------------------------------

// Shows the first subdirectory, then stops the picker with Ctrl-Z.
void down_then_ctrl_z(pty_session& s) {
    ASSERT_TRUE(s.press(down));
    ASSERT_TRUE(s.wait_for_key());
    s.type("\x1a");
    ASSERT_TRUE(s.wait_stopped());
}

// Stopped in a listing, given new settings at the prompt (stty erase ^H),
// brought back, and then crashing in that listing's next entry, outside any
// key read: the crash handler puts back no settings of an earlier read, and
// the terminal keeps the new ones.
TEST(PathpickJobControl, CrashAfterSettingsChangedWhileStopped) {
    ASSERT_TRUE(core_dumps_off());
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    pty_options options = in_directory(r);
    options.extra_env = with_libc_faults("PATHPICK_TEST_RAISE=" + std::to_string(SIGTSTP) + ";" +
                                         std::to_string(SIGSEGV));
    options.extra_env.push_back("PATHPICK_TEST_RAISE_AT=readdir:4");
    pty_session s(program, options);
    ASSERT_TRUE(s.wait_for_key());
    s.type(down);
    ASSERT_TRUE(s.wait_stopped());
    termios changed = s.initial();
    changed.c_cc[VERASE] = '\b';
    s.set_settings(changed);
    s.resume();
    s.finish();
    EXPECT_EQ(visible(s.output()), visible(session({r}, show)));
    EXPECT_EQ(s.term_signal(), SIGSEGV);
    expect_terminal_restored(changed, s.settings());
}

// A stop at the worst moment of a key read's mode switch, right after the
// terminal's own settings are back, injected by the test library: the
// program stops with the terminal as it was, and after it ends every setting
// is as it was at the start.
TEST(PathpickJobControl, StopRightAfterTheSettingsComeBack) {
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

// Started in the background, the picker stops before it writes anything;
// sent there with Ctrl-Z and bg, it stops the moment it needs the terminal,
// with the cursor visible at the shell's prompt. Brought to the foreground,
// it writes the key guide if it has not yet, hides the cursor, draws its
// line again and reads keys as before.
TEST(PathpickJobControl, BackgroundThenForeground) {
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
TEST(PathpickJobControl, IgnoredSigttouStaysIgnored) {
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    pty_options options = in_directory(r);
    options.background = true;
    options.ignored_signals = {SIGTTOU};
    // Found by its name in the background: the key is typed only once it
    // waits for one, so that the terminal does not echo it.
    options.key_reader = fs::path(program).filename().string();
    pty_session s(program, options);
    const std::string drawn_first = guide + hide + drawn({r});
    ASSERT_TRUE(s.wait_for_key());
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

// Left in the background by a shell that has gone, in a process group that
// no shell watches, whose stop nobody could end: the kernel drops the
// picker's own stops, and it writes as the terminal lets it. SIGHUP, which
// the kernel may send it as its shell goes, is ignored, as under nohup.
// With its keys from a pipe it reads them ("q"); with the terminal's, the
// terminal refuses it the key mode and the read at once (EIO), and that is
// the end of input. The shell that started the gone one waits meanwhile
// (sleep, ended by the test).
TEST(PathpickJobControl, NobodyToContinueIt) {
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    struct orphan_case {
        const char* name;
        const char* start;  // in the subshell that ends at once
    };
    const orphan_case cases[] = {
        {"keys from a pipe", "printf q | \"$0\" &"},
        {"keys from the terminal", "\"$0\" &"},
    };
    for (const orphan_case& c : cases) {
        SCOPED_TRACE(c.name);
        pty_options options = in_directory(r);
        options.args = {
            "-c", std::string("set -m; (trap '' HUP; ") + c.start + "); exec sleep 1000", program};
        pty_session s("/usr/bin/dash", options);
        const std::string drawn_first = guide + hide + drawn({r});
        try {
            ASSERT_NE(s.wait_for_text(cancelled), std::string::npos);
            s.send_signal(SIGTERM);
            s.finish();
        } catch (const std::runtime_error& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        EXPECT_EQ(visible(s.output()), visible(drawn_first + cancelled));
        expect_same_settings(s.initial(), s.settings());
    }
}

// Stopped in the background by the very change to the key mode, then given
// new settings at the prompt (stty erase ^H) and brought to the foreground:
// the next read's key mode is made from the settings of that moment, and
// they are what the terminal keeps after the picker ends.
TEST(PathpickJobControl, SettingsChangedWhileStoppedAreKept) {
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

// Standard input a pipe (sleep 1000 | pathpick), Ctrl-Z, bg: the picker
// stops again before it draws, with stty tostop or not, once for every
// continue; fg then finds it stopped and it draws, and a kill sent while it
// is stopped ends it. Ctrl-Z and Ctrl-C are sent as the terminal sends them.
TEST(PathpickJobControl, BackgroundWithInputFromAPipe) {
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

// Ctrl-Z, bg (it stops again before drawing), Ctrl-S, fg: the line waits
// for the terminal to take output again, asleep. The test library counts
// the waits: none is made with a deadline, which would wake on its own (a
// poll every millisecond), and those that return stay few, while it is
// stopped and after fg until Ctrl-Q and a key, where a wait that returns
// at once would count thousands.
TEST(PathpickJobControl, OutputStoppedAfterBackgroundDoesNotSpin) {
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    const std::string counts = tree.path("counts");
    pty_options options = in_directory(r);
    options.extra_env = with_libc_faults("PATHPICK_TEST_COUNTS=" + counts);
    pty_session s(program, options);
    ASSERT_NO_FATAL_FAILURE(down_then_ctrl_z(s));
    s.resume_in_background();
    ASSERT_TRUE(s.wait_stopped());
    const std::optional<long> before = library_count(counts, "waits");
    ASSERT_TRUE(before) << "the test library wrote no count";
    s.type("\x13");
    s.resume();
    ASSERT_TRUE(s.wait_for_key(false)) << "never asleep";
    const std::optional<long> paused = library_count(counts, "waits");
    ASSERT_TRUE(paused);
    EXPECT_LT(*paused - *before, 8) << "waits that returned while output was paused";
    s.type("\x11");
    ASSERT_TRUE(s.press("q"));
    s.finish();
    EXPECT_EQ(s.exit_code(), 0);
    const std::optional<long> after = library_count(counts, "waits");
    ASSERT_TRUE(after);
    EXPECT_LT(*after - *before, 16);
    EXPECT_GT(*after - *before, 0) << "no wait was counted after fg";
    EXPECT_EQ(library_count(counts, "deadlines"), 0L) << "waits that wake on their own";
}

// Standard input a pipe that ends while the line waits for the terminal to
// take output (Ctrl-S): the wait goes on asleep, as the end of input is no
// part of it, and the end is seen once output goes on (Ctrl-Q).
TEST(PathpickJobControl, InputEndsWhileOutputIsPaused) {
    temp_tree tree;
    make_walk_tree(tree);
    const std::string& r = tree.root();
    const std::string counts = tree.path("counts");
    pty_options options = in_directory(r);
    options.input_from_pipe = true;
    options.extra_env = with_libc_faults("PATHPICK_TEST_COUNTS=" + counts);
    pty_session s(program, options);
    ASSERT_TRUE(s.wait_for_key(false));
    s.type("\x13");
    s.resize(options.columns + 10);  // a redraw, which waits
    const std::optional<long> before = library_count(counts, "waits");
    ASSERT_TRUE(before) << "the test library wrote no count";
    s.close_input();
    ASSERT_TRUE(s.wait_for_key(false)) << "never asleep again";
    const std::optional<long> paused = library_count(counts, "waits");
    ASSERT_TRUE(paused);
    EXPECT_LT(*paused - *before, 4) << "waits that returned while output was paused";
    s.type("\x11");
    s.finish();
    EXPECT_EQ(visible(s.output()), visible(session({r, r}, cancelled)));
    EXPECT_EQ(s.exit_code(), 0);
}

}  // namespace
