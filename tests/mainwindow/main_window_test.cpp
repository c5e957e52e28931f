/*
 * Drives the main window on Qt's offscreen platform: its layout, log pane, buttons and the ways it
 * is shown and hidden. Log lines enter through add_log_entry, the proxy's per-line signal or
 * attach_log_feed, and pane_lines flushes what still waits before it reads the pane back. Button
 * clicks become requests in a journal that handles them on the same thread, so a test can check
 * them right after the click. main creates the application and the logging set-up that the tests
 * share through log_feed.
 */
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QEventLoop>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QUrl>

#include "log/buffer_handler.h"
#include "log/logger_proxy.h"
#include "log/logging.h"
#include "mainwindow/main_window.h"
#include "models/errors.h"
#include "private_network.h"
#include "request_journal.h"

namespace {

// Set in main before the tests run, and again when the burst test ends, since that test calls
// logging::init anew. Read it where it is needed and keep no copy from one test to another.
LoggerProxy* log_feed = nullptr;

// Flushes first, so lines that still wait for a batch are included. Tests that check the batching
// itself read the document directly instead, as the flush would hide it.
QStringList pane_lines(MainWindow& window)
{
    window.flush_log_entries();
    QStringList lines;
    for (auto block = window.output_pane()->document()->begin(); block.isValid(); block = block.next())
        lines.append(block.text());
    // An empty document still has one empty block, which is taken as no lines. A pane holding a
    // single empty line therefore reads as empty too.
    if (lines == QStringList{QString()})
        return {};
    return lines;
}

class Window : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before the window is built; the Web UI test expects this port in the address that is
        // opened.
        _config.remote_endpoints.http_port = 19852;
        _window = std::make_unique<MainWindow>(_config, "orvlicon.png", _requests.dispatcher());
    }

    WatchdogConfig _config;
    // The modes of the SET_MODE requests in the order asked. Google Test builds a new fixture for
    // each test, so the list starts empty.
    std::vector<WatchdogOperatingMode> _asked_modes;
    // The window's requests, carried out at once on this thread.
    RequestJournal _requests{RequestJournal::Where::THIS_THREAD, [this](const Request& request) {
                                 // Only mode switches are noted here; other requests, such as
                                 // QUIT, are checked through the journal's own list.
                                 if (request.kind == RequestKind::SET_MODE)
                                     _asked_modes.push_back(request.mode);
                             }};
    // Declared last and so destroyed first, while the journal behind its dispatcher and the list
    // of modes still exist.
    std::unique_ptr<MainWindow> _window;
};

TEST_F(Window, StartsHiddenWithButtonsThenTheLogPane)
{
    EXPECT_FALSE(_window->isVisible());
    EXPECT_EQ(_window->windowTitle(), "ORVL Watchdog v5.2.2");
    EXPECT_EQ(_window->size(), QSize(700, 400));
    // Compared as a whole: CustomizeWindowHint turns off the default title bar hints, so a
    // minimise, maximise or close button added to the flags would fail here.
    EXPECT_EQ(_window->windowFlags(),
              Qt::Window | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                  | Qt::WindowSystemMenuHint);

    // Top row: the three buttons at the left, kept there by the spacer.
    auto* row = qobject_cast<QHBoxLayout*>(_window->layout()->itemAt(0)->layout());
    // The cast gives null if the first item is not a horizontal layout. This check and the count
    // below end the test before a null item is dereferenced.
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(row->count(), 4);
    EXPECT_EQ(row->itemAt(0)->widget(), _window->button_openui);
    EXPECT_EQ(row->itemAt(1)->widget(), _window->button_maintenance);
    EXPECT_EQ(row->itemAt(2)->widget(), _window->button_quit);
    ASSERT_NE(row->itemAt(3)->spacerItem(), nullptr);
    EXPECT_EQ(row->itemAt(3)->expandingDirections(), Qt::Horizontal);
    EXPECT_EQ(_window->button_openui->text(), "Open Web UI");
    EXPECT_EQ(_window->button_maintenance->text(), "Enable maintenance");
    EXPECT_TRUE(_window->button_maintenance->isCheckable());
    EXPECT_FALSE(_window->button_maintenance->isChecked());
    EXPECT_EQ(_window->button_quit->text(), "Quit");

    // Below them the log pane, made only when first asked for.
    EXPECT_FALSE(_window->has_log_pane());
    // Asking for the group box is what makes the pane, so has_log_pane has to be checked before
    // this call.
    QGroupBox* group_box = _window->group_box();
    ASSERT_TRUE(_window->has_log_pane());
    EXPECT_EQ(_window->layout()->itemAt(1)->widget(), group_box);
    EXPECT_EQ(group_box->title(), "Log Output");
    EXPECT_EQ(_window->output_pane()->parentWidget(), group_box);
    EXPECT_TRUE(_window->output_pane()->isReadOnly());
    EXPECT_FALSE(_window->output_pane()->acceptDrops());
    EXPECT_EQ(_window->output_pane()->font().family(), "DejaVu Sans Mono");
    EXPECT_EQ(_window->output_pane()->font().pixelSize(), 10);

    // No system tray on this platform: no icon, and none for the window.
    EXPECT_EQ(_window->tray_icon, nullptr);
    EXPECT_TRUE(_window->windowIcon().isNull());
}

