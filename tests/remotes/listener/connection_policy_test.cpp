#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "remotes/listener/connection_policy.h"

using listener::Admission;
using listener::Clock;
using listener::ConnectionLimits;
using listener::ConnectionPolicy;
using listener::WarningRate;
using namespace std::chrono_literals;

namespace {

struct AdmissionCase {
    const char* name;
    std::vector<std::string> open;       // peers of the connections held
    std::vector<std::string> closed;     // of those, closed again
    std::string peer;                    // the one just accepted
    std::optional<std::uint64_t> left;   // descriptors left
    Admission expected;
};

} // namespace

TEST(ConnectionPolicy, DecidesOverEachAcceptedConnection)
{
    const ConnectionLimits limits{4, 2, 10};
    const std::vector<AdmissionCase> cases = {
        {"none open", {}, {}, "a", std::nullopt, Admission::ADMIT},
        {"below both caps", {"a", "b"}, {}, "a", 100, Admission::ADMIT},
        {"at the peer cap", {"a", "a"}, {}, "a", 100, Admission::OVER_PEER_CAP},
        {"another peer at the cap", {"a", "a"}, {}, "b", 100, Admission::ADMIT},
        {"at the total cap", {"a", "b", "c", "d"}, {}, "e", 100, Admission::OVER_CAP},
        {"the total cap counts first", {"a", "a", "b", "c"}, {}, "a", 100, Admission::OVER_CAP},
        {"a close makes room", {"a", "a"}, {"a"}, "a", 100, Admission::ADMIT},
        {"closing an unknown peer changes nothing", {"a", "a"}, {"z"}, "a", 100, Admission::OVER_PEER_CAP},
        {"reserve reached", {}, {}, "a", 10, Admission::DESCRIPTORS_SHORT},
        {"just above the reserve", {}, {}, "a", 11, Admission::ADMIT},
        {"none left", {}, {}, "a", 0, Admission::DESCRIPTORS_SHORT},
        {"no descriptor limit", {"a"}, {}, "a", std::nullopt, Admission::ADMIT},
        {"caps before the reserve", {"a", "a"}, {}, "a", 0, Admission::OVER_PEER_CAP},
    };
    for (const AdmissionCase& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionPolicy policy(limits);
        for (const auto& peer : c.open)
            policy.opened(peer);
        for (const auto& peer : c.closed)
            policy.closed(peer);
        EXPECT_EQ(policy.admit(c.peer, c.left), c.expected);
    }
}

TEST(ConnectionPolicy, CountsByPeer)
{
    ConnectionPolicy policy({10, 10, 0});
    policy.opened("a");
    policy.opened("a");
    policy.opened("b");
    policy.closed("a");
    EXPECT_EQ(policy.open(), 2u);
    EXPECT_EQ(policy.open_from("a"), 1u);
    EXPECT_EQ(policy.open_from("b"), 1u);
    EXPECT_EQ(policy.open_from("c"), 0u);
}

namespace {

struct WarningCase {
    const char* name;
    std::vector<Clock::duration> occurrences; // since the start
    std::vector<bool> due;                    // for each
    std::vector<std::uint64_t> counts;        // taken at each due one
};

} // namespace

TEST(WarningRate, ToldAtMostOncePerIntervalWithTheCount)
{
    const std::vector<WarningCase> cases = {
        {"the first is told", {0s}, {true}, {1}},
        {"within the interval", {0s, 1s, 59s}, {true, false, false}, {1}},
        {"after the interval, with the count between", {0s, 1s, 2s, 60s}, {true, false, false, true}, {1, 3}},
        {"a long quiet time", {0s, 3600s, 3601s}, {true, true, false}, {1, 1}},
        {"the interval runs from the last told", {0s, 50s, 61s, 119s, 121s},
         {true, false, true, false, true}, {1, 2, 2}},
    };
    const Clock::time_point start{};
    for (const WarningCase& c : cases) {
        SCOPED_TRACE(c.name);
        WarningRate rate(60s);
        std::vector<bool> due;
        std::vector<std::uint64_t> counts;
        for (const auto at : c.occurrences) {
            const bool told = rate.note(start + 1h + at);
            due.push_back(told);
            if (told)
                counts.push_back(rate.take_count());
        }
        EXPECT_EQ(due, c.due);
        EXPECT_EQ(counts, c.counts);
    }
}
