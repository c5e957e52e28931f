// The request guard and the optional authentication, against a running server over real
// sockets on loopback.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QObject>
#include <QTest>

#include <unistd.h>

#include "config/config_loader.h"
#include "http_client.h"
#include "log/buffer_handler.h"
#include "log/logging.h"
#include "models/json_writer.h"
#include "platform/host_names.h"
#include "platform/password_hash.h"
#include "request_journal.h"
#include "remotes/http/config_masking.h"
#include "remotes/http/http_server.h"
#include "temp_dir.h"

namespace {

// Hashes of "kiosk pass:word", made by the system's crypt(3) (as mkpasswd makes them).
const std::vector<std::string> PASSWORD_HASHES = {
    "$y$j9T$DsTYwHj9aWoCnahE5pkNn1$6tNFyzcyjX7Ax65.i3qbY0CmuWoob0chr/FCbu9q.c8",
    "$6$Azd9YvqpSlLV0dwO$WBhGqhwWN6uoz6DR372V6rR11BqYQg8/RqJp3NkjjyHSYRbEUdkTPw7PJm4gDjF92.pGcHalgkKY/s56Gb/tS/",
};

// Encodes by length through QByteArray, so any byte in the text is kept. The tests use it both to
// build Basic credentials and to search the log for them.
std::string base64(const std::string& text)
{
    return QByteArray::fromStdString(text).toBase64().toStdString();
}

// One request as written, sent on a fresh connection: the test decides every header.
HttpReply raw_request(int port, const std::string& head, const std::string& body = {})
{
    // A failed connection gives a default-constructed reply instead of a test failure here, so it
    // shows only in the caller's check of the status.
    const int fd = connect_loopback(port);
    if (fd < 0)
        return {};
    // The head must already end in "\r\n", because further header lines are appended straight to
    // it. "Connection: close" fits the one request each connection carries.
    std::string request = head + "Connection: close\r\n";
    // A POST announces its length even when the body is empty, so start_all goes out with
    // "Content-Length: 0". A GET gets the header only when a case gives it a body, as "a body on a
    // read" does.
    if (!body.empty() || head.starts_with("POST"))
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // The empty line ends the headers. The body follows exactly as given, without any conversion.
    request += "\r\n" + body;
    HttpReply reply;
    // The reply is read only once the whole request went out. Otherwise it stays
    // default-constructed, and the descriptor is closed on both paths.
    if (send_all(fd, request))
        reply = read_reply(fd);
    ::close(fd);
    return reply;
}

// Fixture that runs one HTTPServer on its own thread with a configuration given as YAML. A test
// calls start(), checks that the port is not 0, then sends requests with raw_request() and reads
// _mode_changes to see whether an action really happened.
class GuardedServer : public ::testing::Test {
protected:
    // The history buffer belongs to the process, not to the suite, so logging is set up only if
    // nothing has done so before.
    static void SetUpTestSuite()
    {
        if (!logging::buffer_handler())
            logging::init(std::nullopt, 5000, false);
    }

    GuardedServer()
    {
        _dir.write("ui/index.html", "<h1>top</h1>");
    }
    ~GuardedServer() override
    {
        // _server is null when a test ended before start(). Otherwise the thread is asked to stop
        // and then waited for, since it still uses the members that are destroyed after this body.
        if (_server) {
            _server->stop();
            _server->wait();
        }
    }

    // Starts a server with the configuration's remote endpoints; returns its port.
    int start(const std::string& yaml, bool access_log = false)
    {
        // Kept in a member because the context below hands out a reference to it. A running server
        // reads the same object, so an earlier server has to be stopped before start() is called
        // again.
        _config = config::load(yaml);
        ApiContext context;
        // The return type is spelled out to keep this a reference. A deduced type would be a copy,
        // and the reference made from it would dangle.
        context.config = [this]() -> const WatchdogConfig& { return _config; };
        context.operating_mode = [] { return WatchdogOperatingMode::NORMAL_OPERATION; };
        context.requests = _requests.dispatcher();
        // Port 0 lets the system choose a free port, so a run does not collide with another
        // server. The real number arrives through the listening signal.
        _server = std::make_unique<HTTPServer>(0, access_log, context,
                                               WebDirectories{_dir.path() / "ui", built_docs_directory()});
        int port = 0;
        // Belongs to the test's thread, so a signal emitted on the server's thread is queued and
        // the lambda runs here, inside qWaitFor. That is why port needs no lock. The connection
        // ends with this local object.
        QObject receiver;
        QObject::connect(_server.get(), &HTTPServer::listening, &receiver, [&port](int bound) { port = bound; });
        // Started only after the connection is made, or the signal could pass before anyone
        // listens.
        _server->start();
        (void)QTest::qWaitFor([&] { return port != 0 || _server->isFinished(); }, 10000);
        // Still 0 when the server finished early or did not report a port within 10 s, which is
        // why the tests assert on it first.
        return port;
    }

