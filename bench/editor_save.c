/* An editor's save of a file it has open, and nothing else: the bytes it
 * holds (read here from SOURCE first, in one read, as the editor read the
 * file it shows) written under a temporary name of its own in the file's
 * folder, created with O_CREAT|O_EXCL so that no other file is taken, then
 * fsync, close and a rename over FILE, so that FILE is at every moment the
 * old bytes or the new. The temporary name is a hidden one made from FILE's
 * name and the process id (.FILE.PID, another on a clash), as editors that
 * save by rename often name theirs. On a mounted disk that is a name the
 * disk cannot hold: the file is kept in memory, and the rename stores it
 * under FILE's name in one change of the disk, as dskput stores one file.
 *
 * fsync: editors that save by rename commonly sync the new file before they
 * rename it over an existing one, so that a crash never leaves FILE empty;
 * so does this program, once, before the close. The folder is not synced.
 * The old file's mode is not copied: the folders this is timed on keep every
 * file's mode as it was made.
 *
 *   editor_save SOURCE FILE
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
    fprintf(stderr, "editor_save: %s: %s: %s\n", what, name, strerror(errno));
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fputs("usage: editor_save SOURCE FILE\n", stderr);
        return 2;
    }
    const char* source = argv[1];
    const char* file = argv[2];
    int in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail("cannot open", source);
    struct stat st;
    if (fstat(in, &st) != 0) return fail("cannot read", source);
    size_t size = (size_t)st.st_size;
    unsigned char* bytes = malloc(size ? size : 1);
    if (!bytes || read(in, bytes, size) != (ssize_t)size) return fail("cannot read", source);
    close(in);

    /* .NAME.PID beside FILE, in FILE's folder. */
    const char* slash = strrchr(file, '/');
    int folder_length = slash ? (int)(slash - file + 1) : 0;
    const char* name = slash ? slash + 1 : file;
    char temp[4096];
    int out = -1;
    for (int attempt = 0; attempt < 100 && out < 0; ++attempt) {
        if (attempt == 0)
            snprintf(temp, sizeof temp, "%.*s.%s.%d", folder_length, file, name, (int)getpid());
        else
            snprintf(temp, sizeof temp, "%.*s.%s.%d-%d", folder_length, file, name, (int)getpid(), attempt);
        out = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (out < 0 && errno != EEXIST) return fail("cannot create", temp);
    }
    if (out < 0) return fail("cannot create", temp);
    for (size_t done = 0; done < size;) {
        ssize_t n = write(out, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = errno;
            unlink(temp);
            errno = e;
            return fail("cannot write", temp);
        }
        done += (size_t)n;
    }
    if (fsync(out) != 0 || close(out) != 0) {
        int e = errno;
        unlink(temp);
        errno = e;
        return fail("cannot write", temp);
    }
    if (rename(temp, file) != 0) {
        int e = errno;
        unlink(temp);
        errno = e;
        return fail("cannot rename over", file);
    }
    free(bytes);
    return 0;
}
