/*
 * Moves log lines into a text pane in bounded steps and turns button and tray menu actions into
 * requests for a dispatcher. Lines come from the attached feed or directly through add_log_entry;
 * both paths meet in the _pending_lines queue, which _take_batch empties into the pane from a
 * single-shot timer, on showing or on a flush. The pane is built late, so its line limit is kept
 * apart until then. The tray icon is made late too, by a timer or, on xcb, by an announcement if
 * that comes first. The maintenance button's text follows only when on_operating_mode_changed is
 * called.
 */
#include "mainwindow/main_window.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include <QAbstractNativeEventFilter>
#include <QAction>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFont>
#include <QGuiApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QImageReader>
#include <QMenu>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QUrl>
#include <QShowEvent>
#include <QVBoxLayout>

#include "log/logger_proxy.h"
#include "log/logging.h"
#include "models/errors.h"
#include "models/version.h"
#include "platform/desktop_session.h"
#include "platform/tray_announcements.h"
#include "requests/request_dispatcher.h"

namespace {

const QString ENABLE_MAINTENANCE = QStringLiteral("Enable maintenance");
const QString DISABLE_MAINTENANCE = QStringLiteral("Disable maintenance");

QFont log_font()
{
    const platform::LogFont face = platform::log_font();
    QFont font(QString::fromUtf8(face.family));
    // A size of zero or less is no valid pixel size for Qt, so the font then keeps its default
    // size.
    if (face.pixel_size > 0)
        font.setPixelSize(face.pixel_size);
    return font;
}

// Names the reason for the debug log; a value without a case of its own also ends as "Unknown".
const char* reason_name(QSystemTrayIcon::ActivationReason reason)
{
    switch (reason) {
    case QSystemTrayIcon::Context:
        return "Context";
    case QSystemTrayIcon::DoubleClick:
        return "DoubleClick";
    case QSystemTrayIcon::Trigger:
        return "Trigger";
    case QSystemTrayIcon::MiddleClick:
        return "MiddleClick";
    case QSystemTrayIcon::Unknown:
        break;
    }
    return "Unknown";
}

// Each line of `entry` (a record may hold several, a trace) cut to `limit` characters and marked.
QString cut_for_display(const QString& entry, qsizetype limit, QLatin1String mark)
{
    // An entry within the limit cannot hold a line beyond it, so the usual short entry is returned
    // without a scan.
    if (entry.size() <= limit)
        return entry;
    QString shown;
    qsizetype start = 0;
    // The comparison includes the size itself so that a line feed at the end survives: one more
    // round then adds it with an empty line. With limit 4, "abcdef\nxy" becomes "abcd", the mark,
    // a line feed and "xy".
    while (start <= entry.size()) {
        qsizetype end = entry.indexOf(QLatin1Char('\n'), start);
        if (end < 0)
            end = entry.size();
        if (start > 0)
            shown.append(QLatin1Char('\n'));
        if (end - start <= limit) {
            shown.append(QStringView(entry).mid(start, end - start));
        } else {
            qsizetype cut = limit;
            // Never split a surrogate pair.
            if (entry.at(start + cut - 1).isHighSurrogate())
                --cut;
            shown.append(QStringView(entry).mid(start, cut));
            shown.append(mark);
        }
        start = end + 1;
    }
    return shown;
}

} // namespace

MainWindow::MainWindow(const WatchdogConfig& config, std::filesystem::path tray_icon_file, RequestDispatcher* requests,
                       QWidget* parent)
    : QDialog(parent), _log(logging::get_logger("mainwindow")), _config(config),
      _tray_icon_file(std::move(tray_icon_file)), _requests(requests)
{
    auto* layout = new QVBoxLayout(this);

    auto* buttons = new QHBoxLayout();
    button_openui = new QPushButton(QStringLiteral("Open Web UI"), this);
    button_maintenance = new QPushButton(ENABLE_MAINTENANCE, this);
    // A checkable button flips its state before it emits clicked, so _toggle_maintenance already
    // reads the state the user asked for.
    button_maintenance->setCheckable(true);
    button_quit = new QPushButton(QStringLiteral("Quit"), this);
    // In a dialog Return presses an auto-default button: a stray Return must not quit, switch
    // maintenance or open the UI.
    for (auto* button : {button_openui, button_maintenance, button_quit}) {
        button->setAutoDefault(false);
        buttons->addWidget(button);
    }
    buttons->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    layout->addLayout(buttons);

    connect(button_openui, &QPushButton::clicked, this, &MainWindow::_open_ui);
    connect(button_maintenance, &QPushButton::clicked, this, &MainWindow::_toggle_maintenance);
    connect(button_quit, &QPushButton::clicked, this, &MainWindow::quit_from_tray);

    _tmr_log_batch.setSingleShot(true);
    _tmr_log_batch.setInterval(LOG_BATCH_INTERVAL_MS);
    connect(&_tmr_log_batch, &QTimer::timeout, this, &MainWindow::_take_batch);

    _tmr_tray_creator.setSingleShot(true);
    connect(&_tmr_tray_creator, &QTimer::timeout, this, &MainWindow::_create_tray_icon);
    _tmr_tray_creator.start(TRAY_CREATION_INTERVAL_MS);
    // Installed before the first look, so that no announcement falls between the two.
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        _tray_announcements = platform::watch_tray_announcements(this, [this] { _create_tray_icon(); });

    setWindowTitle(QString::fromUtf8(APPNAME) + QStringLiteral(" v") + QString::fromUtf8(WATCHDOG_VERSION));
    resize(700, 400);
    // CustomizeWindowHint turns off the default title bar hints; only the title and the system
    // menu are asked for again, not the minimize, maximize or close button.
    setWindowFlags(Qt::Window | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint);
}

