#include "remotes/command/command_server.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <utility>
#include <vector>

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include <spdlog/spdlog.h>

#include "log/logging.h"
#include "models/errors.h"
#include "models/json_writer.h"
#include "models/records.h"
#include "models/text_form.h"
#include "models/utf8.h"
#include "platform/platform.h"
#include "platform/listening_socket.h"
#include "platform/system_io.h"
#include "requests/request_dispatcher.h"

namespace {

std::string peer_name(const QTcpSocket* peer)
{
    return peer->peerAddress().toString().toStdString() + ":" + std::to_string(peer->peerPort());
}

// Seconds since the epoch, as precise as the clock gives them.
double epoch_seconds()
{
    using namespace std::chrono;
    return static_cast<double>(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count()) / 1e9;
}

const char* state_word(const ProcessStatus& status)
{
    if (status.current_state == ProcessState::RUNNING)
        return "PS_FOUND";
    return status.last_errors.empty() ? "PS_NOTFOUND" : "PS_VANISHED";
}

} // namespace

CommandServer::CommandServer(std::int64_t listen_port, bool allow_shutdown, CommandContext context,
                             CommandServerLimits limits, QObject* parent)
    : QTcpServer(parent), _allow_shutdown(allow_shutdown), _context(std::move(context)), _limits(limits),
      _policy({static_cast<std::size_t>(std::max(limits.max_peers, 0)),
               static_cast<std::size_t>(std::max(limits.max_peers_per_address, 0)),
               static_cast<std::uint64_t>(std::max(limits.descriptor_reserve, 0))}),
      _log(logging::get_logger("command_server")),
      _requests(std::make_unique<RequestSubmitter>(_context.requests, this))
{
    connect(this, &QTcpServer::newConnection, this, &CommandServer::_on_new_connection);
    connect(this, &QTcpServer::acceptError, this, &CommandServer::_on_accept_error);
    if (listen_port < 0 || listen_port > 65535) {
        _log->error("Cannot listen on port {}: not a TCP port", listen_port);
        throw RuntimeError("Cannot listen");
    }
    if (!listen(QHostAddress::Any, static_cast<quint16>(listen_port))) {
        // The operator learns which port and why; the error itself keeps its fixed text.
        _log->error("Cannot listen on port {}: {}", listen_port, errorString().toStdString());
        throw RuntimeError("Cannot listen");
    }

    _commands = {
        {"BYE", {&CommandServer::_run_bye}},
        {"STATUS", {&CommandServer::_run_status}},
        {"ESTATUS", {&CommandServer::_run_extended_status}},
        {"REBOOT", {&CommandServer::_run_reboot, true}},
        {"HALT", {&CommandServer::_run_halt, true}},
        {"KILL", {&CommandServer::_run_kill, true}},
        {"KILLALL", {nullptr, true, ::Request(RequestKind::STOP_ALL), "302 Killall operation notified"}},
        {"MMODE", {&CommandServer::_run_mmode, true}},
        {"INFO", {&CommandServer::_run_info}},
        {"QUITWD", {nullptr, true, ::Request(RequestKind::QUIT), "304 Watchdog shutdown requested"}},
    };
}

CommandServer::~CommandServer() = default;

void CommandServer::incomingConnection(qintptr descriptor)
{
    const auto limit = platform::descriptor_limit();
    // Descriptors are handed out lowest first: this one's number is at least the count in use.
    std::optional<std::uint64_t> left;
    if (limit)
        left = *limit > static_cast<std::uint64_t>(descriptor) ? *limit - static_cast<std::uint64_t>(descriptor) : 0;
    const listener::Admission admission = _policy.admit(platform::peer_address(descriptor), left);
    if (admission != listener::Admission::ADMIT) {
        platform::close_socket_descriptor(descriptor);
        const auto now = listener::Clock::now();
        if (admission == listener::Admission::OVER_PEER_CAP) {
            if (_refused_from_peer.note(now))
                _log->warn("Too many command connections from one address: {} refused since the last report "
                           "(at most {} from one address)",
                           _refused_from_peer.take_count(), _limits.max_peers_per_address);
        } else if (_refused.note(now)) {
            _log->warn("Too many command connections: {} refused since the last report ({} peers connected, at most {})",
                       _refused.take_count(), _peers.size(), _limits.max_peers);
        }
        return;
    }
    QTcpServer::incomingConnection(descriptor);
}

