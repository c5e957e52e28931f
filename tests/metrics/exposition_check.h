#pragma once

#include <map>
#include <string>
#include <vector>

// Reading the metrics endpoint the way Prometheus does: an HTTP GET over loopback, the text
// exposition format parsed, and Prometheus's own checker run on it.

struct HttpReply {
    int status = 0; // 0 when no reply came
    std::string content_type;
    std::string body;
};

// GET `path` from 127.0.0.1:`port` (HTTP/1.1, Connection: close).
HttpReply http_get(int port, const std::string& path = "/metrics");

struct PromtoolResult {
    int exit_code = -1;
    std::string output; // what it printed (problems found)
};

// `promtool check metrics` with `text` on its standard input.
PromtoolResult promtool_check(const std::string& text);

// Empty when promtool parses `text` and finds nothing wrong but the suffix "_count" of the two
// boot-history gauges, whose names are fixed; else what it found and the exit code.
std::string promtool_problems(const std::string& text);

struct Sample {
    std::string name;
    std::map<std::string, std::string> labels;
    double value = 0.0;
};

struct ExposedFamily {
    std::string name;
    std::string help;
    std::string type;
    std::vector<Sample> samples;
};

// The families of a text exposition in their order; samples belong to the family whose TYPE line
// came last. Throws std::runtime_error on a line that does not parse.
std::vector<ExposedFamily> parse_exposition(const std::string& text);

// The family named `name`, or null.
const ExposedFamily* find_family(const std::vector<ExposedFamily>& families, const std::string& name);

// The samples of `family` whose labels include all of `labels`.
std::vector<Sample> samples_with(const ExposedFamily& family, const std::map<std::string, std::string>& labels);
