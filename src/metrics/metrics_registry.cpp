#include "metrics/metrics_registry.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <prometheus/metric_family.h>
#include <prometheus/metric_type.h>

#include "metrics/text_exposition.h"

namespace metrics {

namespace {

struct DeclaredFamily {
    std::string name;
    std::string help;
    prometheus::MetricType type;
};

struct Declarations {
    std::mutex mutex;
    std::vector<DeclaredFamily> families;
    std::unordered_map<std::string, std::vector<std::string>> state_orders;
};

// The metrics state is never destroyed: the endpoint serves until the process has ended, also
// while static objects are being destroyed.
Declarations& declarations()
{
    static auto& instance = *new Declarations;
    return instance;
}

void declare(const std::string& name, const std::string& help, prometheus::MetricType type)
{
    auto& declared = declarations();
    const std::lock_guard lock(declared.mutex);
    for (const auto& family : declared.families)
        if (family.name == name)
            return;
    declared.families.push_back({name, help, type});
}

// The library keeps samples in hash order; a scrape lists them by labels, the states of a state
// set in the order of its members. The order of `family`'s samples, as indices.
std::vector<std::size_t> sample_order(const prometheus::MetricFamily& family, const std::vector<std::string>* states)
{
    using prometheus::ClientMetric;
    constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    struct Keyed {
        const std::vector<ClientMetric::Label>* labels = nullptr;
        std::size_t state_label = NONE; // position of the state label among them
        std::size_t state = 0;          // position of its value among the members
        std::size_t index = 0;
    };
    std::vector<Keyed> keyed(family.metric.size());
    for (std::size_t i = 0; i < family.metric.size(); ++i) {
        const auto& labels = family.metric[i].label;
        Keyed& entry = keyed[i];
        entry.labels = &labels;
        entry.index = i;
        if (!states)
            continue;
        for (std::size_t at = 0; at < labels.size(); ++at)
            if (labels[at].name == family.name) {
                entry.state_label = at;
                entry.state = static_cast<std::size_t>(std::find(states->begin(), states->end(), labels[at].value) -
                                                       states->begin());
                break;
            }
    }
    // The labels but the state label, in order, then the state.
    const auto before = [](const Keyed& a, const Keyed& b) {
        std::size_t i = 0;
        std::size_t j = 0;
        const auto& left = *a.labels;
        const auto& right = *b.labels;
        for (;;) {
            if (i == a.state_label)
                ++i;
            if (j == b.state_label)
                ++j;
            const bool left_done = i >= left.size();
            const bool right_done = j >= right.size();
            if (left_done || right_done) {
                if (left_done != right_done)
                    return left_done;
                return a.state < b.state;
            }
            if (const int order = left[i].name.compare(right[j].name); order != 0)
                return order < 0;
            if (const int order = left[i].value.compare(right[j].value); order != 0)
                return order < 0;
            ++i;
            ++j;
        }
    };
    std::sort(keyed.begin(), keyed.end(), before);
    std::vector<std::size_t> order;
    order.reserve(keyed.size());
    for (const auto& entry : keyed)
        order.push_back(entry.index);
    return order;
}

// One number per sample for its labels, in the order the library gave the samples.
std::vector<std::uint64_t> label_fingerprints(const prometheus::MetricFamily& family)
{
    std::vector<std::uint64_t> prints;
    prints.reserve(family.metric.size());
    const std::hash<std::string> hash;
    for (const auto& metric : family.metric) {
        std::uint64_t print = metric.label.size();
        for (const auto& label : metric.label)
            print = (print * 0x100000001b3ULL) ^ hash(label.name) ^ (hash(label.value) * 0x9e3779b97f4a7c15ULL);
        prints.push_back(print);
    }
    return prints;
}

// Between scrapes the label sets of a family seldom change, nor does the library's order of them:
// the order found last time holds while the same label sets come in the same order.
class OrderCache {
public:
    // The order of `family`'s samples, as indices.
    std::vector<std::size_t> order(const prometheus::MetricFamily& family, const std::vector<std::string>* states)
    {
        std::vector<std::uint64_t> prints = label_fingerprints(family);
        const std::lock_guard lock(_mutex);
        Entry& entry = _entries[family.name];
        if (entry.prints != prints || entry.states != (states != nullptr)) {
            entry.order = sample_order(family, states);
            entry.prints = std::move(prints);
            entry.states = states != nullptr;
        }
        return entry.order;
    }

private:
    struct Entry {
        std::vector<std::uint64_t> prints;
        std::vector<std::size_t> order;
        bool states = false;
    };
    std::mutex _mutex;
    std::unordered_map<std::string, Entry> _entries;
};

class Exposition : public prometheus::Collectable {
public:
    std::vector<prometheus::MetricFamily> Collect() const override
    {
        std::vector<std::vector<std::size_t>> orders;
        auto families = collect(orders);
        for (std::size_t i = 0; i < families.size(); ++i) {
            auto& metrics = families[i].metric;
            std::vector<prometheus::ClientMetric> sorted;
            sorted.reserve(metrics.size());
            for (const std::size_t index : orders[i])
                sorted.push_back(std::move(metrics[index]));
            metrics = std::move(sorted);
        }
        return families;
    }