MainWindow::~MainWindow()
{
    // Nobody takes the feed's lines any more: it keeps none.
    if (_feed)
        _feed->set_batch_limits(LoggerProxy::BatchLimits{0, 0, 0});
}

// Builds the pane once and returns at once on later calls, so every user of the pane may call it
// first. The constructor must have set the layout before.
void MainWindow::_make_log_pane()
{
    if (_output_pane)
        return;
    _group_box = new QGroupBox(QStringLiteral("Log Output"), this);
    auto* group_layout = new QVBoxLayout(_group_box);
    _output_pane = new QPlainTextEdit(_group_box);
    _output_pane->setReadOnly(true);
    _output_pane->setAcceptDrops(false);
    _output_pane->setFont(log_font());
    // Applies a limit that was set before the pane existed; 0 leaves the pane unlimited.
    _output_pane->setMaximumBlockCount(_pane_block_limit);
    group_layout->addWidget(_output_pane);
    layout()->addWidget(_group_box);
}

QGroupBox* MainWindow::group_box()
{
    _make_log_pane();
    return _group_box;
}

QPlainTextEdit* MainWindow::output_pane()
{
    _make_log_pane();
    return _output_pane;
}

// show(), showNormal() and hide() all pass through this virtual method, so the pane exists
// whichever of them brings the window up.
void MainWindow::setVisible(bool visible)
{
    // Before the layout is set up for showing, so that the window comes up whole.
    if (visible)
        _make_log_pane();
    QDialog::setVisible(visible);
}

void MainWindow::set_max_history_lines(std::optional<std::int64_t> lines)
{
    if (lines && *lines < 0)
        throw RuntimeError("max_history must not be negative (got " + std::to_string(*lines) + ")");
    // Waiting lines go in under the old limit and the pane then trims them. Left in the queue,
    // they would still reach the pane with a later batch after a change to 0.
    flush_log_entries();
    if (!lines) {
        _max_lines.reset();
        _set_feed_limits();
        _pane_block_limit = 0; // the pane's "no limit"
        if (_output_pane)
            _output_pane->setMaximumBlockCount(_pane_block_limit);
        return;
    }
    // The pane counts its blocks in an int: 3000000000 lines become 2147483647 here instead of
    // overflowing in the cast below.
    const auto limit = std::min<std::int64_t>(*lines, std::numeric_limits<int>::max());
    _max_lines = static_cast<qsizetype>(limit);
    _set_feed_limits();
    // Zero must not be passed on as a block count, because the pane would take it as "no limit".
    // The lines are stopped in add_log_entry instead, and what is shown is cleared.
    if (limit == 0) {
        // No line reaches the pane any more; a pane not yet made stays empty anyway.
        if (_output_pane)
            _output_pane->clear();
        return;
    }
    _pane_block_limit = static_cast<int>(limit);
    if (_output_pane)
        _output_pane->setMaximumBlockCount(_pane_block_limit);
}

void MainWindow::attach_log_feed(LoggerProxy* feed)
{
    // Without this an earlier feed would go on triggering _take_feed for the new one. The slot is
    // a lambda and cannot be named, so every connection of this signal to the window is removed.
    if (_feed)
        disconnect(_feed, &LoggerProxy::lines_waiting, this, nullptr);
    _feed = feed;
    _set_feed_limits();
    connect(
        feed, &LoggerProxy::lines_waiting, this,
        [this] {
            if (isVisible())
                _take_feed();
        },
        Qt::QueuedConnection);
}