void CommandServer::_on_accept_error(QAbstractSocket::SocketError)
{
    // Qt stops accepting after a failed accept (out of descriptors, mostly); the connection
    // waits in the backlog and is tried again shortly, without spinning on it.
    if (_accept_errors.note(listener::Clock::now())) {
        _accept_errors.take_count();
        _log->warn("Cannot accept a command connection: {}", errorString().toStdString());
    }
    QTimer::singleShot(1000, this, [this] { resumeAccepting(); });
}

void CommandServer::_on_new_connection()
{
    while (QTcpSocket* peer = nextPendingConnection()) {
        // Qt stops reading from the network once this much is buffered, so a peer that sends
        // without line ends is noticed (and dropped) with bounded memory.
        peer->setReadBufferSize(MAX_UNREAD_INPUT + 1);
        // Replies go out in one write per batch of requests; Nagle would only hold back the
        // tail of a long one until the peer's delayed acknowledgement.
        peer->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(peer, &QTcpSocket::readyRead, this, [this, peer] { _on_ready_read(peer); });
        connect(peer, &QTcpSocket::disconnected, this, [this, peer] { _on_disconnected(peer); });
        // Armed once per idle period, not at every line: restarting a timer on each request was a
        // good part of a round trip. When it fires early, it waits for the rest of the period.
        auto* idle = new QTimer(peer);
        idle->setSingleShot(true);
        connect(idle, &QTimer::timeout, peer, [this, peer] { _on_idle_timer(peer); });
        idle->start(_limits.idle_timeout);
        // A zero timer fires after the pending socket events: a posted call would run before them.
        auto* next_turn = new QTimer(peer);
        next_turn->setSingleShot(true);
        next_turn->setInterval(0);
        connect(next_turn, &QTimer::timeout, peer, [this, peer] { _on_ready_read(peer); });
        PeerState state;
        state.idle = idle;
        state.next_turn = next_turn;
        state.last_line.start();
        state.address = platform::peer_address(peer->socketDescriptor());
        _policy.opened(state.address);
        _peer_states.insert(peer, state);
        _peers.append(peer);
        _send_line(peer, "101 RAVERE Pv" + _context.protocol_version + " [" + platform::get_node_name() + "]");
        _deliver();
    }
}

void CommandServer::_on_disconnected(QTcpSocket* peer)
{
    // Reported once per socket, also after abort() from within this server.
    if (const auto state = _peer_states.constFind(peer); state != _peer_states.cend())
        _policy.closed(state->address);
    _peer_states.remove(peer);
    if (_peers.removeOne(peer))
        peer->deleteLater();
}

void CommandServer::_on_idle_timer(QTcpSocket* peer)
{
    const auto state = _peer_states.constFind(peer);
    if (state == _peer_states.cend())
        return;
    const auto idle_for = std::chrono::milliseconds(state->last_line.elapsed());
    if (idle_for < _limits.idle_timeout) {
        state->idle->start(_limits.idle_timeout - idle_for);
        return;
    }
    _log->info("Peer {} sent no command for {} s: disconnected", peer_name(peer),
               std::chrono::duration_cast<std::chrono::seconds>(_limits.idle_timeout).count());
    peer->abort();
}

