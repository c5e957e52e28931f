/*
 * Fetches a page over HTTP and examines metrics text in two ways: by running promtool over it and
 * by parsing it into families and samples. The body from http_get can be handed to either.
 * promtool_problems reduces the tool's output to the unexpected findings, while parse_exposition
 * keeps families in order of appearance for find_family and samples_with to search. Failures show
 * differently: a failed fetch leaves a default reply, promtool's findings come back as text, and a
 * malformed sample line throws.
 */
#include "exposition_check.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include <QByteArray>
#include <QProcess>
#include <QTcpSocket>

// Blocks without running the event loop, so the server has to live in another thread or process.
HttpReply http_get(int port, const std::string& path)
{
    HttpReply reply;
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", static_cast<quint16>(port));
    if (!socket.waitForConnected(10000))
        return reply;
    // Asking for the connection to be closed lets the end of the connection mark the end of the
    // body; no length header is read.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    socket.write(request.data(), static_cast<qint64>(request.size()));
    QByteArray raw;
    // Data can still be buffered after the server has disconnected, so the loop goes on until that
    // is read too.
    while (socket.state() == QAbstractSocket::ConnectedState || socket.bytesAvailable() > 0) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(10000))
            break;
        raw += socket.readAll();
    }
    const std::string text = raw.toStdString();
    const auto header_end = text.find("\r\n\r\n");
    if (header_end == std::string::npos || text.rfind("HTTP/1.", 0) != 0)
        return reply;
    // In "HTTP/1.1 200 OK" the first space is at 8, so the number is read from 9 and stops at the
    // next space.
    reply.status = std::atoi(text.c_str() + text.find(' ') + 1);
    const std::string headers = text.substr(0, header_end);
    // Starts at the end of the status line. The last header has no line break after it: line_end
    // is then npos, the substring takes the rest and the loop ends.
    std::size_t line_start = headers.find("\r\n");
    while (line_start != std::string::npos) {
        line_start += 2;
        const auto line_end = headers.find("\r\n", line_start);
        const std::string line = headers.substr(line_start, line_end - line_start);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            // Header names are case-insensitive, so they are compared in lower case.
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (name == "content-type")
                reply.content_type = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        line_start = line_end;
    }
    reply.body = text.substr(header_end + 4);
    return reply;
}

PromtoolResult promtool_check(const std::string& text)
{
    PromtoolResult result;
    QProcess promtool;
    promtool.setProcessChannelMode(QProcess::MergedChannels);
    promtool.start("promtool", {"check", "metrics"});
    if (!promtool.waitForStarted(10000)) {
        result.output = "promtool could not be started";
        return result;
    }
    promtool.write(text.data(), static_cast<qint64>(text.size()));
    // promtool reads the metrics from standard input up to its end; without the close it would
    // keep waiting for more.
    promtool.closeWriteChannel();
    promtool.waitForFinished(30000);
    result.exit_code = promtool.exitStatus() == QProcess::NormalExit ? promtool.exitCode() : -1;
    result.output = promtool.readAll().toStdString();
    return result;
}

// An empty result means no findings beyond the accepted ones. Other exit codes bring back the
// whole output, unfiltered.
std::string promtool_problems(const std::string& text)
{
    // Compared as whole lines, so a changed metric name or wording counts as a new problem.
    static const std::vector<std::string> accepted{
        R"(vudevuzerizo_system_total_startups_count non-histogram and non-summary metrics should not have "_count" suffix)",
        R"(vudevuzerizo_system_power_failures_count non-histogram and non-summary metrics should not have "_count" suffix)",
    };
    const PromtoolResult result = promtool_check(text);
    // Exit status 3 means lint findings only; 1 a text that does not parse.
    if (result.exit_code != 0 && result.exit_code != 3)
        return "exit " + std::to_string(result.exit_code) + ": " + result.output;
    std::string problems;
    std::size_t start = 0;
    while (start < result.output.size()) {
        auto end = result.output.find('\n', start);
        if (end == std::string::npos)
            end = result.output.size();
        const std::string line = result.output.substr(start, end - start);
        // When the last line has no newline, this lands beyond the end of the text and stops the
        // loop.
        start = end + 1;
        if (!line.empty() && std::find(accepted.begin(), accepted.end(), line) == accepted.end())
            problems += line + "\n";
    }
    return problems;
}

