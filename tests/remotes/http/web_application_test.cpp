// The web application in-process: every answer that does not need a socket.
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QDate>
#include <QObject>
#include <QTest>

#include "config/config_records.h"
#include "display/display_errors.h"
#include "display/display_manager.h"
#include "log/buffer_handler.h"
#include "log/logging.h"
#include "models/errors.h"
#include "models/json_writer.h"
#include "remotes/http/api_errors.h"
#include "remotes/http/api_v1.h"
#include "request_journal.h"
#include "remotes/http/web_application.h"
#include "temp_dir.h"

namespace {

using nlohmann::json;

// Stands in for the display tools. It overrides only the steps that would touch hardware, so
// finding a display by name and treating "_all_" are left to DisplayManager.
class FakeDisplayManager : public DisplayManager {
public:
    FakeDisplayManager(std::vector<Display> displays, std::vector<std::string>& rotated, std::string failing)
        : _rotated(rotated), _failing(std::move(failing))
    {
        // Assigned in the body because the member belongs to the base class and cannot appear in
        // this class's initializer list.
        _connected_displays = std::move(displays);
    }

protected:
    void _rotate_display(Display& display, Rotation rotation) override
    {
        // Throws before recording, so a display that fails never appears in _rotated.
        // DisplayRoutes relies on that to see which displays were turned before the failure.
        if (display.name == _failing)
            throw RotationRequestError("Failed to rotate display " + display.name + ": refused");
        // Written as name and value, for example "DP-2=left", in the order of the calls.
        _rotated.push_back(display.name + "=" + std::string(rotation_value(rotation)));
    }
    // Hands back the list given to the constructor, so a fresh query finds the same displays.
    std::vector<Display> _get_connected_displays() override { return _connected_displays; }
    std::vector<TouchController> _find_touch_controllers() override { return {}; }

private:
    // A reference to the fixture's list, because a manager lives only for one request while the
    // tests look at the result afterwards.
    std::vector<std::string>& _rotated;
    std::string _failing;
};

// Fixture that calls WebApplication::handle() directly, without server or socket. The routes read
// the members below at each call, so a test can change the configuration, the displays or a
// failure flag after the application is built.
class WebApp : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!logging::buffer_handler())
            logging::init(std::nullopt, 5000, false);
    }

    WebApp()
    {
        _dir.write("ui/index.html", "<h1>top</h1>");
        _dir.write("ui/app.js", "export const x = 1;");
        _dir.write("ui/sub/index.html", "<h1>sub</h1>");
        _dir.write("ui/sub/page.txt", "page");
        _dir.write("ui/no-index/file.css", "body{}");
        _dir.write("outside/secret.txt", "secret");
        // The directory name begins with "ui", so a check that only compares the start of the path
        // text would wrongly count it as inside.
        _dir.write("ui-other/index.html", "sibling with a common prefix");
        // Two links that lead out of the UI directory, one to a directory and one to a file.
        // Neither may be served.
        std::filesystem::create_directory_symlink(_dir.path() / "outside", _dir.path() / "ui" / "escape");
        std::filesystem::create_symlink(_dir.path() / "outside" / "secret.txt", _dir.path() / "ui" / "leak.txt");
        // The counterpart: a relative link whose target lies inside the UI directory, which has to
        // keep working.
        std::filesystem::create_symlink("sub/page.txt", _dir.path() / "ui" / "inner-link.txt");

        // Switched on here so that the shutdown and reboot routes can succeed. The test of refused
        // requests turns it off.
        _config.remote_endpoints.allow_shutdown = true;
        ProcessStatus player;
        player.name = "player";
        player.meta = StringMap{{"room", "A1"}};
        ProcessStatus colon;
        // The name holds the character that also separates a name from its action in the route, as
        // in "a:b:stop".
        colon.name = "a:b";
        _processes = {player, colon};

        Display screen;
        screen.name = "HDMI-1";
        screen.current_resolution = Resolution{1920, 1080};
        Display second;
        second.name = "DP-2";
        _displays = {screen, second};
        // Built after the directory is filled, since the application refuses to start without a UI
        // directory.
        _app = make_app();
    }

    // Connects the routes to the fixture. The lambdas capture this and read the members when a
    // route runs, not when the application is built.
    std::unique_ptr<WebApplication> make_app()
    {
        ApiContext context;
        context.system_status = [] {
            SystemStatus status;
            status.watchdog_version = "5.2.2";
            return status;
        };
        context.operating_mode = [] { return WatchdogOperatingMode::MAINTENANCE_MODE; };
        context.config = [this]() -> const WatchdogConfig& { return _config; };
        // Ignores letter case, so "PLAYER" finds "player". The route still passes the name on as
        // the client wrote it.
        context.check_process_name = [this](std::string_view name) {
            // The length is given explicitly because a string_view need not end in NUL, and a name
            // such as "x%00y" decodes to one with a NUL inside.
            const QString wanted = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
            for (const auto& process : _processes)
                if (QString::fromStdString(process.name).compare(wanted, Qt::CaseInsensitive) == 0)
                    return true;
            return false;
        };
        context.get_processes_status = [this] { return _processes; };
        // Runs for each request that needs displays, so both exceptions below arise inside the
        // route, and a change of _failing_display takes effect at the next request.
        context.create_display_manager = [this]() -> std::unique_ptr<DisplayManager> {
            if (_display_tools_broken)
                throw RuntimeError("xrandr could not be run");
            // A type of its own, apart from RuntimeError above, because a time-out is answered
            // with its message and other failures are not.
            if (_display_tool_hangs)
                throw ToolTimeoutError("Command '/usr/bin/xrandr --query --verbose' did not finish within 5 s: killed");
            return std::make_unique<FakeDisplayManager>(_displays, _rotated, _failing_display);
        };
        context.requests = _asked.dispatcher();
        // The route table takes its context here, so the functions have to be set in it
        // beforehand.
        return std::make_unique<WebApplication>(api_v1_routes(context),
                                                WebDirectories{_dir.path() / "ui", built_docs_directory()});
    }

    // Sends no headers, so neither Host nor credentials nor a content type play a part in this
    // suite.
    HttpResponse call(HttpMethod method, const std::string& target, const std::string& body = {})
    {
        HttpRequest request;
        request.method = method;
        request.target = target;
        request.body = body;
        // Streamed answers are turned into ordinary ones here, so tests compare response.body the
        // same way for both.
        return collected(_app->handle(request));
    }
    // A streamed body read to its end into `body`; its announced size must be its length.
    static HttpResponse collected(HttpResponse response)
    {
        if (!response.stream)
            return response;
        std::string piece;
        // exchange() moves the piece to the body and leaves an empty string for the next read, so
        // no piece is added twice.
        while (response.stream->next(piece))
            response.body += std::exchange(piece, {});
        // The size is announced before the body is read. If it differed, a client would wait for
        // bytes that never come or cut the text short.
        EXPECT_EQ(response.stream->size(), response.body.size());
        response.stream.reset();
        return response;
    }
    HttpResponse get(const std::string& target) { return call(HttpMethod::GET, target); }
    HttpResponse post(const std::string& target, const std::string& body = {})
    {
        return call(HttpMethod::POST, target, body);
    }

    // Works only where detail is a string. A 422 holds a list there, which makes the conversion
    // throw, so those tests parse the body themselves.
    static std::string detail(const HttpResponse& response) { return json::parse(response.body).at("detail"); }

    // The history lines logged since the mark.
    std::vector<std::string> lines_since(std::size_t mark) const
    {
        auto lines = logging::buffer_handler()->entries();
        // The min() keeps the end of the range within the list if the history is now shorter than
        // the mark.
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(mark, lines.size())));
        return lines;
    }
    // The length of the history now. Taken before a request, it lets lines_since() return just
    // what that request logged.
    static std::size_t mark() { return logging::buffer_handler()->entries().size(); }

    // Declared before _app and so destroyed after it, like everything else the application reads
    // by reference.
    TempDir _dir;
    WatchdogConfig _config;
    std::vector<ProcessStatus> _processes;
    std::vector<Display> _displays;
    // One entry per display turned, in order. It spans requests until a test clears it.
    std::vector<std::string> _rotated;
    // The display whose rotation throws. The name is copied into a manager when that is created.
    std::string _failing_display;
    bool _display_tools_broken = false;
    bool _display_tool_hangs = false;
    // What the routes asked for; on this thread, where the routes are called, so carried out at once.
    RequestJournal _asked;
    std::unique_ptr<WebApplication> _app;
};

