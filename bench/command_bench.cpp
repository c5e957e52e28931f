// Command protocol figures, measured on the real watchdog binary supervising 20 sleeping
// children:
//   - STATUS round trips per second over one connection (send, wait for the whole reply),
//     beside the same ping-pong against a bare echo server as the floor of this machine;
//   - pipelined: STATUS requests sent 100 at a time, replies per second;
//   - a peer that sends STATUS without end and never reads: the median STATUS round trip of
//     another connection meanwhile, beside the same without it, and the watchdog's RSS;
//   - 127 peers connected at once (the server's cap of 128, less the control connection), each
//     asking STATUS in every round: all answered, the round trips per second over all of them,
//     and the watchdog's RSS before and with them.
// The watchdog holds a machine-wide single-instance lock: run nothing else that starts it.
// WD_BINARY=<path> runs another build of the watchdog than the one built with this.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Builds a throwaway configuration, starts the watchdog on it and drives it as a client over
// loopback TCP, printing figures phase by phase. The phases run one after another in main against
// the same watchdog. The first connection, control, lasts through them all: it shows that the
// children are up, times the plain, pipelined and flooded cases, and finally requests the
// shutdown. Each phase must read its replies down to the end marker, since leftover bytes in a
// Peer's buffer would be taken for answers in the next phase.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Used both for the number of configured sleepers and for the number of process lines a complete
// reply must hold, so the two stay in step.
constexpr int PROCESSES = 20;
constexpr int PEERS = 127;
constexpr auto ROUND_TRIP_TIME = 3s;
constexpr int PEER_ROUNDS = 20;
constexpr int PIPELINE_DEPTH = 100;
// A reply spans many lines and carries no length, so a reader knows it is whole only when this
// line has arrived. Reads block until it does.
constexpr std::string_view REPLY_END = "220 Normal operation\r\n";

// std::exit leaves main's cleanup undone, so the temporary directory stays behind and the
// stderr.txt named in a message can still be read.
[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "command_bench: %s\n", what.c_str());
    std::exit(1);
}

// A socket listening on a free loopback port.
int listen_loopback(int* port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port in the zeroed address is 0, which lets the kernel choose a free one. Only after
    // bind does getsockname have a number to report.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        fail("no free port");
    *port = ntohs(address.sin_port);
    // The caller owns the descriptor and must close it.
    return fd;
}

// The listening socket is closed before returning, because the watchdog has to bind the port
// itself.
int free_port()
{
    int port = 0;
    ::close(listen_loopback(&port));
    return port;
}

