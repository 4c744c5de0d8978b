/* The limit for PUT of new small files with fdatasync: N threads, each making 4 KiB files as an unnamed
 * file (O_TMPFILE), one write, fdatasync, linkat to a new name. Prints files per second.
 *
 *     cc -O2 -pthread synced_writes.c -o synced_writes && ./synced_writes DIR THREADS SECONDS
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const char *dir;
static double stop_at;
static char data[4096];

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void *work(void *arg)
{
    long id = (long)arg, count = 0;
    char proc[64], name[4096];
    while (now() < stop_at) {
        int fd = open(dir, O_TMPFILE | O_WRONLY, 0600);
        if (fd < 0 || write(fd, data, sizeof data) != sizeof data || fdatasync(fd) != 0) exit(1);
        snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        snprintf(name, sizeof name, "%s/%ld-%ld", dir, id, count);
        if (linkat(AT_FDCWD, proc, AT_FDCWD, name, AT_SYMLINK_FOLLOW) != 0) exit(1);
        close(fd);
        ++count;
    }
    return (void *)count;
}

int main(int argc, char **argv)
{
    if (argc != 4) return 2;
    dir = argv[1];
    int threads = atoi(argv[2]);
    memset(data, 'x', sizeof data);
    double started = now();
    stop_at = started + atof(argv[3]);
    pthread_t ids[threads];
    for (long i = 0; i < threads; ++i) pthread_create(&ids[i], NULL, work, (void *)i);
    long total = 0;
    for (int i = 0; i < threads; ++i) {
        void *count;
        pthread_join(ids[i], &count);
        total += (long)count;
    }
    printf("%.1f\n", total / (now() - started));
    return 0;
}
