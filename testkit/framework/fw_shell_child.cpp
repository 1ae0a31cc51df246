// A command for the shell's tests, driven by plain words taken in order:
//   out TEXT      TEXT and a newline to standard output
//   err TEXT      TEXT and a newline to standard error
//   sleep MS      sleep MS milliseconds
//   endless       write lines to standard output until that fails
//   signal N      die by signal N
//   exit N        exit with N
//   fds           the descriptors it holds above 2, each followed by a blank, then a newline
// Without exit or signal it exits with 0. Unknown words exit with 99.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (strcmp(word, "out") == 0) {
            printf("%s\n", value);
            fflush(stdout);
            ++i;
        } else if (strcmp(word, "err") == 0) {
            fprintf(stderr, "%s\n", value);
            ++i;
        } else if (strcmp(word, "sleep") == 0) {
            usleep(static_cast<useconds_t>(atoi(value)) * 1000u);
            ++i;
        } else if (strcmp(word, "endless") == 0) {
            static const char kLine[] = "endless output without a pause\n";
            while (write(STDOUT_FILENO, kLine, sizeof kLine - 1) > 0) {
            }
            return 0;
        } else if (strcmp(word, "signal") == 0) {
            signal(atoi(value), SIG_DFL);
            raise(atoi(value));
            return 98;
        } else if (strcmp(word, "fds") == 0) {
            DIR* dir = opendir("/proc/self/fd");
            if (dir == nullptr) {
                return 97;
            }
            const int own = dirfd(dir);
            while (const dirent* entry = readdir(dir)) {
                const int fd = atoi(entry->d_name);
                if (entry->d_name[0] != '.' && fd > 2 && fd != own) {
                    printf("%d ", fd);
                }
            }
            closedir(dir);
            printf("\n");
            fflush(stdout);
        } else if (strcmp(word, "exit") == 0) {
            return atoi(value);
        } else {
            fprintf(stderr, "fw_shell_child: unknown word %s\n", word);
            return 99;
        }
    }
    return 0;
}
