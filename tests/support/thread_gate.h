#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// Holds the threads that pass it until it is opened, and tells how many have arrived.
class ThreadGate {
public:
    void pass()
    {
        std::unique_lock lock(_mutex);
        ++_arrived;
        _changed.notify_all();
        _changed.wait(lock, [this] { return _open; });
    }
    // Whether `count` threads have arrived within a generous time.
    bool wait_arrived(int count)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(30), [&] { return _arrived >= count; });
    }
    void open()
    {
        {
            std::lock_guard lock(_mutex);
            _open = true;
        }
        _changed.notify_all();
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    int _arrived = 0;
    bool _open = false;
};
