// SPDX-License-Identifier: MIT
// The least a listing can do: walk a directory with readdir and count its
// entries. pathpick's first listing is measured against this.
//   bare_listing [DIRECTORY]
#include <dirent.h>

#include <cstdio>

int main(int argc, char** argv) {
    DIR* dir = opendir(argc > 1 ? argv[1] : ".");
    if (dir == nullptr) {
        std::perror("opendir");
        return 1;
    }
    long count = 0;
    while (readdir(dir) != nullptr) {
        ++count;
    }
    if (closedir(dir) != 0) {
        std::perror("closedir");
        return 1;
    }
    std::printf("%ld\n", count);
    return 0;
}