struct HistoryCase {
    const char* what;
    // nullopt removes the limit, while 0 keeps no line at all.
    std::optional<std::int64_t> max_history;
    std::vector<QStringList> batches; // each reaches the pane before the next is added
    QStringList expected;
};

QStringList numbered(const QString& prefix, int from, int to)
{
    QStringList lines;
    for (int i = from; i <= to; ++i)
        lines.append(prefix + QString::number(i));
    return lines;
}

// The limit counts lines, not entries: "a\nb", "c" and "d\ne" are three entries but five lines, so
// a limit of 3 leaves c, d and e.
TEST_F(Window, PaneKeepsTheLatestMaxHistoryLines)
{
    const std::vector<HistoryCase> cases{
        {"2001 lines keep 2000", 2000, {numbered("line ", 1, 2001)}, numbered("line ", 2, 2001)},
        {"2000 lines, then one more", 2000, {numbered("line ", 1, 2000), {"line 2001"}}, numbered("line ", 2, 2001)},
        {"null keeps every line", std::nullopt, {numbered("line ", 1, 2500)}, numbered("line ", 1, 2500)},
        {"0 keeps none", 0, {numbered("line ", 1, 5)}, {}},
        {"an entry of several lines counts each", 3, {{"a\nb", "c", "d\ne"}}, {"c", "d", "e"}},
        {"a trace beyond the limit", 3, {{"x"}, {"a\nb\nc\nd"}}, {"b", "c", "d"}},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.what);
        // Each row gets its own window, so no lines or limit carry over.
        MainWindow window(_config, "orvlicon.png");
        window.set_max_history_lines(test_case.max_history);
        for (const auto& batch : test_case.batches) {
            for (const auto& line : batch)
                window.add_log_entry(line);
            window.flush_log_entries();
        }
        EXPECT_EQ(pane_lines(window), test_case.expected);
    }
}

TEST_F(Window, LowerLimitLaterDropsTheOldestLines)
{
    for (const auto& line : numbered("line ", 1, 10))
        _window->add_log_entry(line);
    _window->set_max_history_lines(4);
    _window->add_log_entry("line 11");
    EXPECT_EQ(pane_lines(*_window), numbered("line ", 8, 11));
}

TEST_F(Window, NegativeLimitIsRefusedAndChangesNothing)
{
    _window->set_max_history_lines(2);
    // The refused value must leave the limit of 2 in force, so of the three lines below only 2 and
    // 3 remain.
    EXPECT_THROW(_window->set_max_history_lines(-1), RuntimeError);
    for (const auto& line : numbered("line ", 1, 3))
        _window->add_log_entry(line);
    EXPECT_EQ(pane_lines(*_window), numbered("line ", 2, 3));
}

TEST_F(Window, LogLinesFromAnyThreadArriveInOrder)
{
    // With the window as receiver, signals from the worker are queued for the main thread, and the
    // connection ends when the window is destroyed.
    QObject::connect(log_feed, &LoggerProxy::new_line_added, _window.get(), &MainWindow::add_log_entry);
    auto logger = logging::get_logger("feedtest");
    logger->info("from the main thread");
    std::thread worker([&logger] {
        for (int i = 1; i <= 3; ++i)
            logger->info("from a worker {}", i);
    });
    // After the join all four lines have been emitted, the main thread's first, but the worker's
    // three may still sit in the event queue.
    worker.join();
    QStringList lines;
    // qWaitFor runs the event loop, which delivers the queued lines. Each poll stores what it
    // read, so the checks below use the state that ended the wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (lines = pane_lines(*_window)).size() == 4; }, 5000)) << lines.size();
    EXPECT_TRUE(lines[0].endsWith("INFO [OWD] from the main thread")) << lines[0].toStdString();
    for (int i = 1; i <= 3; ++i)
        EXPECT_TRUE(lines[i].endsWith(QStringLiteral("INFO [OWD] from a worker %1").arg(i))) << lines[i].toStdString();
}

