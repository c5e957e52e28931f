// The command server's handling of what a peer sends: the bytes are framed into lines the way the
// server reads its socket (QIODevice::readLine), each line loses its line end, is trimmed and
// split into the command word and its arguments, and the arguments are rendered for the log.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <QBuffer>
#include <QByteArray>

#include "fuzz_support.h"
#include "remotes/command/command_server.h"

namespace {

std::string bytes(const QByteArray& a)
{
    return std::string(a.constData(), static_cast<std::size_t>(a.size()));
}

void check_line(const QByteArray& line)
{
    const std::optional<QByteArray> content = CommandServer::line_content(line);
    if (!content) {
        FUZZ_REQUIRE(line.size() > CommandServer::MAX_LINE_LENGTH, bytes(line));
        return;
    }
    FUZZ_REQUIRE(content->size() <= CommandServer::MAX_LINE_LENGTH, bytes(line));
    FUZZ_REQUIRE(!content->contains('\n'), "one line holds one line: " + bytes(line));
    FUZZ_REQUIRE(line.startsWith(*content), bytes(line));

    const auto request = CommandServer::parse_request(*content);
    const std::string text = bytes(*content);
    if (!request) {
        FUZZ_REQUIRE(!fuzz::is_valid_utf8(text) || QString::fromUtf8(*content).trimmed().isEmpty(), text);
        return;
    }
    FUZZ_REQUIRE(fuzz::is_valid_utf8(text), "an invalid line is answered: " + text);

    // The word and its arguments are the whole trimmed upper-case line, split at every colon.
    const QString whole = QString::fromUtf8(*content).trimmed().toUpper();
    QString rejoined = request->word;
    if (request->args)
        for (const QString& arg : *request->args)
            rejoined += ":" + arg;
    FUZZ_REQUIRE(rejoined == whole, text);
    FUZZ_REQUIRE(!request->word.contains(':'), text);
    FUZZ_REQUIRE(request->args.has_value() == whole.contains(':'), text);
    if (request->args)
        FUZZ_REQUIRE(request->args->size() == whole.count(':'), text);

    // The log line shows the arguments on one line, in a list form that holds each of them.
    const std::string shown = CommandServer::shown_arguments(request->args);
    FUZZ_REQUIRE(shown.find_first_of("\r\n") == std::string::npos, "a line end in the log line: " + shown);
    FUZZ_REQUIRE(fuzz::is_valid_utf8(shown), shown);
    if (!request->args) {
        FUZZ_REQUIRE(shown == "None", shown);
    } else {
        FUZZ_REQUIRE(shown.starts_with("[") && shown.ends_with("]"), shown);
        if (request->args->isEmpty())
            FUZZ_REQUIRE(shown == "[]", shown);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QBuffer peer(&input);
    peer.open(QIODevice::ReadOnly);
    qint64 framed = 0;
    while (peer.canReadLine()) {
        const QByteArray line = peer.readLine();
        FUZZ_REQUIRE(line.endsWith('\n') && line.count('\n') == 1, bytes(line));
        framed += line.size();
        check_line(line);
    }
    // What is left has no line end: it waits for more input.
    FUZZ_REQUIRE(!input.mid(framed).contains('\n'), bytes(input));
    return 0;
}
