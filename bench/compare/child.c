/* The one child program every supervisor in the comparison runs, so that they all do the same.
 *   child wait READY                 report "<pid>\n" on the FIFO READY, then sleep until killed
 *   child stubborn READY TERMFILE    as wait, but ignore SIGTERM, writing its arrival time to TERMFILE
 *   child stamp FILE                 append "<CLOCK_MONOTONIC ns>\n" to FILE and end with 0
 *   child flood READY GATE STAMPFILE COUNT SIZE
 *       report on READY, wait for a byte on the FIFO GATE, write the start time to STAMPFILE, then
 *       write COUNT numbered lines of SIZE bytes (LF included) to standard output and end with 0.
 *       Line i is "<i, 9 digits> " and then 'x' up to the LF.
 * Static, so that start-up costs the same whoever starts it. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int term_fd = -1;

static long long now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void write_all(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0)
            _exit(3);
        data += n;
        size -= (size_t)n;
    }
}

static void write_number(const char *path, long long value, int flags)
{
    char text[32];
    int fd = open(path, O_WRONLY | O_CREAT | flags, 0644);
    if (fd < 0)
        _exit(4);
    write_all(fd, text, (size_t)snprintf(text, sizeof text, "%lld\n", value));
    close(fd);
}

static void on_term(int signal_number)
{
    (void)signal_number;
    char text[32];
    int length = snprintf(text, sizeof text, "%lld\n", now_ns());
    if (term_fd >= 0)
        write_all(term_fd, text, (size_t)length);
}

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "stamp") == 0 && argc == 3) {
        write_number(argv[2], now_ns(), O_APPEND);
        return 0;
    }
    if (argc < 3)
        return 2;
    if (strcmp(argv[1], "stubborn") == 0 && argc == 4) {
        term_fd = open(argv[3], O_WRONLY | O_CREAT | O_APPEND, 0644);
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = on_term;
        sigaction(SIGTERM, &action, NULL);
    } else if (strcmp(argv[1], "flood") == 0 && argc == 7) {
    } else if (strcmp(argv[1], "wait") != 0 || argc != 3) {
        return 2;
    }
    write_number(argv[2], getpid(), O_APPEND);
    if (strcmp(argv[1], "flood") != 0)
        for (;;)
            pause();

    char byte;
    int gate = open(argv[3], O_RDONLY);
    if (gate < 0 || read(gate, &byte, 1) != 1)
        return 5;
    write_number(argv[4], now_ns(), O_TRUNC);
    long count = atol(argv[5]), size = atol(argv[6]);
    if (size < 11)
        return 2;
    /* Blocks of whole lines, as a program with a buffered standard output writes them. */
    enum { BLOCK = 65536 };
    char *block = malloc(BLOCK + (size_t)size);
    size_t used = 0;
    for (long i = 0; i < count; ++i) {
        char *line = block + used;
        snprintf(line, 11, "%09ld ", i % 1000000000L);
        memset(line + 10, 'x', (size_t)size - 11);
        line[size - 1] = '\n';
        used += (size_t)size;
        if (used >= BLOCK) {
            write_all(STDOUT_FILENO, block, used);
            used = 0;
        }
    }
    write_all(STDOUT_FILENO, block, used);
    return 0;
}
