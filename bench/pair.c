/* Times a command beside its floor, run after run in turn, so that a change
 * of the machine's load hits both alike: PAIRS pairs (the order swapped every
 * other pair), each run started directly (no shell), its wall time taken from
 * just before the start to the end of its wait. A prepare command (through
 * /bin/sh, not timed) may run before each run of either side. Prints one
 * line: the median wall time of the command and of the floor in seconds,
 * then the median of the pairs' ratios and its lower and upper quartiles.
 *
 *   pair [-n PAIRS] [-w WARMUP] [-o OUT] [-O OUT] [-p PREP] [-P PREP]
 *        [-c DIR] [-C DIR] COMMAND... -- FLOOR...
 *   -o, -O   standard output of the command, of the floor: a file, or null
 *            (the default) for /dev/null
 *   -p, -P   prepare command before each run of the command, of the floor
 *   -c, -C   the folder the command, the floor (and its prepare) run in
 *            (an OUT file is named from that folder)
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

struct side {
    char** argv;
    const char* out;
    const char* prepare;
    const char* dir;
};

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static void prepare(const char* command, const char* dir) {
    if (!command || !*command) return;
    char* argv[] = {"sh", "-c", (char*)command, NULL};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (dir) posix_spawn_file_actions_addchdir_np(&fa, dir);
    pid_t pid;
    if (posix_spawn(&pid, "/bin/sh", &fa, NULL, argv, environ) == 0) wait_for(pid);
    posix_spawn_file_actions_destroy(&fa);
}

/* One timed run; a negative time when the command could not run or failed. */
static double run(const struct side* s) {
    prepare(s->prepare, s->dir);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (s->dir) posix_spawn_file_actions_addchdir_np(&fa, s->dir);
    const char* out = strcmp(s->out, "null") == 0 ? "/dev/null" : s->out;
    posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid;
    const double t0 = now();
    const int started = posix_spawnp(&pid, s->argv[0], &fa, NULL, s->argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (started != 0) {
        fprintf(stderr, "pair: cannot start %s: %s\n", s->argv[0], strerror(started));
        return -1;
    }
    const int status = wait_for(pid);
    const double t = now() - t0;
    if (status != 0) {
        fprintf(stderr, "pair: %s ended with status %d\n", s->argv[0], status);
        return -1;
    }
    return t;
}

static int by_value(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

/* The q-quantile of n sorted values, linearly between the two nearest. */
static double quantile(const double* v, int n, double q) {
    const double at = q * (n - 1);
    const int i = (int)at;
    return i + 1 < n ? v[i] + (at - i) * (v[i + 1] - v[i]) : v[n - 1];
}

int main(int argc, char** argv) {
    int pairs = 20, warmup = 3;
    struct side cmd = {NULL, "null", NULL, NULL}, floor = {NULL, "null", NULL, NULL};
    int opt;
    while ((opt = getopt(argc, argv, "+n:w:o:O:p:P:c:C:")) != -1) {
        switch (opt) {
        case 'n': pairs = atoi(optarg); break;
        case 'w': warmup = atoi(optarg); break;
        case 'o': cmd.out = optarg; break;
        case 'O': floor.out = optarg; break;
        case 'p': cmd.prepare = optarg; break;
        case 'P': floor.prepare = optarg; break;
        case 'c': cmd.dir = optarg; break;
        case 'C': floor.dir = optarg; break;
        default: return 2;
        }
    }
    int split = -1;
    for (int i = optind; i < argc; ++i)
        if (strcmp(argv[i], "--") == 0) {
            split = i;
            break;
        }
    if (pairs < 1 || warmup < 0 || split <= optind || split + 1 >= argc) {
        fputs("usage: pair [-n PAIRS] [-w WARMUP] [-o OUT] [-O OUT] [-p PREP] [-P PREP] [-c DIR] [-C DIR] "
              "COMMAND... -- FLOOR...\n",
              stderr);
        return 2;
    }
    argv[split] = NULL;
    cmd.argv = argv + optind;
    floor.argv = argv + split + 1;

    for (int i = 0; i < warmup; ++i)
        if (run(&cmd) < 0 || run(&floor) < 0) return 1;
    double* a = malloc(sizeof(double) * (size_t)pairs);
    double* b = malloc(sizeof(double) * (size_t)pairs);
    double* r = malloc(sizeof(double) * (size_t)pairs);
    if (!a || !b || !r) return 1;
    for (int i = 0; i < pairs; ++i) {
        if (i % 2 == 0) {
            a[i] = run(&cmd);
            b[i] = run(&floor);
        } else {
            b[i] = run(&floor);
            a[i] = run(&cmd);
        }
        if (a[i] < 0 || b[i] < 0) return 1;
        r[i] = a[i] / b[i];
    }
    qsort(a, (size_t)pairs, sizeof(double), by_value);
    qsort(b, (size_t)pairs, sizeof(double), by_value);
    qsort(r, (size_t)pairs, sizeof(double), by_value);
    printf("%.6f %.6f %.4f %.4f %.4f\n", quantile(a, pairs, 0.5), quantile(b, pairs, 0.5), quantile(r, pairs, 0.5),
           quantile(r, pairs, 0.25), quantile(r, pairs, 0.75));
    free(a);
    free(b);
    free(r);
    return 0;
}
