/* The least a program spends making host files whole, the way the tools make
 * them: a source file read in one read (as dskget reads a disk), then for each
 * NAME SIZE pair one look at the name, an unnamed file in the folder
 * (O_TMPFILE), one write of SIZE bytes of the source, and a link into place;
 * with -r, where the name is taken, the unnamed file is linked under a
 * temporary name and renamed over the old file, as the tools replace one.
 * Where the folder cannot hold unnamed files the file is written under the
 * temporary name and linked or renamed the same way. Nothing else: no disk,
 * no directory, no text.
 *
 *   floor_files [-r] SOURCE FOLDER NAME SIZE [NAME SIZE]...
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int fail(const char* what, const char* name) {
    fprintf(stderr, "floor_files: %s: %s: %s\n", what, name, strerror(errno));
    return 1;
}

int main(int argc, char** argv) {
    int replace = 0;
    int a = 1;
    if (a < argc && strcmp(argv[a], "-r") == 0) {
        replace = 1;
        ++a;
    }
    if (argc - a < 4 || (argc - a) % 2 != 0) {
        fputs("usage: floor_files [-r] SOURCE FOLDER NAME SIZE [NAME SIZE]...\n", stderr);
        return 2;
    }
    const char* source = argv[a];
    const char* folder = argv[a + 1];
    int in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail("cannot open", source);
    struct stat st;
    if (fstat(in, &st) != 0 || st.st_size <= 0) return fail("cannot read", source);
    size_t have = (size_t)st.st_size;
    unsigned char* bytes = malloc(have);
    if (!bytes || pread(in, bytes, have, 0) != (ssize_t)have) return fail("cannot read", source);
    close(in);
    for (int i = a + 2; i + 1 < argc; i += 2) {
        const char* name = argv[i];
        size_t size = strtoul(argv[i + 1], NULL, 10);
        if (size > have) size = have;
        char path[4096], temp[4096];
        snprintf(path, sizeof path, "%s/%s", folder, name);
        snprintf(temp, sizeof temp, "%s/.%s.%d.tmp", folder, name, (int)getpid());
        struct stat was;
        int taken = lstat(path, &was) == 0;
        int fd = -1, named = 0;
#ifdef O_TMPFILE
        fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
#endif
        if (fd < 0) {
            fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            named = 1;
        }
        if (fd < 0) return fail("cannot create", path);
        if (write(fd, bytes, size) != (ssize_t)size) return fail("cannot write", path);
        if (!named) {
            char from[64];
            snprintf(from, sizeof from, "/proc/self/fd/%d", fd);
            const char* to = taken && replace ? temp : path;
            if (linkat(AT_FDCWD, from, AT_FDCWD, to, AT_SYMLINK_FOLLOW) != 0) return fail("cannot link", to);
            named = to == temp;
        } else if (!(taken && replace)) {
            if (link(temp, path) != 0) return fail("cannot link", path);
            unlink(temp);
            named = 0;
        }
        if (close(fd) != 0) return fail("cannot write", path);
        if (named && rename(temp, path) != 0) return fail("cannot rename", path);
    }
    free(bytes);
    return 0;
}