void CommandServer::_pause(QTcpSocket* peer)
{
    const auto state = _peer_states.find(peer);
    if (state == _peer_states.end() || state->paused)
        return;
    state->paused = true;
    // Only while paused: every queued call wakes the event loop, once per round trip otherwise.
    // Queued, as bytesWritten is also emitted from within flush(), while lines are handled.
    state->drained = connect(peer, &QTcpSocket::bytesWritten, peer, [this, peer] { _on_bytes_written(peer); },
                             Qt::QueuedConnection);
}

void CommandServer::_on_bytes_written(QTcpSocket* peer)
{
    const auto state = _peer_states.find(peer);
    if (state != _peer_states.end() && state->paused && peer->bytesToWrite() <= _limits.paused_output / 2) {
        state->paused = false;
        disconnect(state->drained);
        _on_ready_read(peer);
    }
}

void CommandServer::_continue_later(QTcpSocket* peer)
{
    if (const auto state = _peer_states.constFind(peer); state != _peer_states.cend())
        state->next_turn->start();
}

void CommandServer::_on_ready_read(QTcpSocket* peer)
{
    const auto waits = [this, peer] {
        const auto state = _peer_states.constFind(peer);
        return state == _peer_states.cend() || state->paused || state->waiting;
    };
    if (waits())
        return;
    // Every complete line is answered, in order: a peer may send several commands at once and
    // then wait for all the replies. A peer that does not read them is not served further
    // until they drain; its input waits, and Qt stops reading from the network once the read
    // buffer is full.
    int handled = 0;
    while (peer->state() == QAbstractSocket::ConnectedState) {
        const qint64 waiting = peer->bytesToWrite() + _waiting_for(peer);
        if (waiting > _limits.paused_output) {
            if (waiting > _limits.max_output) {
                _log->warn("Peer {} does not read its replies ({} bytes waiting): disconnected", peer_name(peer),
                           waiting);
                peer->abort();
                return;
            }
            // Paused only by what the system does not take now: paused with nothing held, the
            // peer would wait for a bytesWritten that never comes.
            _deliver();
            if (peer->bytesToWrite() > _limits.paused_output) {
                _pause(peer);
                break;
            }
            continue;
        }
        if (handled == _limits.lines_per_turn) {
            if (peer->canReadLine())
                _continue_later(peer);
            break;
        }
        if (!peer->canReadLine()) {
            if (peer->bytesAvailable() > MAX_UNREAD_INPUT) {
                _log->warn("Peer {} sent more than {} bytes without a line end: disconnected", peer_name(peer),
                           MAX_UNREAD_INPUT);
                peer->abort();
                return;
            }
            break;
        }
        // Bounded by the read buffer size.
        const std::optional<QByteArray> line = line_content(peer->readLine());
        if (!line) {
            _log->warn("Peer {} sent a line longer than {} bytes: discarded", peer_name(peer), MAX_LINE_LENGTH);
            continue;
        }
        ++handled;
        _handle_line(peer, *line);
        // The next line is answered after this one's action, and the connection may be gone.
        if (waits())
            break;
    }
    // A handler may have ended the connection (BYE), and with it the peer's state.
    if (auto state = _peer_states.find(peer); handled > 0 && state != _peer_states.end())
        state->last_line.start();
    _deliver();
}

void CommandServer::append_epoch_text(std::string& out, double seconds)
{
    // Present-day times: the shortest digits that read back as the same value, laid out as
    // format_float lays out numbers below 1e16, without its string work (a line each).
    if (std::isfinite(seconds) && seconds >= 1.0 && seconds < 1e16) {
        char buffer[32];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed).ptr;
        const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
        out.append(text);
        if (text.find('.') == std::string_view::npos)
            out.append(".0");
        return;
    }
    out.append(format_float(seconds));
}

std::optional<QByteArray> CommandServer::line_content(QByteArray line)
{
    line.chop(line.endsWith("\r\n") ? 2 : 1);
    if (line.size() > MAX_LINE_LENGTH)
        return std::nullopt;
    return line;
}

