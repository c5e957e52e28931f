#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

#include "models/enums.h"
#include "remotes/listener/connection_policy.h"
#include "requests/request.h"
#include "requests/watchdog_view.h"

class QTimer;
class RequestDispatcher;
class RequestSubmitter;

namespace spdlog {
class logger;
}

// What the server reads from the application and where it asks for actions; the server holds
// no other component. A view without process functions shows no processes; without a
// dispatcher an action is not carried out and its line gets no reply.
struct CommandContext : WatchdogView {
    std::string app_name;
    std::string version;
    std::string protocol_version;
    RequestDispatcher* requests = nullptr;
};

// Bounds that keep one peer, or many, from taking the server's event loop, the memory or the
// descriptors of the program. The defaults are the production values; tests shrink them.
struct CommandServerLimits {
    // Connections beyond this many are closed as soon as they are accepted.
    int max_peers = 128;
    // The same for the connections from one address (a fleet's tools may share a proxy).
    int max_peers_per_address = 128;
    // Descriptors left to the rest of the program (children, the other servers, files): a
    // connection is refused when accepting it left fewer free below the soft limit.
    int descriptor_reserve = 128;
    // A peer that sends no line for this long is disconnected.
    std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
    // With more replies than this waiting to be sent, no further line of the peer is read until
    // they have drained to half of it.
    qint64 paused_output = 1 << 20;
    // With more than this waiting (one reply beyond the bound above), the peer is disconnected.
    qint64 max_output = 4 << 20;
    // Lines handled for one peer in one turn of the event loop; the rest wait for the next turn,
    // so that other peers and timers (and, on the main thread, children) are served in between.
    int lines_per_turn = 64;
};

// The TCP line protocol for monitoring and control tools: a greeting on connection, then one
// command per line, each answered with numbered reply lines ending in CR LF. Lives on one thread
// (see CommandServerThread). An action is submitted to the dispatcher and answered once it has
// been carried out; the peer's later lines wait for that reply, other peers do not.
class CommandServer : public QTcpServer {
    Q_OBJECT
public:
    // The arguments after the command word; absent when the line holds no ":".
    using Arguments = std::optional<QStringList>;
    using Handler = void (CommandServer::*)(QTcpSocket* peer, const Arguments& args);
    // A command word: its handler, or the action it asks for with the reply once carried out.
    struct Command {
        Handler func = nullptr;
        bool log = false;
        std::optional<::Request> request = std::nullopt;
        std::string_view reply = {};
    };

    static constexpr std::string_view EOL_SEQUENCE = "\r\n";
    // A longer line is discarded up to its line end.
    static constexpr qint64 MAX_LINE_LENGTH = 4 * 1024;
    // A peer with more unread input and no complete line is disconnected.
    static constexpr qint64 MAX_UNREAD_INPUT = 64 * 1024;

    // Listens on every IPv4 and IPv6 interface; throws RuntimeError "Cannot listen" when it cannot.
    CommandServer(std::int64_t listen_port, bool allow_shutdown, CommandContext context,
                  CommandServerLimits limits = {}, QObject* parent = nullptr);
    ~CommandServer() override;

    // Connected peers, in order of connection.
    const QList<QTcpSocket*>& peers() const { return _peers; }

    // One command as a line asks for it: the command word and its arguments, upper case.
    struct Request {
        QString word;
        Arguments args;
    };
    // A line as read, without its line end (LF or CR LF); none when it is too long to answer.
    static std::optional<QByteArray> line_content(QByteArray line);
    // The command of a line's content: its trimmed text split at ":". None for content that is
    // not valid UTF-8 or only blanks.
    static std::optional<Request> parse_request(const QByteArray& content);
    // Appends <time> of a STATUS line: `seconds` as format_float writes it.
    static void append_epoch_text(std::string& out, double seconds);
    // The arguments as the log line of a command shows them.
    static std::string shown_arguments(const Arguments& args);

protected:
    // Refuses a connection beyond the limits before Qt makes a socket of it.
    void incomingConnection(qintptr descriptor) override;

private:
    std::vector<ProcessStatus> _processes_status() const;
    void _on_new_connection();
    void _on_accept_error(QAbstractSocket::SocketError error);
    // Disconnects the peer when it has sent no line for the idle timeout.
    void _on_idle_timer(QTcpSocket* peer);
    // Reads no further line of the peer until its replies have drained.
    void _pause(QTcpSocket* peer);
    // Goes on with the peer's buffered lines once its replies have drained.
    void _on_bytes_written(QTcpSocket* peer);
    // Runs _on_ready_read for the peer again once the event loop has served the others.
    void _continue_later(QTcpSocket* peer);
    void _on_ready_read(QTcpSocket* peer);
    void _on_disconnected(QTcpSocket* peer);
    void _handle_line(QTcpSocket* peer, const QByteArray& line);
    void _send_line(QTcpSocket* peer, std::string_view text);
    // The replies to `peer` not yet handed to its socket; those of any other peer are sent first.
    std::string& _output(QTcpSocket* peer);
    qint64 _waiting_for(const QTcpSocket* peer) const;
    // Hands the replies collected so far to the socket: one send per turn, not one per line.
    void _deliver();

    void _run_bye(QTcpSocket* peer, const Arguments& args);
    void _run_status(QTcpSocket* peer, const Arguments& args);
    void _run_extended_status(QTcpSocket* peer, const Arguments& args);
    void _run_reboot(QTcpSocket* peer, const Arguments& args);
    void _run_halt(QTcpSocket* peer, const Arguments& args);
    void _run_kill(QTcpSocket* peer, const Arguments& args);
    void _run_mmode(QTcpSocket* peer, const Arguments& args);
    void _run_info(QTcpSocket* peer, const Arguments& args);
    // REBOOT and HALT: refused unless shutdown is allowed, else carried out and then accepted.
    void _request_power_action(QTcpSocket* peer, RequestKind kind, std::string_view accepted);
    // Submits `request`; the peer's lines wait until it has been carried out and `reply` sent.
    void _carry_out(QTcpSocket* peer, ::Request request, std::string_view reply);
    void _on_carried_out(const QPointer<QTcpSocket>& peer, std::string_view reply);

    const bool _allow_shutdown;
    const CommandContext _context;
    const CommandServerLimits _limits;
    listener::ConnectionPolicy _policy;
    listener::WarningRate _refused;
    listener::WarningRate _refused_from_peer;
    listener::WarningRate _accept_errors;
    std::shared_ptr<spdlog::logger> _log;
    QList<QTcpSocket*> _peers;
    struct PeerState {
        QTimer* idle = nullptr; // a child of the socket
        QElapsedTimer last_line;     // since the last line handled (or the connection)
        bool paused = false;         // lines wait until the replies drain
        bool waiting = false;        // lines wait until the action asked for has been carried out
        QMetaObject::Connection drained; // bytesWritten, while paused
        QTimer* next_turn = nullptr; // a child of the socket; for the lines left over
        std::string address;         // the peer's, as the connection policy counts it
    };
    QHash<QTcpSocket*, PeerState> _peer_states;
    QHash<QString, Command> _commands;
    // Replies of the turn, sent together; kept to avoid an allocation per reply.
    std::string _pending;
    QPointer<QTcpSocket> _pending_peer;
    // Last: no completion arrives once the server has begun to go.
    std::unique_ptr<RequestSubmitter> _requests;
};
