#pragma once

#include <atomic>
#include <map>
#include <string>

// The cells of the program's metric families and the label sets that name them.

namespace metrics {

// Label name to value; a scrape lists the labels of a sample in name order.
using Labels = std::map<std::string, std::string>;

enum class MetricType { Counter, Gauge };

// A value that only grows. Any thread may change or read it.
class Counter {
public:
    // A negative step changes nothing: a counter never goes down.
    void Increment(double step = 1.0)
    {
        if (step >= 0.0)
            _value.fetch_add(step, std::memory_order_relaxed);
    }
    double Value() const { return _value.load(std::memory_order_relaxed); }

private:
    std::atomic<double> _value{0.0};
};

// A value set as it is. Any thread may change or read it.
class Gauge {
public:
    void Set(double value) { _value.store(value, std::memory_order_relaxed); }
    double Value() const { return _value.load(std::memory_order_relaxed); }

private:
    std::atomic<double> _value{0.0};
};

} // namespace metrics