// Through the feed's line batch, hidden or shown, a burst of more lines than the history keeps
// leaves exactly its last lines in the pane, in order; a shown window gets them unasked.
TEST_F(Window, ABurstBeyondTheHistoryKeepsItsLastLinesInOrder)
{
    constexpr int HISTORY = 50;
    constexpr int BURST = 5000;
    // The burst fills the log history too: later tests get an empty one.
    struct FreshLogging {
        // Runs in a destructor so that it also happens when an ASSERT leaves the test early. The
        // object is declared outside the loop, so both windows attached to the old feed are gone
        // by then.
        ~FreshLogging() { log_feed = logging::init(std::nullopt, 100, false); }
    } fresh_logging;
    auto logger = logging::get_logger("bursttest");
    for (const bool shown : {false, true}) {
        SCOPED_TRACE(shown ? "shown" : "hidden");
        MainWindow window(_config, "orvlicon.png");
        window.set_max_history_lines(HISTORY);
        window.attach_log_feed(log_feed);
        if (shown)
            window.bring_up();
        for (int i = 1; i <= BURST; ++i)
            logger->info("burst {}", i);
        // Looks at the last block only and does not flush, so it turns true only if the window
        // fetched the lines by itself.
        const auto last_shown = [&window] {
            return window.output_pane()->document()->lastBlock().text().endsWith(QStringLiteral(" burst %1").arg(BURST));
        };
        // A hidden window has nothing to wait for; its lines reach the pane through the flush in
        // pane_lines.
        if (shown) {
            EXPECT_TRUE(QTest::qWaitFor(last_shown, 5000));
        }
        const QStringList lines = pane_lines(window);
        ASSERT_EQ(lines.size(), HISTORY);
        // The expected numbers run from 5000 - 50 + 1 = 4951 at i = 0 to 5000 at i = 49.
        for (int i = 0; i < HISTORY; ++i)
            ASSERT_TRUE(lines[i].endsWith(QStringLiteral("] INFO [OWD] burst %1").arg(BURST - HISTORY + 1 + i)))
                << i << ": " << lines[i].toStdString();
    }
}

// Nothing is laid out per line, and nothing at all while nobody can see it.
TEST_F(Window, PaneTakesLinesInBatchesWhileShownAndAllAtOnceWhenShown)
{
    // Reads the document without a flush. The call to output_pane makes the pane even though the
    // window is hidden, so the empty text below shows that the lines were held back.
    const auto pane_text = [this] { return _window->output_pane()->document()->toPlainText(); };
    _window->add_log_entry("while hidden 1");
    _window->add_log_entry("while hidden 2");
    // Three intervals leave time for a batch to run if one had been scheduled by mistake.
    QTest::qWait(3 * MainWindow::LOG_BATCH_INTERVAL_MS);
    EXPECT_EQ(pane_text(), QString());

    _window->bring_up();
    // Checked without running the event loop: bring_up itself must put in the lines that waited.
    EXPECT_EQ(pane_text(), "while hidden 1\nwhile hidden 2");
    _window->add_log_entry("while shown");
    // No events have run since the line was added, so it must still be waiting for its batch.
    EXPECT_EQ(pane_text(), "while hidden 1\nwhile hidden 2");
    EXPECT_TRUE(QTest::qWaitFor([&] { return pane_text().endsWith("\nwhile shown"); }, 5000))
        << pane_text().toStdString();
}