void MainWindow::_set_feed_limits()
{
    if (!_feed)
        return;
    // In bytes, no tighter than the pane's own bounds in characters: a character of the pane
    // comes from at most four bytes, so the feed never drops a line that the pane would show.
    LoggerProxy::BatchLimits limits;
    // Without a maximum the line limit stays at the default of BatchLimits, and the two byte
    // limits below still apply: 4 * 4096 = 16384 bytes for one line.
    if (_max_lines)
        limits.lines = static_cast<std::size_t>(*_max_lines);
    limits.bytes = 4 * static_cast<std::size_t>(PENDING_CHARACTERS);
    limits.line_bytes = 4 * static_cast<std::size_t>(DISPLAY_LINE_LIMIT);
    _feed->set_batch_limits(limits);
}

void MainWindow::_take_feed()
{
    if (!_feed)
        return;
    const LogLineBatch batch = _feed->take_batch();
    // Older entries than the pane keeps would leave it again at once: they are not converted.
    std::size_t index = 0;
    // With a maximum of 100 and a batch of 250 lines the loop starts at index 150 and converts the
    // newest 100. With a maximum of 0 it starts at the end and converts none.
    if (_max_lines && batch.size() > static_cast<std::size_t>(*_max_lines))
        index = batch.size() - static_cast<std::size_t>(*_max_lines);
    for (; index < batch.size(); ++index) {
        const std::string_view line = batch.line(index);
        add_log_entry(QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
    }
}

void MainWindow::add_log_entry(const QString& line)
{
    if (_max_lines == 0)
        return;
    _pending_lines.push_back(cut_for_display(line, DISPLAY_LINE_LIMIT, QLatin1String(CUT_MARK)));
    // _pending_characters is the sum of the sizes in _pending_lines after cutting. Each removal
    // must subtract the front entry's size before it is popped, as the entry is gone afterwards.
    _pending_characters += _pending_lines.back().size();
    // Lines beyond the limit would leave the pane again at once. A line may hold several (a
    // trace), so dropping whole entries here never drops one the pane would keep.
    while (_pending_lines.size() > 1 &&
           ((_max_lines && static_cast<qsizetype>(_pending_lines.size()) > *_max_lines) ||
            _pending_characters > PENDING_CHARACTERS)) {
        _pending_characters -= _pending_lines.front().size();
        _pending_lines.pop_front();
    }
    // A running timer is not restarted: the delay counts from the first line of a burst, otherwise
    // a steady stream would put the batch off without end. While hidden, the lines wait for
    // showEvent.
    if (isVisible() && !_tmr_log_batch.isActive())
        _tmr_log_batch.start();
}

void MainWindow::showEvent(QShowEvent* event)
{
    // The feed is emptied first so that its lines are already queued when the first batch is
    // taken. If more than one batch waits, _take_batch starts the timer for the rest.
    _take_feed();
    _take_batch();
    QDialog::showEvent(event);
}

void MainWindow::flush_log_entries()
{
    _take_feed();
    // This ends because each call removes at least one entry. It works for a hidden window too,
    // where the pane is made if anything waits.
    while (!_pending_lines.empty())
        _take_batch();
    _tmr_log_batch.stop();
}

void MainWindow::_take_batch()
{
    // A call from showEvent or a flush may come while the timer still runs; its timeout would be a
    // needless second round.
    _tmr_log_batch.stop();
    if (_pending_lines.empty())
        return;
    QString batch;
    // The first entry is taken whatever its size, so an oversized one cannot block the queue. The
    // strict comparison leaves room for the line feed: 200000 + 62143 = 262143 passes, and with
    // the line feed the batch is exactly 262144.
    while (!_pending_lines.empty() &&
           (batch.isEmpty() || batch.size() + _pending_lines.front().size() < BATCH_CHARACTERS)) {
        if (!batch.isEmpty())
            batch.append(QLatin1Char('\n'));
        batch.append(_pending_lines.front());
        _pending_characters -= _pending_lines.front().size();
        _pending_lines.pop_front();
    }
    // One append for the whole batch; it starts a new paragraph by itself, so the batch needs no
    // line feed at its end.
    output_pane()->appendPlainText(batch);
    // The rest waits for the timer instead of a loop here, so the event loop can handle input and
    // painting in between.
    if (!_pending_lines.empty())
        _tmr_log_batch.start();
}

// Closes nothing itself: it only submits the request, and without a dispatcher the log line is all
// that happens.
void MainWindow::quit_from_tray()
{
    _log->info("Shut down request from tray");
    if (_requests)
        _requests->submit(Request(RequestKind::QUIT));
}

void MainWindow::bring_up()
{
    showNormal();
    activateWindow();
}

void MainWindow::bring_down()
{
    hide();
}

void MainWindow::on_operating_mode_changed(WatchdogOperatingMode mode)
{
    const bool maintenance = mode == WatchdogOperatingMode::MAINTENANCE_MODE;
    // setChecked does not emit clicked, so showing a mode that was changed elsewhere does not send
    // a new mode request.
    button_maintenance->setChecked(maintenance);
    button_maintenance->setText(maintenance ? DISABLE_MAINTENANCE : ENABLE_MAINTENANCE);
}

void MainWindow::_create_tray_icon()
{
    // Both the timer and the tray announcement lead here; whichever comes second finds the icon
    // made.
    if (tray_icon)
        return;
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        _schedule_tray_retry();
        return;
    }

    auto* show_action = new QAction(QStringLiteral("&Show"), this);
    auto* hide_action = new QAction(QStringLiteral("&Hide"), this);
    auto* open_ui_action = new QAction(QStringLiteral("&Open Web UI"), this);
    auto* quit_action = new QAction(QStringLiteral("&Quit"), this);
    connect(show_action, &QAction::triggered, this, &MainWindow::bring_up);
    connect(hide_action, &QAction::triggered, this, &MainWindow::bring_down);
    connect(open_ui_action, &QAction::triggered, this, &MainWindow::_open_ui);
    connect(quit_action, &QAction::triggered, this, &MainWindow::quit_from_tray);

    // The window is the menu's parent because setContextMenu does not take ownership of it.
    tray_icon_menu = new QMenu(this);
    tray_icon_menu->addAction(show_action);
    tray_icon_menu->addAction(hide_action);
    tray_icon_menu->addSeparator();
    tray_icon_menu->addAction(open_ui_action);
    tray_icon_menu->addSeparator();
    tray_icon_menu->addAction(quit_action);

    tray_icon = new QSystemTrayIcon(this);
    tray_icon->setContextMenu(tray_icon_menu);

    const auto& image = _tray_icon_file;
    // PNG read by Qt's own reader: one that may guess asks every image format plugin, and loads
    // each with its libraries.
    QImageReader reader(QString::fromStdString(image.string()), "png");
    reader.setAutoDetectImageFormat(false);
    const QIcon icon(QPixmap::fromImage(reader.read()));
    // An unreadable image is only reported; the tray icon is still created with its menu.
    if (icon.isNull() || icon.availableSizes().isEmpty())
        _log->warn("Tray icon image not found: {}", image.string());
    tray_icon->setIcon(icon);
    setWindowIcon(icon);

    tray_icon->setToolTip(QStringLiteral("Felmar Watchdog"));
    connect(tray_icon, &QSystemTrayIcon::activated, this, &MainWindow::_tray_activated);
    tray_icon->show();
    // An announcement can arrive before the first timeout, while the timer is still running.
    _tmr_tray_creator.stop();
    _tray_announcements.reset();
}