    // Members are destroyed in reverse order, so the directory, the configuration and the journal
    // all outlive the server that uses them. Keep _server last.
    TempDir _dir;
    WatchdogConfig _config;
    // Atomic because the journal's thread increments it while the test's thread reads it.
    std::atomic<int> _mode_changes{0};
    // On a thread of its own: this one waits on the client while the server answers.
    RequestJournal _requests{RequestJournal::Where::OWN_THREAD, [this](const Request& request) {
                                 // Other kinds of request are not counted, so a successful
                                 // processes:start leaves the counter as it was.
                                 if (request.kind == RequestKind::SET_MODE)
                                     ++_mode_changes;
                             }};
    std::unique_ptr<HTTPServer> _server;
};

// A body the mode route accepts. When a case using it is refused, the cause must therefore lie in
// its headers.
const std::string MODE_BODY = R"({"mode":"MAINTENANCE_MODE"})";
const std::string JSON = "Content-Type: application/json\r\n";

// One request and the status it must get. The text in what appears only in failure messages.
struct Case {
    std::string what;
    std::string head; // request line and headers; "{port}" is the server's port
    std::string body;
    int status;
};

std::string with_port(std::string text, int port)
{
    // The 6 is the length of "{port}". The loop ends because the digits put in can never form the
    // placeholder again.
    for (std::size_t at; (at = text.find("{port}")) != std::string::npos;)
        text.replace(at, 6, std::to_string(port));
    return text;
}

// Sends the cases one after another, each on its own connection, and goes on after a mismatch so
// that one run shows all of them.
void run_cases(int port, const std::vector<Case>& cases)
{
    for (const auto& c : cases) {
        const HttpReply reply = raw_request(port, with_port(c.head, port), c.body);
        EXPECT_EQ(reply.status, c.status) << c.what << "\n" << reply.body;
        // The quote after the colon demands a detail that is a string. A 422 carries a list there
        // and would not match, so the test that provokes one calls raw_request() directly.
        if (reply.status >= 400 && reply.status != 405) {
            EXPECT_EQ(reply.header("Content-Type"), "application/json") << c.what;
            EXPECT_TRUE(reply.body.starts_with("{\"detail\":\"")) << c.what << ": " << reply.body;
        }
    }
}

// Two refusals are told apart here: 421 for a well-formed Host that names some other machine, and
// 400 for a Host that is absent, doubled or malformed.
TEST_F(GuardedServer, HostMustNameThisMachine)
{
    // "Panel-7" is configured with a capital and requested as "panel-7", so the comparison has to
    // ignore case on the configured side too.
    const int port = start("remote_endpoints:\n  http_allowed_hosts: [kiosk.example.org, Panel-7]\nprocesses:\n");
    ASSERT_NE(port, 0);
    // Holds the request line only, so each case decides whether a Host header is sent, how it is
    // spelled and how often.
    const std::string get = "GET /api/v1/health HTTP/1.1\r\n";
    std::vector<Case> cases = {
        {"IPv4 literal with port", get + "Host: 127.0.0.1:{port}\r\n", "", 200},
        {"IPv4 literal of another interface", get + "Host: 10.1.2.3\r\n", "", 200},
        {"IPv6 literal", get + "Host: [::1]:{port}\r\n", "", 200},
        {"IPv6 literal with an IPv4 tail", get + "Host: [::ffff:127.0.0.1]\r\n", "", 200},
        {"localhost", get + "Host: localhost:{port}\r\n", "", 200},
        {"localhost in capitals with the root's dot", get + "Host: LOCALHOST.\r\n", "", 200},
        {"header name in lower case", get + "host: evil.example.com\r\n", "", 421},
        {"an allowed host, port ignored", get + "Host: kiosk.example.org:8080\r\n", "", 200},
        {"an allowed host in other letter case", get + "Host: panel-7\r\n", "", 200},
        {"a foreign name (DNS rebinding)", get + "Host: evil.example.com:{port}\r\n", "", 421},
        {"a foreign name that starts like an address", get + "Host: 127.0.0.1.evil.example.com\r\n", "", 421},
        {"a sub-domain of an allowed host", get + "Host: x.kiosk.example.org\r\n", "", 421},
        {"the UI from a foreign name", "GET /ui/ HTTP/1.1\r\nHost: evil.example.com\r\n", "", 421},
        {"an action from a foreign name", "POST /api/v1/watchdog/mode HTTP/1.1\r\nHost: evil.example.com\r\n" + JSON,
         MODE_BODY, 421},
        {"five parts are no IPv4 literal", get + "Host: 1.2.3.4.5\r\n", "", 421},
        {"HTTP/1.1 without Host", get, "", 400},
        {"HTTP/1.0 without Host (the server cannot tell the versions apart)", "GET /api/v1/health HTTP/1.0\r\n", "", 400},
        {"two Host headers", get + "Host: 127.0.0.1\r\nHost: localhost\r\n", "", 400},
        {"IPv6 without brackets", get + "Host: ::1\r\n", "", 400},
        {"unclosed bracket", get + "Host: [::1\r\n", "", 400},
        {"bracket with no IPv6 inside", get + "Host: [localhost]\r\n", "", 400},
        {"port beyond the range", get + "Host: 127.0.0.1:99999\r\n", "", 400},
        {"port that is no number", get + "Host: localhost:http\r\n", "", 400},
        {"user information", get + "Host: user@localhost\r\n", "", 400},
    };
    // The machine's own names depend on where the test runs, so their cases are added at run time.
    for (const auto& name : platform::get_host_names())
        cases.push_back({"this machine's name " + name, get + "Host: " + name + ":{port}\r\n", "", 200});
    run_cases(port, cases);
    // The table holds one POST to the mode route under a foreign name. Its 421 must also mean that
    // the mode was not changed.
    EXPECT_EQ(_mode_changes, 0);
}

// The Origin of a state-changing request has to match the Host it was sent to in scheme, name and
// port. Any mismatch is 403, while a request without Origin passes.
TEST_F(GuardedServer, StateChangesFromForeignOriginsAreRefused)
{
    const int port = start("remote_endpoints:\n  http_allowed_hosts: [kiosk.example.org]\nprocesses:\n");
    ASSERT_NE(port, 0);
    const std::string post = "POST /api/v1/watchdog/mode HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n" + JSON;
    const std::vector<Case> refused = {
        {"another name of the same machine", post + "Origin: http://localhost:{port}\r\n", MODE_BODY, 403},
        {"another port", post + "Origin: http://127.0.0.1:1\r\n", MODE_BODY, 403},
        {"default port against an explicit one", post + "Origin: http://127.0.0.1\r\n", MODE_BODY, 403},
        {"another scheme", post + "Origin: https://127.0.0.1:{port}\r\n", MODE_BODY, 403},
        {"a sandboxed page or a file", post + "Origin: null\r\n", MODE_BODY, 403},
        {"a foreign site", post + "Origin: http://evil.example.com\r\n", MODE_BODY, 403},
        {"header name in capitals", post + "ORIGIN: http://evil.example.com\r\n", MODE_BODY, 403},
        {"an origin with a path", post + "Origin: http://127.0.0.1:{port}/ui\r\n", MODE_BODY, 403},
        {"two origins", post + "Origin: http://127.0.0.1:{port}\r\nOrigin: http://evil.example.com\r\n", MODE_BODY,
         403},
        {"a process action", "POST /api/v1/processes:stop HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://e.com\r\n", "",
         403},
    };
    run_cases(port, refused);
    EXPECT_EQ(_mode_changes, 0);

    // For kiosk.example.org neither header names a port, so both mean the default one and match,
    // even though the server listens elsewhere.
    const std::vector<Case> accepted = {
        {"no Origin (curl, scripts)", post, MODE_BODY, 204},
        {"the watchdog's own origin", post + "Origin: http://127.0.0.1:{port}\r\n", MODE_BODY, 204},
        {"own origin, letter case aside", post + "Origin: HTTP://127.0.0.1:{port}\r\n", MODE_BODY, 204},
        {"an allowed host on the default port",
         "POST /api/v1/watchdog/mode HTTP/1.1\r\nHost: kiosk.example.org\r\nOrigin: http://kiosk.example.org\r\n" +
             JSON,
         MODE_BODY, 204},
        {"a read from a foreign origin (the browser keeps the answer from the page)",
         "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example.com\r\n", "", 200},
    };
    run_cases(port, accepted);
    // Four of the five accepted cases are mode changes. The fifth is a GET, which passes with a
    // foreign Origin and changes nothing.
    EXPECT_EQ(_mode_changes, 4);
}

// The declared type is checked before the body is looked at: MODE_BODY is valid JSON in most
// refused cases and still gets 415.
TEST_F(GuardedServer, BodiesOnlyAsJson)
{
    const int port = start("processes:\n");
    ASSERT_NE(port, 0);
    const std::string mode = "POST /api/v1/watchdog/mode HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // This route needs no body, which allows testing a content type on its own, with nothing
    // behind it.
    const std::string start_all = "POST /api/v1/processes:start HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // The media type is compared whole, so "application/jsonp" fails despite its beginning. Two
    // Content-Type headers are refused even when the first one is right.
    const std::vector<Case> refused = {
        {"text/plain", mode + "Content-Type: text/plain\r\n", MODE_BODY, 415},
        {"a form", mode + "Content-Type: application/x-www-form-urlencoded\r\n", "mode=MAINTENANCE_MODE", 415},
        {"a multipart form", mode + "Content-Type: multipart/form-data; boundary=x\r\n", MODE_BODY, 415},
        {"no type", mode, MODE_BODY, 415},
        {"a longer type", mode + "Content-Type: application/jsonp\r\n", MODE_BODY, 415},
        {"two types", mode + JSON + "Content-Type: text/plain\r\n", MODE_BODY, 415},
        {"an empty form to a route without body", start_all + "Content-Type: text/plain\r\n", "", 415},
        {"a body on a read", "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n", "hello", 415},
    };
    run_cases(port, refused);
    EXPECT_EQ(_mode_changes, 0);

    // Letter case and parameters such as a charset do not matter. With neither a body nor a type
    // there is nothing to check, and the request passes.
    const std::vector<Case> accepted = {
        {"application/json", mode + JSON, MODE_BODY, 204},
        {"with a charset", mode + "Content-Type: application/json; charset=utf-8\r\n", MODE_BODY, 204},
        {"in capitals", mode + "Content-Type: Application/JSON\r\n", MODE_BODY, 204},
        {"no body, no type", start_all, "", 204},
    };
    run_cases(port, accepted);
    // Three rather than four, because the last accepted case starts processes and is not a
    // SET_MODE.
    EXPECT_EQ(_mode_changes, 3);
    // A JSON body that does not validate still reaches validation.
    EXPECT_EQ(raw_request(port, mode + JSON, R"({"mode":"SLEEP"})").status, 422);
}

// In authorization, nullopt means that no header is sent at all, which differs from a header with
// a useless value.
struct AuthCase {
    std::string what;
    std::optional<std::string> authorization;
    int status;
};

// Tries each set of credentials on several kinds of target: an API route, a UI file, the
// documentation, the API document and the root. Then it checks that health ignores them.
void expect_auth(int port, const std::vector<AuthCase>& cases)
{
    for (const auto& c : cases) {
        for (const char* target : {"/api/v1/processes", "/ui/index.html", "/api/docs", "/openapi.json", "/"}) {
            std::string head = std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
            if (c.authorization)
                head += "Authorization: " + *c.authorization + "\r\n";
            const HttpReply reply = raw_request(port, head);
            // The root redirects to the UI, so 200 in the table means 307 there. A 401 stays a
            // 401: the redirect is not given away before authentication.
            const int expected = c.status == 200 && std::string(target) == "/" ? 307 : c.status;
            EXPECT_EQ(reply.status, expected) << c.what << " " << target;
            if (reply.status == 401) {
                // The challenge is Basic even when only a token is configured. That makes a
                // browser ask for a password, in whose place the token is accepted.
                EXPECT_EQ(reply.header("WWW-Authenticate"), "Basic realm=\"vudevuzerizo\"") << c.what;
                EXPECT_EQ(reply.body, R"({"detail":"Not authenticated"})") << c.what;
            }
        }
        // Health stays open, whatever is sent.
        std::string head = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        // Wrong credentials are sent to health as well. They must not turn an open route into a
        // 401.
        if (c.authorization)
            head += "Authorization: " + *c.authorization + "\r\n";
        const HttpReply health = raw_request(port, head);
        EXPECT_EQ(health.status, 200) << c.what;
        EXPECT_EQ(health.body, "null");
    }
}

// Runs the same checks once per hash format, each time with a new server in the same fixture, so
// counter and log position must be handled per round.
TEST_F(GuardedServer, BasicAuthenticationWithCryptHashes)
{
    if (!platform::password_hashes_supported())
        GTEST_SKIP() << "no crypt(3) on this system";
    for (const std::string& hash : PASSWORD_HASHES) {
        // The first three characters name the hash format, "$y$" or "$6$", which is enough to tell
        // the rounds apart in a failure message.
        SCOPED_TRACE(hash.substr(0, 3));
        // Taken before the server starts, so that the log check at the end looks only at lines
        // from this round.
        const std::size_t mark = logging::buffer_handler()->entries().size();
        const int port = start("remote_endpoints:\n  http_auth:\n    user: operator\n    password_hash: '" + hash +
                                   "'\nprocesses:\n",
                               true);
        ASSERT_NE(port, 0);
        // The password itself holds a colon, so the user must end at the first one: "operator" and
        // "kiosk pass:word".
        const std::string right = "Basic " + base64("operator:kiosk pass:word");
        // The user is compared with case, as "Operator" shows, while the scheme name is not. The
        // stored hash must not work as a token, or reading the configuration would be enough to
        // log in.
        expect_auth(port, {
                              {"right user and password", right, 200},
                              {"again, from the cache", right, 200},
                              {"scheme in other letter case", "basic " + base64("operator:kiosk pass:word"), 200},
                              {"no credentials", std::nullopt, 401},
                              {"wrong password", "Basic " + base64("operator:kiosk pass"), 401},
                              {"wrong user", "Basic " + base64("Operator:kiosk pass:word"), 401},
                              {"no colon", "Basic " + base64("operatorkiosk pass:word"), 401},
                              {"not base64", "Basic ***", 401},
                              {"the hash itself as a bearer token", "Bearer " + hash, 401},
                              {"an unknown scheme", "Digest " + base64("operator:kiosk pass:word"), 401},
                          });
        // An action, with and without credentials.
        const std::string post = "POST /api/v1/watchdog/mode HTTP/1.1\r\nHost: 127.0.0.1\r\n" + JSON;
        EXPECT_EQ(raw_request(port, post, MODE_BODY).status, 401);
        EXPECT_EQ(_mode_changes, 0);
        EXPECT_EQ(raw_request(port, post + "Authorization: " + right + "\r\n", MODE_BODY).status, 204);
        EXPECT_EQ(_mode_changes, 1);
        // The fixture lives on into the next round, which again expects to count from 0.
        _mode_changes = 0;

        // The access log shows the requests but never their credentials.
        _server->stop();
        // Waiting for the thread to end means this server writes no more lines while the history
        // is read.
        _server->wait();
        std::string log;
        const auto lines = logging::buffer_handler()->entries();
        for (std::size_t i = mark; i < lines.size(); ++i)
            log += lines[i] + "\n";
        // Makes sure that requests were logged at all. Without it, the search for secrets would
        // pass on an empty log.
        EXPECT_NE(log.find("/api/v1/processes"), std::string::npos) << log;
        // "kiosk pass" is the beginning of the right password and the whole of the wrong one, so a
        // leak of either in plain text is found.
        for (const std::string& secret : {base64("operator:kiosk pass:word"), std::string("kiosk pass"), hash})
            EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
    }
}

// Only a token is configured. It is accepted as a Bearer token or as the password of Basic
// credentials, where the user name does not matter.
TEST_F(GuardedServer, BearerTokenAuthentication)
{
    const int port = start("remote_endpoints:\n  http_auth:\n    token: 'k3y-0f-th3-k10sk'\nprocesses:\n");
    ASSERT_NE(port, 0);
    // The wrong tokens differ by the case of the last letter, by being cut short or by one extra
    // character, so the comparison must cover the full length and be exact.
    expect_auth(port, {
                          {"right token", "Bearer k3y-0f-th3-k10sk", 200},
                          {"the token as a browser's password, any user", "Basic " + base64("me:k3y-0f-th3-k10sk"), 200},
                          {"no credentials", std::nullopt, 401},
                          {"wrong token", "Bearer k3y-0f-th3-k10sK", 401},
                          {"a prefix of the token", "Bearer k3y-0f", 401},
                          {"the token and more", "Bearer k3y-0f-th3-k10sk2", 401},
                          {"no token after the scheme", "Bearer ", 401},
                          {"the token without scheme", "k3y-0f-th3-k10sk", 401},
                      });
}

// Without http_auth the header is not examined, so credentials of any kind must not cause a 401.
TEST_F(GuardedServer, WithoutAuthenticationEverythingIsOpen)
{
    const int port = start("processes:\n");
    ASSERT_NE(port, 0);
    expect_auth(port, {
                          {"no credentials", std::nullopt, 200},
                          {"credentials that mean nothing here", "Bearer whatever", 200},
                      });
}

TEST_F(GuardedServer, ConfigurationViewMasksSecrets)
{
    // The env names mix letter cases and positions of the telling word. MONKEY ends in the letters
    // "KEY" without being a secret, which a plain substring search would get wrong.
    const int port = start("remote_endpoints:\n  http_auth: {token: 'tok-tok'}\n"
                           "processes:\n"
                           "  - name: player\n    program: /usr/bin/player\n"
                           "    env: {DB_PASSWORD: hunter2, api_key: abc, Secret_Sauce: x, GITHUB_TOKEN: t, "
                           "MONKEY: m, PATH: /bin, LANG: 'de_DE.UTF-8', PASSWORD: ''}\n"
                           "    meta: {password: shown}\n"
                           "  - name: plain\n    program: /bin/true\n");
    ASSERT_NE(port, 0);
    // With a token configured, this route needs it too, so the reply must not repeat the very
    // token the request carried.
    const HttpReply reply = raw_request(port, "GET /api/v1/watchdog/config HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                              "Authorization: Bearer tok-tok\r\n");
    ASSERT_EQ(reply.status, 200);
    // Only values that are set are masked. The unset user and password_hash remain null, so a
    // reader still sees which kind of authentication is in use.
    EXPECT_NE(reply.body.find(R"("http_auth":{"user":null,"password_hash":null,"token":"********"})"),
              std::string::npos)
        << reply.body;
    EXPECT_NE(reply.body.find(R"("env":{"DB_PASSWORD":"********","api_key":"********","Secret_Sauce":"********",)"
                              R"("GITHUB_TOKEN":"********","MONKEY":"m","PATH":"/bin","LANG":"de_DE.UTF-8",)"
                              R"("PASSWORD":"********"})"),
              std::string::npos)
        << reply.body;
    // Masking by name applies to env only. The same word as a key under meta is shown.
    EXPECT_NE(reply.body.find(R"("meta":{"password":"shown"})"), std::string::npos) << reply.body;
    // Searches the whole reply, in case a value also turns up outside the fields compared above.
    for (const char* secret : {"tok-tok", "hunter2"})
        EXPECT_EQ(reply.body.find(secret), std::string::npos) << secret;
}

// Calls the masking function directly. No server is needed, since it turns a configuration into
// text.
TEST(ConfigMasking, WithoutSecretsTheRecordFormStaysByteForByte)
{
    // Chosen for what a second pass through a JSON library could change: control characters,
    // quotes, backslashes, letters outside ASCII, an emoji, and env names that are not in
    // alphabetical order.
    const auto config = config::load("options: {log_target: \"file:///v\\u00e4r/\\u0001\\\"q\\\"\"}\n"
                                     "remote_endpoints: {http_allowed_hosts: ['k\\u00f6sk'], http_auth: ~}\n"
                                     "processes:\n"
                                     "  - name: \"pl\\u00e4yer \\U0001F600\"\n    program: 'C:\\bin\\p.exe'\n"
                                     "    env: {B: '2', A: \"tab\\there\"}\n");
    const std::string json = to_json(config);
    EXPECT_EQ(mask_config_secrets(config), json);

    // The counterpart with a secret present: the hash is masked, while the user name beside it
    // stays readable.
    const auto with_hash = config::load("remote_endpoints: {http_auth: {user: me, password_hash: '$y$j9T$a$b'}}\n"
                                        "processes:\n");
    EXPECT_NE(mask_config_secrets(with_hash)
                  .find(R"("http_auth":{"user":"me","password_hash":"********","token":null})"),
              std::string::npos);
}

} // namespace
