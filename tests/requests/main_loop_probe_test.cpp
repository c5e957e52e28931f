#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>

#include "requests/main_loop_probe.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Asked from another thread, the way the HTTP workers ask.
Clock::time_point asked_elsewhere(const MainLoopProbe& probe)
{
    Clock::time_point answer;
    std::thread([&] { answer = probe.last_turn(); }).join();
    return answer;
}

// A stalled loop shows as the age of the first unanswered question, and a turn of the loop
// clears it; while a question waits, asking again posts nothing more.
TEST(MainLoopProbe, AgeGrowsWhileTheLoopStandsAndClearsWhenItTurns)
{
    QObject target;
    const MainLoopProbe probe(&target);
    const auto first = asked_elsewhere(probe);
    EXPECT_LE(Clock::now() - first, 100ms);
    // This thread is the loop, and it does not turn now.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(asked_elsewhere(probe), first);
    EXPECT_GE(Clock::now() - asked_elsewhere(probe), 200ms);

    QCoreApplication::processEvents();
    const auto after = asked_elsewhere(probe);
    EXPECT_GT(after, first);
    EXPECT_LE(Clock::now() - after, 100ms);
    QCoreApplication::processEvents();
}

// A loop that turns answers every question as fresh, however often it is asked.
TEST(MainLoopProbe, TurningLoopIsAlwaysFresh)
{
    QObject target;
    const MainLoopProbe probe(&target);
    for (int i = 0; i < 100; ++i) {
        EXPECT_LE(Clock::now() - asked_elsewhere(probe), 100ms);
        QCoreApplication::processEvents();
    }
}

// The posted question may outlive the probe and its target.
TEST(MainLoopProbe, QuestionWaitingWhenTheProbeEndsIsHarmless)
{
    {
        QObject target;
        const MainLoopProbe probe(&target);
        (void)asked_elsewhere(probe);
        auto other = std::make_unique<QObject>();
        const MainLoopProbe second(other.get());
        (void)asked_elsewhere(second);
        other.reset();
    }
    QCoreApplication::processEvents();
}

} // namespace
