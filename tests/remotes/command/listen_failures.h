#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/errors.h"

// A server that cannot listen throws RuntimeError "Cannot listen" from its constructor, after a
// log line naming the port and the reason. `listen_on(port)` makes a server on the port and
// returns the port it listens on; `log_lines()` gives the log so far. `taken` is a port in use.
inline void expect_cannot_listen(std::int64_t taken, const std::function<std::int64_t(std::int64_t)>& listen_on,
                                 const std::function<std::vector<std::string>()>& log_lines)
{
    const struct {
        std::int64_t port;
        std::string logged;
    } cases[] = {
        {taken, "ERRO [OWD] Cannot listen on port " + std::to_string(taken) + ": The bound address is already in use"},
        {65536, "ERRO [OWD] Cannot listen on port 65536: not a TCP port"},
        {-1, "ERRO [OWD] Cannot listen on port -1: not a TCP port"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.port);
        const auto from = log_lines().size();
        try {
            ADD_FAILURE() << "listening on " << listen_on(row.port);
        } catch (const RuntimeError& error) {
            EXPECT_STREQ(error.what(), "Cannot listen");
        }
        // Logged before the constructor returned.
        const auto lines = log_lines();
        ASSERT_GT(lines.size(), from);
        EXPECT_NE(lines.back().find(row.logged), std::string::npos) << lines.back();
    }
}