namespace {

[[noreturn]] void bad_line(const std::string& line, const char* why)
{
    throw std::runtime_error(std::string("exposition line ") + why + ": " + line);
}

// name{label="value",...} value
Sample parse_sample(const std::string& line)
{
    Sample sample;
    // The name ends at the first brace or space. For `up{job="a"} 1` that is position 2, giving
    // the name "up", the label job with value "a", and the value 1.
    std::size_t pos = line.find_first_of("{ ");
    if (pos == std::string::npos || pos == 0)
        bad_line(line, "without a value");
    sample.name = line.substr(0, pos);
    if (line[pos] == '{') {
        ++pos;
        while (pos < line.size() && line[pos] != '}') {
            const auto equals = line.find("=\"", pos);
            if (equals == std::string::npos)
                bad_line(line, "with a bad label");
            const std::string name = line.substr(pos, equals - pos);
            std::string value;
            pos = equals + 2;
            // An escaped quote does not end the value, and commas or braces inside quotes are
            // ordinary text. Backslash-n becomes a newline; other escaped characters stand for
            // themselves.
            for (; pos < line.size() && line[pos] != '"'; ++pos) {
                if (line[pos] == '\\' && pos + 1 < line.size()) {
                    ++pos;
                    value += line[pos] == 'n' ? '\n' : line[pos];
                } else {
                    value += line[pos];
                }
            }
            if (pos >= line.size())
                bad_line(line, "with an unterminated label value");
            ++pos;
            // The comma is optional, so one before the closing brace is accepted.
            if (pos < line.size() && line[pos] == ',')
                ++pos;
            sample.labels[name] = value;
        }
        if (pos >= line.size())
            bad_line(line, "with unterminated labels");
        ++pos;
    }
    const std::string rest = line.substr(pos);
    char* end = nullptr;
    // strtod skips the leading space, understands NaN and +Inf, and stops after the number, so a
    // timestamp behind it is ignored.
    sample.value = std::strtod(rest.c_str(), &end);
    if (end == rest.c_str())
        bad_line(line, "without a number");
    return sample;
}

} // namespace

std::vector<ExposedFamily> parse_exposition(const std::string& text)
{
    std::vector<ExposedFamily> families;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty())
            continue;
        if (line.rfind("# HELP ", 0) == 0) {
            // The prefix has 7 characters. In "# HELP up Is up" the space is at 9, so the name is
            // "up" and the help "Is up"; without that space the name takes the rest of the line.
            const auto space = line.find(' ', 7);
            ExposedFamily family;
            family.name = line.substr(7, space - 7);
            family.help = space == std::string::npos ? "" : line.substr(space + 1);
            families.push_back(family);
        } else if (line.rfind("# TYPE ", 0) == 0) {
            const auto space = line.find(' ', 7);
            const std::string name = line.substr(7, space - 7);
            // Joins the family that a HELP line has just opened; otherwise the family starts here,
            // with no help text.
            if (families.empty() || families.back().name != name) {
                families.push_back({});
                families.back().name = name;
            }
            families.back().type = space == std::string::npos ? "" : line.substr(space + 1);
        } else if (line[0] == '#') {
            continue;
        } else {
            if (families.empty())
                bad_line(line, "before any family");
            // Samples go to the latest family whatever their name, which keeps a histogram's
            // _bucket, _sum and _count lines together.
            families.back().samples.push_back(parse_sample(line));
        }
    }
    return families;
}

// The pointer leads into `families` and is valid only while that vector lives unchanged; null when
// no family has the name.
const ExposedFamily* find_family(const std::vector<ExposedFamily>& families, const std::string& name)
{
    for (const auto& family : families)
        if (family.name == name)
            return &family;
    return nullptr;
}

// The given labels must all match, but a sample may have more. An empty map therefore returns all
// samples of the family.
std::vector<Sample> samples_with(const ExposedFamily& family, const std::map<std::string, std::string>& labels)
{
    std::vector<Sample> out;
    for (const auto& sample : family.samples) {
        bool matches = true;
        for (const auto& [name, value] : labels) {
            const auto found = sample.labels.find(name);
            matches = matches && found != sample.labels.end() && found->second == value;
        }
        if (matches)
            out.push_back(sample);
    }
    return out;
}