std::optional<CommandServer::Request> CommandServer::parse_request(const QByteArray& content)
{
    // Dropped without a word: a log line for every two bytes of garbage would flood the log.
    if (!valid_utf8(std::string_view(content.constData(), static_cast<std::size_t>(content.size()))))
        return std::nullopt;
    const QString text = QString::fromUtf8(content).trimmed().toUpper();
    if (text.isEmpty())
        return std::nullopt;
    QStringList fields = text.split(':');
    Request request;
    request.word = fields.takeFirst();
    if (!fields.isEmpty())
        request.args = std::move(fields);
    return request;
}

std::string CommandServer::shown_arguments(const Arguments& args)
{
    std::optional<std::vector<std::string>> shown;
    if (args) {
        shown.emplace();
        for (const QString& arg : *args)
            shown->push_back(arg.toStdString());
    }
    return text_list(shown);
}

void CommandServer::_handle_line(QTcpSocket* peer, const QByteArray& line)
{
    const std::optional<Request> request = parse_request(line);
    if (!request)
        return;
    const QString& word = request->word;
    const Arguments& args = request->args;

    const auto command = _commands.constFind(word);
    if (command == _commands.cend()) {
        _send_line(peer, "500 Command unknown");
        return;
    }
    if (command->log)
        _log->info("Peer {} requested {} args: {}", peer_name(peer), word.toStdString(), shown_arguments(args));
    try {
        if (command->request)
            _carry_out(peer, *command->request, command->reply);
        else
            (this->*command->func)(peer, args);
    } catch (const std::exception& error) {
        // Nothing answers a fault here; the peer and the server go on.
        std::fprintf(stderr, "Error in the command handler of %s: %s: %s\n%s\n", word.toStdString().c_str(),
                     error_kind(error).c_str(), error.what(), error_trace(error).c_str());
    }
}

std::string& CommandServer::_output(QTcpSocket* peer)
{
    // Another peer's replies are sent first (a handler may have run the event loop).
    if (_pending_peer != peer)
        _deliver();
    _pending_peer = peer;
    return _pending;
}

qint64 CommandServer::_waiting_for(const QTcpSocket* peer) const
{
    return _pending_peer == peer ? static_cast<qint64>(_pending.size()) : 0;
}

void CommandServer::_send_line(QTcpSocket* peer, std::string_view text)
{
    _output(peer).append(text).append(EOL_SEQUENCE);
}