// A window that stays hidden never makes its pane (its fonts cost start-up time and memory);
// once shown, the pane has the limit set before and every line kept while hidden.
TEST_F(Window, PaneIsMadeWhenTheWindowIsFirstShown)
{
    // Set while there is no pane; the limit has to be remembered and applied as maximumBlockCount
    // once the pane is made.
    _window->set_max_history_lines(3);
    for (const auto& line : numbered("hidden ", 1, 5))
        _window->add_log_entry(line);
    QTest::qWait(3 * MainWindow::LOG_BATCH_INTERVAL_MS);
    // Neither pane_lines nor output_pane may be called before this point, since asking for the
    // pane would make it.
    EXPECT_FALSE(_window->has_log_pane());

    _window->bring_up();
    ASSERT_TRUE(_window->has_log_pane());
    EXPECT_EQ(_window->layout()->itemAt(1)->widget(), _window->group_box());
    EXPECT_TRUE(_window->group_box()->isVisible());
    EXPECT_EQ(_window->output_pane()->maximumBlockCount(), 3);
    EXPECT_EQ(_window->output_pane()->document()->toPlainText(), "hidden 3\nhidden 4\nhidden 5");
}

// A child writing without line ends yields 64 KiB lines: the pane shows their start and a mark,
// every line of a record that holds several, and never splits a character.
TEST_F(Window, LongLinesAreCutForDisplay)
{
    // Counted in UTF-16 units, as QString does. A line of exactly this length stays whole and gets
    // no mark.
    const auto limit = MainWindow::DISPLAY_LINE_LIMIT;
    const QString mark = QString::fromLatin1(MainWindow::CUT_MARK);
    const QString long_line(64 * 1024, QLatin1Char('x'));
    const QString face = QString::fromUtf8("\xF0\x9F\x98\x80"); // two UTF-16 units
    // The pair's first half falls on the last unit that would be kept. The cut has to move back by
    // one, which leaves limit - 1 letters before the mark.
    const QString surrogate_at_cut = QString(limit - 1, QLatin1Char('y')) + face + "tail";
    const struct {
        const char* what;
        QString entry;
        QStringList shown;
    } cases[] = {
        {"short", "short line", {"short line"}},
        {"exactly the limit", QString(limit, QLatin1Char('z')), {QString(limit, QLatin1Char('z'))}},
        {"long", long_line, {long_line.left(limit) + mark}},
        {"record of several lines", "head\n" + long_line + "\nfoot", {"head", long_line.left(limit) + mark, "foot"}},
        {"pair at the cut", surrogate_at_cut, {QString(limit - 1, QLatin1Char('y')) + mark}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        // The rows share one window, so the lines of the row before are removed first.
        _window->output_pane()->clear();
        _window->add_log_entry(row.entry);
        EXPECT_EQ(pane_lines(*_window), row.shown);
    }
}

// While shown, one batch lays out a bounded amount of text; the rest follows in later batches,
// in order and complete.
TEST_F(Window, BatchesAreBoundedInCharacters)
{
    // Shown before the lines are added, because a hidden window puts in all waiting lines at once
    // when it comes up.
    _window->bring_up();
    const int count = 400;
    // The number takes five places and a space follows, so each line has limit - 16 + 6 = limit -
    // 10 characters and none is cut for display.
    const QString filler(MainWindow::DISPLAY_LINE_LIMIT - 16, QLatin1Char('f'));
    for (int i = 0; i < count; ++i)
        _window->add_log_entry(QStringLiteral("%1 ").arg(i, 5) + filler);
    const auto blocks = [this] { return _window->output_pane()->document()->blockCount(); };
    // An empty document already counts one block, so only more than one shows that the first batch
    // has arrived.
    EXPECT_TRUE(QTest::qWaitFor([&] { return blocks() > 1; }, 5000));
    EXPECT_LT(blocks(), count) << "the first batch took everything";
    // Polls the block count without flushing, so the remaining lines must come from the window's
    // own later batches.
    EXPECT_TRUE(QTest::qWaitFor([&] { return blocks() >= count; }, 20000)) << blocks();
    const QStringList lines = pane_lines(*_window);
    ASSERT_EQ(lines.size(), count);
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(lines[i].startsWith(QStringLiteral("%1 ").arg(i, 5))) << i;
}

// The button asks for the other mode; what it shows follows the mode the application reports,
// also when the switch was asked for elsewhere (the command server, the HTTP API).
TEST_F(Window, MaintenanceButtonAsksForTheModeAndFollowsIt)
{
    using Mode = WatchdogOperatingMode;
    // The journal only notes the request and switches nothing. The test plays the application's
    // part and reports the new mode through on_operating_mode_changed.
    QTest::mouseClick(_window->button_maintenance, Qt::LeftButton);
    EXPECT_EQ(_asked_modes, std::vector<Mode>{Mode::MAINTENANCE_MODE});
    _window->on_operating_mode_changed(Mode::MAINTENANCE_MODE);
    EXPECT_TRUE(_window->button_maintenance->isChecked());
    EXPECT_EQ(_window->button_maintenance->text(), "Disable maintenance");

    // With maintenance reported as active, the same button must now ask for normal operation.
    QTest::mouseClick(_window->button_maintenance, Qt::LeftButton);
    EXPECT_EQ(_asked_modes, (std::vector<Mode>{Mode::MAINTENANCE_MODE, Mode::NORMAL_OPERATION}));
    _window->on_operating_mode_changed(Mode::NORMAL_OPERATION);
    EXPECT_FALSE(_window->button_maintenance->isChecked());
    EXPECT_EQ(_window->button_maintenance->text(), "Enable maintenance");

    // The same mode reported twice must leave the button checked: the report sets the state and
    // does not toggle it.
    _window->on_operating_mode_changed(Mode::MAINTENANCE_MODE);
    _window->on_operating_mode_changed(Mode::MAINTENANCE_MODE);
    EXPECT_TRUE(_window->button_maintenance->isChecked());
    EXPECT_EQ(_window->button_maintenance->text(), "Disable maintenance");
    _window->on_operating_mode_changed(Mode::NORMAL_OPERATION);
    EXPECT_FALSE(_window->button_maintenance->isChecked());
    EXPECT_EQ(_window->button_maintenance->text(), "Enable maintenance");
    EXPECT_EQ(_asked_modes.size(), 2u) << "following the mode asks for nothing";
}

// Stands in for the browser. QDesktopServices calls the handler by its slot name, so open has to
// be a slot, and Q_OBJECT in a source file needs the moc include at the end.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public Q_SLOTS:
    void open(const QUrl& url) { urls.append(url); }
};

