/* Round trips of a line protocol: keeps DEPTH requests outstanding on one TCP connection to
 * 127.0.0.1:PORT for SECONDS, sending a new REQUEST line each time a reply ending with the line
 * END has arrived. Prints "<replies> <seconds> <replies per second>".
 *   line_client PORT DEPTH SECONDS REQUEST END */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char **argv)
{
    if (argc != 6) { fprintf(stderr, "usage: line_client PORT DEPTH SECONDS REQUEST END\n"); return 2; }
    int depth = atoi(argv[2]), one = 1;
    double seconds = atof(argv[3]);
    char request[256], end[256];
    size_t request_size = (size_t)snprintf(request, sizeof request, "%s\r\n", argv[4]);
    size_t end_size = (size_t)snprintf(end, sizeof end, "%s\r\n", argv[5]);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(argv[1])),
                                  .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    if (connect(fd, (struct sockaddr *)&address, sizeof address) != 0) { perror("connect"); return 1; }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    static char buffer[1 << 20];
    size_t held = 0, matched = 0;
    int greeted = 0;
    long replies = 0;
    for (int i = 0; i < depth; ++i)
        write(fd, request, request_size);
    double start = now(), stop = start + seconds;
    while (now() < stop) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) { fprintf(stderr, "connection closed\n"); return 1; }
        for (ssize_t at = 0; at < got; ++at) {
            char c = buffer[at];
            if (!greeted) { greeted = c == '\n'; continue; }
            /* Track how much of END the tail of the stream matches; line starts only. */
            if (matched < end_size && c == end[matched] && (matched > 0 || held == 0)) {
                if (++matched == end_size) {
                    ++replies;
                    write(fd, request, request_size);
                    matched = 0;
                    held = 0;
                    continue;
                }
            } else {
                matched = 0;
            }
            held = c == '\n' ? 0 : held + 1;
        }
    }
    double elapsed = now() - start;
    printf("%ld %.3f %.1f\n", replies, elapsed, (double)replies / elapsed);
    return 0;
}