void CommandServer::_deliver()
{
    QTcpSocket* const peer = _pending_peer;
    // Nothing goes to a peer that has gone, or been dropped, since its replies were made.
    if (_pending.empty() || !peer || peer->state() != QAbstractSocket::ConnectedState) {
        _pending.clear();
        return;
    }
    std::string_view rest(_pending);
    if (peer->bytesToWrite() == 0) {
        // Straight to the system when Qt holds nothing of the peer's: through the socket's own
        // buffer, every reply switched its write notifier on and off again, and each switch
        // woke the event loop once more.
        const std::int64_t sent = platform::send_without_blocking(peer->socketDescriptor(), rest.data(), rest.size());
        if (sent > 0)
            rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    // What the system did not take waits in the socket, which sends it as the peer reads; an
    // error is left to the socket to find and report as the disconnection.
    if (!rest.empty()) {
        peer->write(rest.data(), static_cast<qint64>(rest.size()));
        peer->flush();
    }
    _pending.clear();
}

std::vector<ProcessStatus> CommandServer::_processes_status() const
{
    return _context.get_processes_status ? _context.get_processes_status() : std::vector<ProcessStatus>{};
}

void CommandServer::_run_bye(QTcpSocket* peer, const Arguments&)
{
    _deliver();
    peer->disconnectFromHost();
}

void CommandServer::_run_status(QTcpSocket* peer, const Arguments&)
{
    std::string& out = _output(peer);
    for (const ProcessStatus& status : _processes_status()) {
        // Assembled in place: this is the line monitoring tools ask for most.
        out.append("200 ").append(status.name).append(":").append(state_word(status)).append(":");
        append_epoch_text(out, epoch_seconds());
        out.append(":AS_UNAWARE").append(EOL_SEQUENCE);
    }
    const bool maintenance = _context.operating_mode() == WatchdogOperatingMode::MAINTENANCE_MODE;
    _send_line(peer, maintenance ? "210 MMODE:ON" : "210 MMODE:OFF");
    _send_line(peer, "220 Normal operation");
}

void CommandServer::_run_extended_status(QTcpSocket* peer, const Arguments&)
{
    for (const ProcessStatus& status : _processes_status())
        _send_line(peer, "240 " + to_json(status));
    _send_line(peer, "220 Normal operation");
}

void CommandServer::_run_reboot(QTcpSocket* peer, const Arguments&)
{
    _request_power_action(peer, RequestKind::REBOOT, "301 Beginning reboot operation");
}

void CommandServer::_run_halt(QTcpSocket* peer, const Arguments&)
{
    _request_power_action(peer, RequestKind::POWER_OFF, "302 Beginning halt operation");
}

void CommandServer::_request_power_action(QTcpSocket* peer, RequestKind kind, std::string_view accepted)
{
    if (!_allow_shutdown) {
        _send_line(peer, "403 Access denied");
        return;
    }
    _carry_out(peer, ::Request(kind), accepted);
}

void CommandServer::_carry_out(QTcpSocket* peer, ::Request request, std::string_view reply)
{
    const auto state = _peer_states.find(peer);
    if (state == _peer_states.end())
        return;
    state->waiting = true;
    // Told here, on this server's thread, once carried out: at once when that is the dispatcher's.
    const bool submitted = _requests->submit(std::move(request), [this, peer = QPointer<QTcpSocket>(peer), reply] {
        _on_carried_out(peer, reply);
    });
    if (!submitted)
        state->waiting = false;
}

void CommandServer::_on_carried_out(const QPointer<QTcpSocket>& peer, std::string_view reply)
{
    if (!peer)
        return;
    const auto state = _peer_states.find(peer);
    if (state == _peer_states.end())
        return;
    state->waiting = false;
    _send_line(peer, reply);
    // A quit or a power request may end this process soon: the reply goes to the system now.
    _deliver();
    _continue_later(peer);
}

void CommandServer::_run_kill(QTcpSocket* peer, const Arguments& args)
{
    if (!args) {
        _send_line(peer, "550 Syntax error");
        return;
    }
    const QString& name = args->front();
    if (!_context.check_process_name || !_context.check_process_name(name.toStdString())) {
        _send_line(peer, "502 Cannot kill");
        return;
    }
    _carry_out(peer, ::Request(RequestKind::STOP, name), "302 Kill operation notified");
}

void CommandServer::_run_mmode(QTcpSocket* peer, const Arguments& args)
{
    const QString mode = args ? args->front() : QString();
    if (mode == "ON") {
        _carry_out(peer, ::Request(RequestKind::SET_MODE, {}, WatchdogOperatingMode::MAINTENANCE_MODE),
                   "320 Entering maintenance mode");
    } else if (mode == "OFF") {
        _carry_out(peer, ::Request(RequestKind::SET_MODE, {}, WatchdogOperatingMode::NORMAL_OPERATION),
                   "321 Leaving maintenance mode");
    } else {
        _send_line(peer, "550 Syntax error");
    }
}

void CommandServer::_run_info(QTcpSocket* peer, const Arguments&)
{
    _send_line(peer, "210 " + _context.app_name + " v" + _context.version);
    _send_line(peer, "211 Node  : " + platform::get_node_name());
    _send_line(peer, "212 OS    : " + platform::get_os_version());
    _send_line(peer, "213 CPU   : " + platform::get_cpu());
    _send_line(peer, "214 RAM   : " + platform::get_ram_stats());
    _send_line(peer, "215 FSpace: " + platform::get_free_space());
}