TEST_F(Window, OpenWebUiOpensTheLoopbackAddressAndConfiguredPort)
{
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("http", &catcher, "open");
    QTest::mouseClick(_window->button_openui, Qt::LeftButton);
    // Unset before the ASSERT, which may leave the test, so that the handler never points to a
    // destroyed catcher.
    QDesktopServices::unsetUrlHandler("http");
    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(catcher.urls[0].toString(), "http://localhost:19852");
}

TEST_F(Window, ShowHideAndClosingOnlyHides)
{
    _window->bring_up();
    EXPECT_TRUE(_window->isVisible());
    _window->bring_down();
    EXPECT_FALSE(_window->isVisible());

    // bring_up must also restore a minimised window, which being visible alone would not prove.
    _window->showMinimized();
    _window->bring_up();
    EXPECT_TRUE(_window->isVisible());
    EXPECT_FALSE(_window->isMinimized());

    EXPECT_TRUE(_window->close());
    EXPECT_FALSE(_window->isVisible());
    _window->bring_up();
    // Escape must hide the window just as closing does.
    QTest::keyClick(_window.get(), Qt::Key_Escape);
    EXPECT_FALSE(_window->isVisible());
    // Neither destroyed it: it comes up again.
    _window->bring_up();
    EXPECT_TRUE(_window->isVisible());
}

TEST_F(Window, QuitButtonLogsTheRequestAndAsksToQuit)
{
    const auto before = logging::buffer_handler()->entries().size();
    // Drops earlier requests, so the list compared below holds only what this click caused.
    _requests.clear();
    QTest::mouseClick(_window->button_quit, Qt::LeftButton);
    EXPECT_EQ(_requests.seen(), std::vector<std::string>{"QUIT"});
    const auto entries = logging::buffer_handler()->entries();
    // Also makes sure that entries is not empty before back() is used on it.
    ASSERT_GT(entries.size(), before);
    EXPECT_NE(entries.back().find("INFO [OWD] Shut down request from tray"), std::string::npos) << entries.back();
}

} // namespace

int main(int argc, char** argv)
{
    enter_private_network();
    ::testing::InitGoogleTest(&argc, argv);
    // The platform is chosen when QApplication is constructed, so the variable has to be set
    // before that. The offscreen platform needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    QApplication application(argc, argv);
    // Comes after the application object and before the first test, so log_feed is set whenever a
    // test uses it.
    log_feed = logging::init(std::nullopt, 100, false);
    return RUN_ALL_TESTS();
}

#include "main_window_test.moc"