// Gives -1 when the file cannot be opened or has no VmRSS line, as for a process that has ended.
// For "VmRSS:    5120 kB" the six characters of the label are skipped, strtol passes over the
// blanks and stops at the unit, giving 5120.
long rss_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// One blocking protocol connection.
class Peer {
public:
    // A refused connection is recorded, not fatal, because main uses this constructor to poll a
    // watchdog that may not be listening yet.
    explicit Peer(int port)
    {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Without TCP_NODELAY a small request could be held back until earlier data is
        // acknowledged, and the figures would show that delay instead of the server.
        const int on = 1;
        ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        _connected = ::connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Peer() { ::close(_fd); }
    // The destructor closes _fd, so a copy would close the same descriptor twice. This is why the
    // many peers are held through unique_ptr.
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool connected() const { return _connected; }

    // The kernel may take only part of the text, so the rest is offered again until none is left.
    // MSG_NOSIGNAL turns a closed connection into an error return that fail can report, where
    // SIGPIPE would kill the bench silently.
    void send(std::string_view text)
    {
        while (!text.empty()) {
            const ssize_t sent = ::send(_fd, text.data(), text.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                fail("send failed");
            text.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    // Reads until `end` has arrived; returns everything up to and including it.
    std::optional<std::string> read_until(std::string_view end)
    {
        std::size_t found;
        // The buffer is searched before the first recv, so a reply that came in with an earlier
        // one is returned without waiting. The search covers the whole buffer each time, which
        // finds a marker split across two chunks.
        while ((found = _buffer.find(end)) == std::string::npos) {
            char chunk[65536];
            const ssize_t got = ::recv(_fd, chunk, sizeof chunk, 0);
            // 0 means that the other side closed and a negative value is an error; both give
            // nullopt.
            if (got <= 0)
                return std::nullopt;
            _buffer.append(chunk, static_cast<std::size_t>(got));
        }
        std::string text = _buffer.substr(0, found + end.size());
        // Bytes after the marker stay for the next call. Pipelining depends on this, since one
        // recv can bring several replies.
        _buffer.erase(0, found + end.size());
        return text;
    }

private:
    int _fd = -1;
    bool _connected = false;
    std::string _buffer;
};

// The median STATUS round trip of `peer` over `duration`, in microseconds.
double median_round_trip_us(Peer& peer, Clock::duration duration)
{
    std::vector<double> times;
    const auto start = Clock::now();
    while (Clock::now() - start < duration) {
        const auto sent = Clock::now();
        peer.send("STATUS\n");
        if (!peer.read_until(REPLY_END))
            fail("connection lost");
        // The time covers the whole reply, not just its first byte, and only one request of this
        // peer is under way at a time.
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    // Only the middle element has to be in its sorted place, so a full sort is not needed. With an
    // even count the upper middle is taken: of 4 samples, the third smallest.
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

// Sends STATUS lines to `port` until `stop`, reading nothing; counts the bytes taken.
void flood_without_reading(int port, const std::atomic<bool>& stop, std::atomic<long long>& sent)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connect so that it applies from the handshake on. With little room on this side,
    // unread replies soon back up towards the watchdog.
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fail("flooding peer not connected");
    std::string chunk;
    // Ends at the first whole line that reaches 65536 bytes: 9363 lines of 7 bytes, 65541 in all.
    while (chunk.size() < 65536)
        chunk += "STATUS\n";
    while (!stop) {
        // MSG_DONTWAIT keeps the thread from hanging in send once the watchdog takes no more, so
        // that it still gets to see `stop`.
        const ssize_t count = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            sent += count;
        } else if (count < 0 && errno == EAGAIN) {
            // Waits for room without spinning, but at most 100 ms, which bounds how long the join
            // in main can take.
            pollfd entry{fd, POLLOUT, 0};
            ::poll(&entry, 1, 100);
        } else {
            // If the connection is lost or closed, the flood just ends and the bytes counted so
            // far stand.
            break;
        }
    }
    ::close(fd);
}

// Round trips per second against a child process that echoes what it reads: the cost of the
// loopback and of two wake-ups, which no server can go below.
double echo_round_trips_per_second()
{
    int port = 0;
    // Listening starts before the fork, so the parent's connect succeeds even if the child has not
    // reached accept yet.
    const int listener = listen_loopback(&port);
    const pid_t echo = ::fork();
    // The child leaves through _exit, because an ordinary exit would also flush its copy of the
    // parent's buffered output and print earlier figures twice.
    if (echo == 0) {
        const int fd = ::accept(listener, nullptr, nullptr);
        char buffer[4096];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
            if (::write(fd, buffer, static_cast<std::size_t>(got)) != got)
                break;
        ::_exit(0);
    }
    ::close(listener);
    long round_trips = 0;
    double seconds = 0;
    {
        // The inner block closes this connection before waitpid. Were it still open, the child
        // would stay in read and waitpid would not return.
        Peer peer(port);
        const auto start = Clock::now();
        while (Clock::now() - start < ROUND_TRIP_TIME) {
            peer.send("STATUS\n");
            if (!peer.read_until("\n"))
                fail("echo lost");
            ++round_trips;
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    } // closed: the echo ends
    ::waitpid(echo, nullptr, 0);
    return round_trips / seconds;
}

// Counts matches that do not overlap. `what` must not be empty, as the search would then never
// move on.
int count(const std::string& text, std::string_view what)
{
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

} // namespace

int main()
{
    char dir_template[] = "/tmp/command-bench-XXXXXX";
    const char* dir = ::mkdtemp(dir_template);
    if (!dir)
        fail("no temporary directory");
    const int port = free_port();
    const std::string config_path = std::string(dir) + "/wdconf.yaml";
    {
        std::ofstream config(config_path);
        config << "options:\n  quit_key:\n  show_key:\n  hide_key:\n  log_target: file://" << dir << "/wd.log\n"
               << "remote_endpoints:\n  command_server_port: " << port << "\n  http_port: " << free_port()
               << "\n  prometheus_port: " << free_port() << "\n  allow_shutdown: false\nprocesses:\n";
        for (int i = 0; i < PROCESSES; ++i)
            config << "  - {name: sleeper-" << i << ", program: /bin/sleep, arguments: '3600', autostart_delay: 0}\n";
    }

    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (std::string(dir) + "/stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // WD_BINARY in the environment runs another build, an earlier one for instance.
    const char* binary = std::getenv("WD_BINARY");
    if (!binary || !*binary)
        binary = WD_BINARY;
    char* argv[] = {const_cast<char*>(binary), const_cast<char*>("-c"), const_cast<char*>(config_path.c_str()),
                    nullptr};
    pid_t watchdog = 0;
    if (posix_spawn(&watchdog, binary, &actions, nullptr, argv, environ) != 0)
        fail("cannot start the watchdog");
    posix_spawn_file_actions_destroy(&actions);

    std::optional<Peer> control;
    for (auto deadline = Clock::now() + 20s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
        control.emplace(port);
        if (control->connected())
            break;
        int status = 0;
        if (::waitpid(watchdog, &status, WNOHANG) == watchdog)
            fail("the watchdog ended at start (another instance running?); see " + std::string(dir) + "/stderr.txt");
    }
    if (!control || !control->connected() || !control->read_until("]\r\n"))
        fail("no greeting");

    // Every child running, so each reply carries 20 process lines.
    std::string reply;
    for (auto deadline = Clock::now() + 20s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
        control->send("STATUS\n");
        reply = control->read_until(REPLY_END).value_or("");
        if (count(reply, ":PS_FOUND:") == PROCESSES)
            break;
    }
    if (count(reply, ":PS_FOUND:") != PROCESSES)
        fail("the children did not all start:\n" + reply);
    const long rss_before = rss_kib(watchdog);

    long round_trips = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < ROUND_TRIP_TIME) {
        control->send("STATUS\n");
        if (!control->read_until(REPLY_END))
            fail("connection lost");
        ++round_trips;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("one connection, %d processes: %ld STATUS round trips in %.2f s = %.0f/s (%.1f us each, %zu bytes)\n",
                PROCESSES, round_trips, seconds, round_trips / seconds, seconds / round_trips * 1e6, reply.size());

    std::printf("same ping-pong against a bare echo server: %.0f/s\n", echo_round_trips_per_second());

    std::string burst;
    for (int i = 0; i < PIPELINE_DEPTH; ++i)
        burst += "STATUS\n";
    long pipelined = 0;
    const auto pipeline_start = Clock::now();
    while (Clock::now() - pipeline_start < ROUND_TRIP_TIME) {
        control->send(burst);
        for (int i = 0; i < PIPELINE_DEPTH; ++i)
            if (!control->read_until(REPLY_END))
                fail("connection lost");
        pipelined += PIPELINE_DEPTH;
    }
    const double pipeline_seconds = std::chrono::duration<double>(Clock::now() - pipeline_start).count();
    std::printf("pipelined, %d requests per write: %.0f STATUS replies/s\n", PIPELINE_DEPTH,
                pipelined / pipeline_seconds);

    const double quiet_us = median_round_trip_us(*control, 2s);
    const long rss_before_flood = rss_kib(watchdog);
    std::atomic<bool> stop_flood{false};
    std::atomic<long long> flood_sent{0};
    std::thread flooder([&] { flood_without_reading(port, stop_flood, flood_sent); });
    const double flooded_us = median_round_trip_us(*control, 3s);
    const long rss_flooded = rss_kib(watchdog);
    stop_flood = true;
    flooder.join();
    std::printf("a peer sending STATUS without reading (%.1f MB taken in 3 s): median round trip of another "
                "connection %.1f us, %.1f us without it (ratio %.2f); watchdog RSS %ld KiB before, %ld KiB with it\n",
                static_cast<double>(flood_sent.load()) / 1e6, flooded_us, quiet_us, flooded_us / quiet_us,
                rss_before_flood, rss_flooded);

    // Each peer is taken in (its greeting read) before the next connects, so the listen
    // backlog never overflows; all stay connected together.
    std::vector<std::unique_ptr<Peer>> peers;
    const auto connect_start = Clock::now();
    for (int i = 0; i < PEERS; ++i) {
        auto& peer = peers.emplace_back(std::make_unique<Peer>(port));
        if (!peer->connected() || !peer->read_until("]\r\n"))
            fail("peer " + std::to_string(i) + " not connected");
    }
    const double connect_seconds = std::chrono::duration<double>(Clock::now() - connect_start).count();
    const long rss_peers = rss_kib(watchdog);

    int answered = 0;
    const auto peers_start = Clock::now();
    for (int round = 0; round < PEER_ROUNDS; ++round) {
        for (auto& peer : peers)
            peer->send("STATUS\n");
        for (auto& peer : peers) {
            const auto text = peer->read_until(REPLY_END);
            answered += text && count(*text, ":PS_FOUND:") == PROCESSES;
        }
    }
    const double peers_seconds = std::chrono::duration<double>(Clock::now() - peers_start).count();
    const long rss_after = rss_kib(watchdog);
    std::printf("%d peers connected at once (in %.2f s): %d of %d STATUS requests answered in full, "
                "%.0f round trips/s\n",
                PEERS, connect_seconds, answered, PEERS * PEER_ROUNDS, answered / peers_seconds);
    std::printf("watchdog RSS: %ld KiB with one peer, %ld KiB with %d peers connected, %ld KiB after %d rounds\n",
                rss_before, rss_peers, PEERS, rss_after, PEER_ROUNDS);

    peers.clear();
    control->send("QUITWD\n");
    if (!control->read_until("304 Watchdog shutdown requested\r\n"))
        fail("no reply to QUITWD");
    int status = 0;
    ::waitpid(watchdog, &status, 0);
    std::printf("watchdog ended with status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    std::filesystem::remove_all(dir);
    return answered == PEERS * PEER_ROUNDS ? 0 : 1;
}