    // The families in their order and, for each, the order of its samples: a scrape writes them
    // in that order rather than moving thousands of samples into it.
    std::vector<prometheus::MetricFamily> collect(std::vector<std::vector<std::size_t>>& orders) const
    {
        std::vector<DeclaredFamily> declared;
        std::unordered_map<std::string, std::vector<std::string>> state_orders;
        {
            const std::lock_guard lock(declarations().mutex);
            declared = declarations().families;
            state_orders = declarations().state_orders;
        }
        std::vector<prometheus::MetricFamily> collected;
        {
            const std::lock_guard state_lock(state_set_mutex());
            collected = registry()->Collect();
        }
        std::vector<std::vector<std::size_t>> collected_orders;
        collected_orders.reserve(collected.size());
        for (const auto& family : collected) {
            const auto states = state_orders.find(family.name);
            collected_orders.push_back(_orders.order(family, states == state_orders.end() ? nullptr : &states->second));
        }

        std::unordered_map<std::string, std::size_t> by_name;
        for (std::size_t i = 0; i < collected.size(); ++i)
            by_name.emplace(collected[i].name, i);
        std::vector<bool> taken(collected.size(), false);

        std::vector<prometheus::MetricFamily> out;
        out.reserve(declared.size() + collected.size());
        orders.clear();
        orders.reserve(declared.size() + collected.size());
        for (const auto& family : declared) {
            const auto found = by_name.find(family.name);
            if (found == by_name.end()) {
                out.push_back({family.name, family.help, family.type, {}});
                orders.emplace_back();
            } else {
                out.push_back(std::move(collected[found->second]));
                orders.push_back(std::move(collected_orders[found->second]));
                taken[found->second] = true;
            }
        }
        for (std::size_t i = 0; i < collected.size(); ++i)
            if (!taken[i]) {
                out.push_back(std::move(collected[i]));
                orders.push_back(std::move(collected_orders[i]));
            }
        return out;
    }

private:
    mutable OrderCache _orders;
};

} // namespace

std::shared_ptr<prometheus::Registry> registry()
{
    static const auto& instance = *new std::shared_ptr<prometheus::Registry>(std::make_shared<prometheus::Registry>());
    return instance;
}

void declare_state_order(const std::string& name, const std::vector<std::string>& states)
{
    auto& declared = declarations();
    const std::lock_guard lock(declared.mutex);
    declared.state_orders[name] = states;
}

std::mutex& state_set_mutex()
{
    static auto& instance = *new std::mutex;
    return instance;
}

prometheus::Family<prometheus::Gauge>& gauge_family(const std::string& name, const std::string& help)
{
    auto& family = prometheus::BuildGauge().Name(name).Help(help).Register(*registry());
    declare(name, help, prometheus::MetricType::Gauge);
    return family;
}

prometheus::Family<prometheus::Counter>& counter_family(const std::string& name, const std::string& help)
{
    constexpr std::string_view SUFFIX = "_total";
    if (name.size() <= SUFFIX.size() || !name.ends_with(SUFFIX))
        throw std::invalid_argument("Counter family name without the suffix _total: " + name);
    auto& family = prometheus::BuildCounter().Name(name).Help(help).Register(*registry());
    declare(name, help, prometheus::MetricType::Counter);
    return family;
}

void add_info(const std::string& name, const std::string& help, const prometheus::Labels& labels)
{
    gauge_family(name + "_info", help).Add(labels).Set(1.0);
}

namespace {

const std::shared_ptr<Exposition>& the_exposition()
{
    static const auto& instance = *new std::shared_ptr<Exposition>(std::make_shared<Exposition>());
    return instance;
}

} // namespace

std::shared_ptr<prometheus::Collectable> exposition()
{
    return the_exposition();
}

std::string exposition_text()
{
    std::vector<std::vector<std::size_t>> orders;
    const auto families = the_exposition()->collect(orders);
    std::string out;
    // Some 80 bytes per sample: one allocation for most scrapes.
    std::size_t samples = 0;
    for (const auto& family : families)
        samples += family.metric.size();
    out.reserve(1024 + samples * 96);
    write_text_exposition(out, families, orders);
    return out;
}

} // namespace metrics