// Compares whole bodies as text, so the order of the fields and the nulls for unset values are
// part of what is checked.
TEST_F(WebApp, ReadingRoutesAnswerTheirRecords)
{
    struct Case {
        std::string target;
        std::string body;
    };
    // Only the name and meta of the processes are set by the fixture. The states, the empty error
    // list and the 1970 start time are the defaults of the records.
    const std::vector<Case> cases{
        {"/api/v1/health", "null"},
        {"/api/v1/watchdog/mode", R"({"mode":"MAINTENANCE_MODE"})"},
        {"/api/v1/processes",
         R"({"process_statuses":[{"name":"player","meta":{"room":"A1"},"current_state":"INIT","wished_state":"RUNNING",)"
         R"("errors_count":0,"last_errors":[]},{"name":"a:b","meta":null,"current_state":"INIT",)"
         R"("wished_state":"RUNNING","errors_count":0,"last_errors":[]}]})"},
        {"/api/v1/displays/HDMI-1", R"({"name":"HDMI-1","physical_size_cm":null,"diagonal_in":null,)"
                                    R"("current_resolution":{"width":1920,"height":1080},"manufacturer":null,)"
                                    R"("model":null,"current_rotation":null,"touch_controller":null})"},
        {"/api/v1/system", R"({"watchdog_version":"5.2.2","state":"INIT","time_started":"1970-01-01T00:00:00Z",)"
                           R"("system_stats":null})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const HttpResponse response = get(c.target);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, c.body);
        ASSERT_NE(response.header("Content-Type"), nullptr);
        EXPECT_EQ(*response.header("Content-Type"), "application/json");
    }
    // Parsed rather than compared as text, since only two values matter: the default port, and
    // processes being null when none are configured.
    const json config = json::parse(get("/api/v1/watchdog/config").body);
    EXPECT_EQ(config.at("remote_endpoints").at("http_port"), 9852);
    EXPECT_TRUE(config.at("processes").is_null());
    EXPECT_EQ(json::parse(get("/api/v1/displays").body).at("displays").size(), 2u);
}

// Each action must do three things at once: answer 204 without a body, log exactly one line and
// ask for exactly one request.
TEST_F(WebApp, ActionRoutesLogAskAndAnswerNoContent)
{
    struct Case {
        std::string target;
        std::string body;
        std::string log_line;
        std::string asked;
    };
    // The extra member in the mode body and the body sent to processes:stop are ignored. Names
    // keep the client's spelling, so "PLAYER" appears that way in both the log and the request.
    const std::vector<Case> cases{
        {"/api/v1/system:shutdown", "", "API: System shutdown requested", "POWER_OFF"},
        {"/api/v1/system:reboot", "", "API: System restart requested", "REBOOT"},
        {"/api/v1/watchdog:quit", "", "API: Watchdog quit requested", "QUIT"},
        {"/api/v1/watchdog/mode", R"({"mode":"MAINTENANCE_MODE","extra":1})",
         "API: Operating mode change to MAINTENANCE_MODE requested", "SET_MODE MAINTENANCE_MODE"},
        {"/api/v1/processes:start", "", "API: Start all processes", "START_ALL"},
        {"/api/v1/processes:stop", "ignored body", "API: Stop all processes", "STOP_ALL"},
        {"/api/v1/processes:restart", "", "API: Restart all processes", "RESTART_ALL"},
        {"/api/v1/processes/PLAYER:restart", "", "API: Restart process PLAYER", "RESTART PLAYER"},
        {"/api/v1/processes/player:start", "", "API: Start process player", "START player"},
        {"/api/v1/processes/Player:stop", "", "API: Stop process Player", "STOP Player"},
        // The suffix is matched at the end; the name may hold ":" as itself or encoded.
        {"/api/v1/processes/a:b:stop", "", "API: Stop process a:b", "STOP a:b"},
        {"/api/v1/processes/a%3Ab:start", "", "API: Start process a:b", "START a:b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // Journal and log are shared by all cases, so both are reset or marked before each one.
        _asked.clear();
        const auto before = mark();
        const HttpResponse response = post(c.target, c.body);
        EXPECT_EQ(response.status, 204) << response.body;
        EXPECT_TRUE(response.body.empty());
        const auto lines = lines_since(before);
        ASSERT_EQ(lines.size(), 1u);
        // Searched for rather than compared whole, so that whatever the log puts before the level
        // does not matter.
        EXPECT_NE(lines[0].find("INFO [OWD] " + c.log_line), std::string::npos) << lines[0];
        EXPECT_EQ(_asked.seen(), std::vector<std::string>{c.asked});
    }
}

// Refusals must leave no trace: no line in the log, nothing asked for and no display turned.
TEST_F(WebApp, RefusedRequestsAnswerDetailAndDoNothing)
{
    // Set after the application was built and still effective, because the routes read the
    // configuration through a reference at each call.
    _config.remote_endpoints.allow_shutdown = false;
    struct Case {
        std::string target;
        std::string body;
        int status;
        std::string detail;
    };
    // "player2" begins with a known name and must not match it. In "No%20Body" the escape is
    // decoded before the name is told back.
    const std::vector<Case> cases{
        {"/api/v1/system:reboot", "", 403, "Access denied"},
        {"/api/v1/system:shutdown", "", 403, "Access denied"},
        {"/api/v1/processes/nobody:stop", "", 404, "Process name nobody not found"},
        {"/api/v1/processes/No%20Body:start", "", 404, "Process name No Body not found"},
        {"/api/v1/processes/player2:restart", "", 404, "Process name player2 not found"},
        {"/api/v1/displays/_all_/rotation", R"({"rotation":"sideways"})", 422, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        _asked.clear();
        const auto before = mark();
        const HttpResponse response = post(c.target, c.body);
        EXPECT_EQ(response.status, c.status);
        // An empty detail in the table means the body is not compared. That is the 422 case, whose
        // detail is a list and is checked by a test of its own.
        if (!c.detail.empty()) {
            EXPECT_EQ(response.body, (json{{"detail", c.detail}}.dump()));
        }
        EXPECT_TRUE(lines_since(before).empty());
        EXPECT_TRUE(_asked.seen().empty());
    }
    EXPECT_TRUE(_rotated.empty());
}

// A name is told back whole: a NUL escaped as JSON escapes it, a byte that is not UTF-8 as U+FFFD,
// other characters as sent; such a name reaches its route rather than "Not Found".
TEST_F(WebApp, UnknownNamesAreToldBackWhole)
{
    // Pairs a name as it stands in the URL with the same name as it must stand in the answer.
    struct Name {
        std::string encoded;
        std::string shown; // as it stands inside the JSON string
    };
    // In "x%FFy%C3" the lone 0xFF and the cut-off 0xC3 each become one U+FFFD. The last literal is
    // split because "c" is a hex digit and would otherwise be read as part of the escape \xA9.
    const std::vector<Name> names{
        {"x%00y", "x\\u0000y"},
        {"%00", "\\u0000"},
        {"%FF", "\xEF\xBF\xBD"},
        {"x%FFy%C3", "x\xEF\xBF\xBDy\xEF\xBF\xBD"},
        {"%C3%A9cran", "\xC3\xA9" "cran"},
    };
    // A route cut in two around the name, along with the two halves of the message around the name
    // it tells back.
    struct ByName {
        HttpMethod method;
        std::string before, after, body;
        int status;
        std::string detail_before, detail_after;
    };
    // The same unknown display is 404 when it is read and 400 when it is to be rotated, so the
    // status is given per route.
    const std::vector<ByName> routes{
        {HttpMethod::POST, "/api/v1/processes/", ":start", "", 404, "Process name ", " not found"},
        {HttpMethod::POST, "/api/v1/processes/", ":stop", "", 404, "Process name ", " not found"},
        {HttpMethod::POST, "/api/v1/processes/", ":restart", "", 404, "Process name ", " not found"},
        {HttpMethod::GET, "/api/v1/displays/", "", "", 404, "No display named '", "'"},
        {HttpMethod::POST, "/api/v1/displays/", "/rotation", R"({"rotation":"left"})", 400, "No display named '",
         "'"},
    };
    for (const ByName& route : routes) {
        for (const Name& name : names) {
            const std::string target = route.before + name.encoded + route.after;
            SCOPED_TRACE(target);
            _asked.clear();
            const HttpResponse response = call(route.method, target, route.body);
            EXPECT_EQ(response.status, route.status);
            EXPECT_EQ(response.body,
                      R"({"detail":")" + route.detail_before + name.shown + route.detail_after + R"("})");
            EXPECT_TRUE(_asked.seen().empty());
        }
    }
    EXPECT_TRUE(_rotated.empty());
}

// Each bad input must be reported with its kind and its place, so that a client can tell which
// field to correct.
TEST_F(WebApp, InvalidBodiesAndQueriesAnswer422NamingTheField)
{
    struct Case {
        std::string target;
        std::string body;
        std::string type;
        json loc;
    };
    // The place is as deep as the input allows: an absent or unreadable body gives ["body"], a
    // wrong or missing member ["body","mode"]. Values are compared with case, so
    // "maintenance_mode" and "Left" are rejected.
    const std::vector<Case> cases{
        {"/api/v1/watchdog/mode", R"({"mode":"SLEEPING"})", "enum", {"body", "mode"}},
        {"/api/v1/watchdog/mode", R"({"mode":"maintenance_mode"})", "enum", {"body", "mode"}},
        {"/api/v1/watchdog/mode", R"({"mode":1})", "enum", {"body", "mode"}},
        {"/api/v1/watchdog/mode", "", "missing", {"body"}},
        {"/api/v1/watchdog/mode", R"({"mood":"NORMAL_OPERATION"})", "missing", {"body", "mode"}},
        {"/api/v1/watchdog/mode", R"({"mode":)", "json_invalid", {"body"}},
        {"/api/v1/watchdog/mode", R"(["MAINTENANCE_MODE"])", "model_attributes_type", {"body"}},
        {"/api/v1/displays/_all_/rotation", R"({"rotation":"Left"})", "enum", {"body", "rotation"}},
        {"/api/v1/displays/HDMI-1/rotation", "{}", "missing", {"body", "rotation"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target + " " + c.body);
        _asked.clear();
        const HttpResponse response = post(c.target, c.body);
        ASSERT_EQ(response.status, 422);
        const json detail = json::parse(response.body).at("detail");
        // Exactly one error per request, which is what allows looking at detail[0] alone.
        ASSERT_EQ(detail.size(), 1u);
        EXPECT_EQ(detail[0].at("type"), c.type);
        EXPECT_EQ(detail[0].at("loc"), c.loc);
        // Only its presence is checked. The type and loc above are what is held fixed.
        EXPECT_FALSE(detail[0].at("msg").get<std::string>().empty());
        EXPECT_TRUE(_asked.seen().empty());
    }
    EXPECT_TRUE(_rotated.empty());

    // Whole decimal numbers only: a fraction, trailing letters and a hexadecimal prefix are all
    // refused rather than read up to the first odd character.
    for (const std::string query : {"abc", "", "1.5", "12abc", "0x10"}) {
        SCOPED_TRACE(query);
        const HttpResponse response = get("/api/v1/logs?from_timestamp=" + query);
        ASSERT_EQ(response.status, 422);
        const json detail = json::parse(response.body).at("detail");
        EXPECT_EQ(detail[0].at("loc"), json({"query", "from_timestamp"}));
        // The rejected value comes back as the text that was sent, not as a number.
        EXPECT_EQ(detail[0].at("input"), query);
    }
}

// Follows the log route without a filter, then with time limits after, before and far beyond the
// entries.
TEST_F(WebApp, LogEntriesFollowFromTimestamp)
{
    // Makes sure the history is not empty and gives it a known last line.
    logging::get_logger("test")->info("a line for the log route");
    const std::uint64_t total_before = logging::buffer_handler()->total();
    const HttpResponse answer = get("/api/v1/logs");
    // The running total of the same moment as the lines: nothing was logged in between.
    EXPECT_EQ(*answer.header("X-Log-Total"), std::to_string(total_before));
    // Comparing with the history read after the answer works only because the request itself logs
    // nothing.
    EXPECT_EQ(answer.body, to_json(logging::buffer_handler()->entries()));
    const json all = json::parse(answer.body);
    ASSERT_TRUE(all.is_array());
    ASSERT_FALSE(all.empty());
    EXPECT_NE(all.back().get<std::string>().find("a line for the log route"), std::string::npos);

    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The first limit lies one minute ahead, in milliseconds. The second does not fit into 64 bits
    // and must still count as later than every line instead of wrapping round or being refused.
    for (const std::string& later : std::vector<std::string>{std::to_string(now_ms + 60000), "99999999999999999999999"})
        EXPECT_EQ(get("/api/v1/logs?from_timestamp=" + later).body, "[]") << later;
    // Limits at or before 1970 select the whole history, and a parameter the route does not know
    // is ignored.
    EXPECT_EQ(json::parse(get("/api/v1/logs?from_timestamp=0").body).size(), all.size());
    EXPECT_EQ(json::parse(get("/api/v1/logs?from_timestamp=-5&other=x").body).size(), all.size());
}

// Covers looking up and rotating displays, including what remains when rotating all of them fails
// half way.
TEST_F(WebApp, DisplayRoutes)
{
    // _all_ is a name like any other when looking one display up.
    HttpResponse response = get("/api/v1/displays/_all_");
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(detail(response), "No display named '_all_'");
    // Display names are compared with case, unlike process names: "hdmi-1" does not find "HDMI-1".
    EXPECT_EQ(detail(get("/api/v1/displays/hdmi-1")), "No display named 'hdmi-1'");

    response = post("/api/v1/displays/nowhere/rotation", R"({"rotation":"left"})");
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(detail(response), "No display named 'nowhere'");

    EXPECT_EQ(post("/api/v1/displays/DP-2/rotation", R"({"rotation":"left"})").status, 204);
    // "_all_" turns the displays in the order they are listed, and the unknown member "x" does not
    // matter.
    EXPECT_EQ(post("/api/v1/displays/_all_/rotation", R"({"rotation":"inverted","x":[]})").status, 204);
    const std::vector<std::string> rotated{"DP-2=left", "HDMI-1=inverted", "DP-2=inverted"};
    EXPECT_EQ(_rotated, rotated);

    // Cleared so that the final comparison sees only the rotation that fails.
    _rotated.clear();
    _failing_display = "DP-2";
    response = post("/api/v1/displays/_all_/rotation", R"({"rotation":"right"})");
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(detail(response), "Failed to rotate display DP-2: refused");
    // HDMI-1 comes first and was already turned when DP-2 failed. It is not turned back, although
    // the request as a whole answers 400.
    EXPECT_EQ(_rotated, std::vector<std::string>{"HDMI-1=right"});
}

// An unexpected exception must not reach the client: it gets a general text, while the log gets
// the type, the message and the trace.
TEST_F(WebApp, FailureInsideARouteIsLoggedWithItsTraceAndAnswered500)
{
    _display_tools_broken = true;
    const auto before = mark();
    const HttpResponse response = get("/api/v1/displays");
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(detail(response), "Internal Server Error");
    const auto lines = lines_since(before);
    // Message and trace form one entry in the history, not one per line of text.
    ASSERT_EQ(lines.size(), 1u);
    // The line break at the end of the searched text shows that the entry goes on after the
    // message, which is where the trace stands.
    EXPECT_NE(lines[0].find("ERRO [OWD] Error while answering GET /api/v1/displays: RuntimeError: xrandr could not "
                            "be run\n"),
              std::string::npos)
        << lines[0];
    // The server goes on serving.
    EXPECT_EQ(get("/api/v1/health").status, 200);
}

// A time-out is the exception to the general 500 text: the client is told which command hung and
// for how long it was given.
TEST_F(WebApp, DisplayToolTimeOutAnswers500NamingTheToolAndTheTimeLimit)
{
    _display_tool_hangs = true;
    for (const std::string target : {"/api/v1/displays", "/api/v1/displays/HDMI-1"}) {
        SCOPED_TRACE(target);
        const auto before = mark();
        const HttpResponse response = get(target);
        EXPECT_EQ(response.status, 500);
        EXPECT_EQ(detail(response), "Command '/usr/bin/xrandr --query --verbose' did not finish within 5 s: killed");
        const auto lines = lines_since(before);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("ToolTimeoutError"), std::string::npos) << lines[0];
    }
    // Also 500 for a rotation. The 400 of that route is for an unknown display or a refused
    // rotation, not for a tool that hangs.
    EXPECT_EQ(post("/api/v1/displays/_all_/rotation", R"({"rotation":"left"})").status, 500);
}

// A handler that answers a status its route does not declare is a fault of the route: the
// client gets 500, the log names the route and the status.
TEST_F(WebApp, UndeclaredStatusOfARouteIsLoggedAndAnswered500)
{
    // Each case is a handler put behind the same route, and the status the client must see in the
    // end.
    struct Case {
        const char* name;
        RouteHandler handler;
        int answered;
    };
    // The route declares 403 only. A 400 passes all the same, since any route may give it, while
    // an undeclared 409 does not. A validation error from a route that takes no input counts as
    // undeclared too.
    const std::vector<Case> cases{
        {"raised", [](const RouteCall&) -> HttpResponse { throw NotFoundError("nobody"); }, 500},
        {"returned", [](const RouteCall&) { return HttpResponse::error(409, "conflict"); }, 500},
        {"declared", [](const RouteCall&) { return HttpResponse::error(403, "Access denied"); }, 403},
        {"server-wide", [](const RouteCall&) { return HttpResponse::error(400, "Bad Request"); }, 400},
        {"422 without input", [](const RouteCall&) -> HttpResponse { throw RequestValidationError({}); }, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Route route;
        route.path = "/probe";
        route.operation = "probe";
        route.errors = {{403, "Access denied"}};
        route.handler = c.handler;
        std::vector<Route> routes{route};
        // Built with a table of one route instead of make_app(), so that the declared errors are
        // under the test's control.
        const WebApplication app(RouteTable("/api/v1", std::move(routes)),
                                 WebDirectories{_dir.path() / "ui", built_docs_directory()});
        HttpRequest request;
        // The prefix of the table and the path of the route together. The method is left at its
        // default, which is GET, as the log line below shows.
        request.target = "/api/v1/probe";
        const auto before = mark();
        const HttpResponse response = app.handle(request);
        EXPECT_EQ(response.status, c.answered);
        const auto lines = lines_since(before);
        if (c.answered == 500) {
            EXPECT_EQ(detail(response), "Internal Server Error");
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("Route probe answered GET /api/v1/probe with status "), std::string::npos)
                << lines[0];
            // The number between the two searched texts is left open because it differs from case
            // to case: 404, 409 or 422.
            EXPECT_NE(lines[0].find(", which it does not declare"), std::string::npos) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

// The download must equal the history line by line, and its total must belong to the same moment.
TEST_F(WebApp, LogDownloadIsTheHistoryAsTextWithAFileName)
{
    logging::get_logger("test")->info("a line to download");
    // An entry of several lines, to show that a trace stays with its record in the text.
    logging::log_with_trace(*logging::get_logger("test"), spdlog::level::err, "a record with a trace",
                            "trace line 1\ntrace line 2");
    // Taken before the request, so the comparison also shows that the download does not log
    // itself.
    const auto snapshot = logging::buffer_handler()->snapshot();
    const HttpResponse response = get("/api/v1/logs.txt");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(*response.header("Content-Type"), "text/plain; charset=utf-8");
    const std::string disposition = *response.header("Content-Disposition");
    EXPECT_TRUE(disposition.starts_with("attachment; filename=\"vudevuzerizo-")) << disposition;
    EXPECT_TRUE(disposition.ends_with("-" + QDate::currentDate().toString(Qt::ISODate).toStdString() + ".log\""))
        << disposition;
    // The search starts at the opening quote, because the text before it holds a space of its own.
    // Inside the name, a space, slash or backslash could break the header or be taken for a path.
    EXPECT_EQ(disposition.find_first_of("/ \\", disposition.find('"')), std::string::npos) << disposition;
    std::string expected;
    // Each entry ends in one line break, the last one included. Breaks within an entry are kept as
    // they are.
    for (const auto& line : snapshot.lines)
        expected += *line + "\n";
    EXPECT_EQ(response.body, expected);
    EXPECT_NE(response.body.find("a line to download\n"), std::string::npos);
    EXPECT_NE(response.body.find("a record with a trace\ntrace line 1\ntrace line 2\n"), std::string::npos);
    EXPECT_EQ(*response.header("X-Log-Total"), std::to_string(snapshot.total));
}

// Tells an unknown path (404) from a known path with the wrong method (405), which must name the
// permitted methods in Allow.
TEST_F(WebApp, UnknownPathsAndMethods)
{
    struct Case {
        HttpMethod method;
        std::string target;
        int status;
        std::string allow;
    };
    // A broken escape such as "%ZZ" makes the path unknown, while "%FF" decodes to a byte and so
    // reaches the route. HEAD is accepted for UI files but not for API routes.
    const std::vector<Case> cases{
        {HttpMethod::GET, "/api/v1/nothing", 404, ""},
        {HttpMethod::GET, "/api/v1/processes/", 404, ""},
        {HttpMethod::GET, "/api/v2/health", 404, ""},
        {HttpMethod::GET, "/nothing", 404, ""},
        {HttpMethod::POST, "/api/v1/processes/player:jump", 404, ""},
        {HttpMethod::GET, "/api/v1/processes/%ZZ:start", 404, ""},
        // A name that is not UTF-8 is still a name: the route is found, not its method.
        {HttpMethod::GET, "/api/v1/processes/%FF:start", 405, "POST"},
        {HttpMethod::GET, "/api/v1/watchdog:quit", 405, "POST"},
        {HttpMethod::DELETE, "/api/v1/processes", 405, "GET"},
        {HttpMethod::GET, "/api/v1/processes/player:start", 405, "POST"},
        {HttpMethod::PUT, "/api/v1/watchdog/mode", 405, "GET, POST"},
        {HttpMethod::HEAD, "/api/v1/health", 405, "GET"},
        {HttpMethod::POST, "/openapi.json", 405, "GET"},
        {HttpMethod::POST, "/ui/index.html", 405, "GET, HEAD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const HttpResponse response = call(c.method, c.target);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(detail(response), c.status == 404 ? "Not Found" : "Method Not Allowed");
        if (!c.allow.empty()) {
            ASSERT_NE(response.header("Allow"), nullptr);
            EXPECT_EQ(*response.header("Allow"), c.allow);
        }
    }
}

// Checks both sides of the limit: one byte more is refused, and a body of exactly the maximum size
// is still handled.
TEST_F(WebApp, OversizedBodyAnswers413)
{
    const std::string big(WebApplication::MAX_REQUEST_BODY + 1, ' ');
    const HttpResponse response = post("/api/v1/watchdog/mode", big);
    EXPECT_EQ(response.status, 413);
    EXPECT_TRUE(_asked.seen().empty());
    std::string padded = R"({"mode":"NORMAL_OPERATION"})";
    // Blanks after the closing brace are valid JSON, so the body reaches the limit without
    // changing its meaning.
    padded.resize(WebApplication::MAX_REQUEST_BODY, ' ');
    EXPECT_EQ(post("/api/v1/watchdog/mode", padded).status, 204);
}

// The slash at the end matters: a browser resolves relative links against the last slash, so from
// "/ui" the link "app.js" would lead to "/app.js".
TEST_F(WebApp, RedirectsToTheUi)
{
    struct Case {
        std::string target;
        std::string location;
    };
    // A query survives the redirect, as "/ui?kiosk=1" shows. The root goes to "/ui" first and
    // needs a second step to "/ui/".
    for (const Case& c : {Case{"/", "/ui"}, Case{"/ui", "/ui/"}, Case{"/ui?kiosk=1", "/ui/?kiosk=1"},
                          Case{"/ui/sub", "/ui/sub/"}}) {
        SCOPED_TRACE(c.target);
        const HttpResponse response = get(c.target);
        EXPECT_EQ(response.status, 307);
        ASSERT_NE(response.header("Location"), nullptr);
        EXPECT_EQ(*response.header("Location"), c.location);
    }
}

// Checks where a request would be answered without answering it. Requests that may run a display
// tool have a lane of their own, so a slow tool does not hold up the other workers.
TEST_F(WebApp, AnswerLaneOfEachRequest)
{
    struct Case {
        HttpMethod method;
        std::string target;
        bool with_credentials;
        AnswerLane lane;
    };
    // Only the bare root without credentials stays on the event loop. With credentials it goes to
    // the workers. The query is left out of the decision, and the method counts: DELETE on the
    // displays matches no route and needs no tool.
    for (const Case& c : {
             Case{HttpMethod::GET, "/", false, AnswerLane::EVENT_LOOP},
             Case{HttpMethod::GET, "/?kiosk=1", false, AnswerLane::EVENT_LOOP},
             Case{HttpMethod::GET, "/", true, AnswerLane::WORKERS},
             Case{HttpMethod::GET, "/ui", false, AnswerLane::WORKERS},
             Case{HttpMethod::GET, "/api/v1/health", false, AnswerLane::WORKERS},
             Case{HttpMethod::GET, "/api/v1/displays", false, AnswerLane::DISPLAY_WORKERS},
             Case{HttpMethod::GET, "/api/v1/displays/HDMI-1?x=1", true, AnswerLane::DISPLAY_WORKERS},
             Case{HttpMethod::POST, "/api/v1/displays/_all_/rotation", false, AnswerLane::DISPLAY_WORKERS},
             // No such route: answered 405 or 404 by the workers, without a tool.
             Case{HttpMethod::DELETE, "/api/v1/displays", false, AnswerLane::WORKERS},
             Case{HttpMethod::GET, "/api/v1/nowhere", false, AnswerLane::WORKERS},
         }) {
        SCOPED_TRACE(std::string(http_method_name(c.method)) + " " + c.target);
        EXPECT_EQ(_app->lane_of(c.method, c.target, c.with_credentials), c.lane);
    }
}

// Tries the known ways out of a served directory: dot segments, encoded and doubly encoded ones,
// backslashes, a NUL, links and a sibling with a similar name.
TEST_F(WebApp, StaticFilesOnlyFromInsideTheUiDirectory)
{
    // Resolved first because the answers hold resolved paths. If the temporary directory itself
    // lay behind a link, the comparison would otherwise fail.
    const auto ui = std::filesystem::weakly_canonical(_dir.path() / "ui");
    struct Case {
        std::string target;
        std::filesystem::path file; // empty: 404
    };
    // Escapes are decoded once: "%73ub" becomes "sub", but "%252e" becomes "%2e", which is no
    // file. Empty segments are skipped, whereas "." is refused even where it would stay inside.
    // The inner link is answered with the path of its target.
    const std::vector<Case> cases{
        {"/ui/", ui / "index.html"},
        {"/ui/app.js", ui / "app.js"},
        {"/ui/sub/", ui / "sub" / "index.html"},
        {"/ui//sub//page.txt", ui / "sub" / "page.txt"},
        {"/ui/%73ub/page.txt", ui / "sub" / "page.txt"},
        {"/ui/inner-link.txt", ui / "sub" / "page.txt"},
        {"/ui/no-index/", ""},
        {"/ui/missing.js", ""},
        {"/ui/../outside/secret.txt", ""},
        {"/ui/sub/../../outside/secret.txt", ""},
        {"/ui/%2e%2e/outside/secret.txt", ""},
        {"/ui/%2E%2E/outside/secret.txt", ""},
        {"/ui/%252e%252e/outside/secret.txt", ""},
        {"/ui/..%2foutside%2fsecret.txt", ""},
        {"/ui/sub%2f..%2f..%2foutside/secret.txt", ""},
        {"/ui/..%5coutside%5csecret.txt", ""},
        {"/ui/./index.html", ""},
        {"/ui/index.html%00.js", ""},
        {"/ui/escape/secret.txt", ""},
        {"/ui/leak.txt", ""},
        {"/ui/../ui-other/index.html", ""},
        {"/ui/%ZZ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const HttpResponse response = get(c.target);
        if (c.file.empty()) {
            EXPECT_EQ(response.status, 404);
            // Checked apart from the status, so that a refused path is not handed on beside the
            // 404.
            EXPECT_FALSE(response.file.has_value());
        } else {
            EXPECT_EQ(response.status, 200);
            ASSERT_TRUE(response.file.has_value());
            EXPECT_EQ(*response.file, c.file);
        }
    }
    // HEAD must describe the file just as GET does, including its content type.
    const HttpResponse head = call(HttpMethod::HEAD, "/ui/app.js");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(*head.header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(*get("/ui/").header("Content-Type"), "text/html; charset=utf-8");
}

// The pages have to work on a machine without access to the internet, so they and their scripts
// come from this server.
TEST_F(WebApp, DocumentationPagesReadTheDocumentFromHere)
{
    for (const std::string page : {"/api/docs", "/api/redoc"}) {
        SCOPED_TRACE(page);
        const HttpResponse response = get(page);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(*response.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_NE(response.body.find("/openapi.json"), std::string::npos);
        // Searches for the bare letters "http", which covers both schemes and any place in the
        // page.
        EXPECT_EQ(response.body.find("http"), std::string::npos) << "no address outside this server";
    }
    for (const std::string asset :
         {"/api/docs/swagger-ui-bundle.js", "/api/docs/swagger-ui.css", "/api/redoc/redoc.standalone.js"}) {
        SCOPED_TRACE(asset);
        const HttpResponse response = get(asset);
        EXPECT_EQ(response.status, 200);
        ASSERT_TRUE(response.file.has_value());
        EXPECT_TRUE(std::filesystem::is_regular_file(*response.file));
    }
    // The target exists, but under the other page's address. Dot segments are refused for the
    // documentation as they are for the UI.
    EXPECT_EQ(get("/api/docs/../redoc/redoc.standalone.js").status, 404);
}

// The directory is checked when the application is built, so a wrong path shows at the start and
// not at the first request.
TEST_F(WebApp, MissingUiDirectoryRefusesTheStart)
{
    // Left empty because the constructor throws before any route could call into it.
    ApiContext context;
    const auto missing = _dir.path() / "no-such-ui";
    try {
        // The documentation directory is a valid one, which leaves the UI directory as the only
        // possible cause.
        WebApplication app(api_v1_routes(context), WebDirectories{missing, built_docs_directory()});
        FAIL() << "accepted a missing directory";
    } catch (const RuntimeError& error) {
        EXPECT_EQ(std::string(error.what()), "Web UI directory not found: " + missing.string());
    }
}

// From a worker, as on the server: carried out on the main thread, and answered only after that.
TEST_F(WebApp, RequestsFromAWorkerAreCarriedOutOnTheMainThreadBeforeTheirAnswers)
{
    // Both lists are written by the worker and read here only after join(), so they need no lock.
    // Only the flag is read while the worker runs.
    std::vector<int> statuses;
    std::vector<std::vector<std::string>> asked_at_answer;
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        for (const auto& [target, body] : {std::pair{"/api/v1/watchdog/mode", R"({"mode":"MAINTENANCE_MODE"})"},
                                           std::pair{"/api/v1/processes/player:stop", ""}}) {
            statuses.push_back(post(target, body).status);
            // Copied right after each answer arrives. If an answer could overtake its request, the
            // entry would be absent at this point.
            asked_at_answer.push_back(_asked.seen());
        }
        finished = true;
    });
    // Waiting this way keeps the main thread's event loop running, and that loop is what carries
    // out the worker's requests. A plain join() here would leave them waiting, as the next test
    // does on purpose.
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished.load(); }, 60000));
    // Reached even when the wait above fails, since EXPECT goes on. Destroying a thread that was
    // not joined would end the whole program.
    worker.join();
    EXPECT_EQ(statuses, (std::vector<int>{204, 204}));
    // The first copy holds one request and the second holds both, in order, so each one was done
    // before its own answer and not only by the end.
    EXPECT_EQ(asked_at_answer, (std::vector<std::vector<std::string>>{
                                   {"SET_MODE MAINTENANCE_MODE"}, {"SET_MODE MAINTENANCE_MODE", "STOP player"}}));
    EXPECT_FALSE(_asked.ran_elsewhere());
}

// A main loop that does not take the request in time: 503, and the request never happens.
TEST_F(WebApp, RequestTheMainLoopDoesNotTakeIsAnswered503AndDropped)
{
    // Plain variables are enough here, because they are read only after the worker has been
    // joined.
    int status = 0;
    std::string body;
    std::thread worker([&] {
        const HttpResponse response = post("/api/v1/processes:restart");
        status = response.status;
        body = response.body;
    });
    // Blocks the main thread without running its event loop, so nobody takes the request and the
    // worker gets its answer when the 3000 ms are over.
    worker.join();
    EXPECT_EQ(status, 503);
    EXPECT_EQ(body, R"({"detail":"The request was not carried out: the main loop did not take it within 3000 ms"})");
    // Gives the loop a chance to deliver what was queued in the meantime. The request must be void
    // by now, or the processes would restart after the client was told they would not.
    QCoreApplication::processEvents();
    EXPECT_TRUE(_asked.seen().empty());
}

} // namespace