void MainWindow::_schedule_tray_retry()
{
    if (_tray_announcements || _tmr_tray_creator.isActive())
        return;
    // The wait doubles from 500 ms to 1000, 2000, 4000 and 8000; the next, 16000, is over the
    // limit and the timer stays idle. The last look thus comes about 15.5 seconds after the start.
    _tray_retry_ms *= 2;
    if (_tray_retry_ms <= TRAY_RETRY_LIMIT_MS)
        _tmr_tray_creator.start(_tray_retry_ms);
}

void MainWindow::_tray_activated(QSystemTrayIcon::ActivationReason reason)
{
    _log->debug("Tray activated reason: {}", reason_name(reason));
    if (reason == QSystemTrayIcon::DoubleClick)
        show();
}

void MainWindow::_open_ui()
{
    QUrl address;
    address.setScheme(QStringLiteral("http"));
    address.setHost(QStringLiteral("localhost"));
    // The port comes from the configuration copied at construction, so a later change of the
    // caller's object does not reach it.
    address.setPort(static_cast<int>(_config.remote_endpoints.http_port));
    QDesktopServices::openUrl(address);
}

void MainWindow::_toggle_maintenance()
{
    if (_requests)
        _requests->submit(Request(RequestKind::SET_MODE, {},
                                  button_maintenance->isChecked() ? WatchdogOperatingMode::MAINTENANCE_MODE
                                                                  : WatchdogOperatingMode::NORMAL_OPERATION));
}
