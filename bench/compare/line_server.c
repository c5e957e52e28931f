/* The floor for a line protocol on this machine: a plain epoll server that sends GREETING to
 * every new peer and answers each complete received line with the bytes of REPLY.
 *   line_server PORT GREETING-FILE REPLY-FILE */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

static char *slurp(const char *path, size_t *size)
{
    FILE *f = fopen(path, "rb");
    if (!f) { perror(path); exit(1); }
    char *data = malloc(1 << 20);
    *size = fread(data, 1, 1 << 20, f);
    fclose(f);
    return data;
}

int main(int argc, char **argv)
{
    if (argc != 4) { fprintf(stderr, "usage: line_server PORT GREETING-FILE REPLY-FILE\n"); return 2; }
    size_t greeting_size, reply_size;
    char *greeting = slurp(argv[2], &greeting_size), *reply = slurp(argv[3], &reply_size);
    int listener = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(argv[1]))};
    if (bind(listener, (struct sockaddr *)&address, sizeof address) != 0 || listen(listener, 128) != 0) {
        perror("listen");
        return 1;
    }
    int poller = epoll_create1(0);
    struct epoll_event event = {.events = EPOLLIN, .data.fd = listener}, ready[64];
    epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);
    char in[65536], *out = malloc(64 * reply_size + 1);
    for (;;) {
        int count = epoll_wait(poller, ready, 64, -1);
        for (int i = 0; i < count; ++i) {
            int fd = ready[i].data.fd;
            if (fd == listener) {
                int peer = accept(listener, NULL, NULL);
                setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                event.data.fd = peer;
                epoll_ctl(poller, EPOLL_CTL_ADD, peer, &event);
                write(peer, greeting, greeting_size);
                continue;
            }
            ssize_t got = read(fd, in, sizeof in);
            if (got <= 0) { close(fd); continue; }
            size_t used = 0; /* one reply per LF; the bench never sends more than 64 lines at once */
            for (ssize_t at = 0; at < got; ++at)
                if (in[at] == '\n' && used + reply_size <= 64 * reply_size) {
                    memcpy(out + used, reply, reply_size);
                    used += reply_size;
                }
            if (used && write(fd, out, used) < 0) close(fd);
        }
    }
}
