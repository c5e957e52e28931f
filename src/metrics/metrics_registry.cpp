#include "metrics/metrics_registry.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <prometheus/metric_family.h>
#include <prometheus/metric_type.h>
#include <prometheus/text_serializer.h>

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
// set in the order of its members.
void sort_samples(prometheus::MetricFamily& family, const std::vector<std::string>* states)
{
    using prometheus::ClientMetric;
    struct Keyed {
        std::vector<ClientMetric::Label> others;
        std::size_t state = 0;
        ClientMetric* metric = nullptr;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(family.metric.size());
    for (auto& metric : family.metric) {
        Keyed entry;
        entry.metric = &metric;
        for (const auto& label : metric.label) {
            if (states && label.name == family.name)
                entry.state = static_cast<std::size_t>(std::find(states->begin(), states->end(), label.value) -
                                                       states->begin());
            else
                entry.others.push_back(label);
        }
        keyed.push_back(std::move(entry));
    }
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        return std::tie(a.others, a.state) < std::tie(b.others, b.state);
    });
    std::vector<ClientMetric> sorted;
    sorted.reserve(keyed.size());
    for (auto& entry : keyed)
        sorted.push_back(std::move(*entry.metric));
    family.metric = std::move(sorted);
}

class Exposition : public prometheus::Collectable {
public:
    std::vector<prometheus::MetricFamily> Collect() const override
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
        for (auto& family : collected) {
            const auto order = state_orders.find(family.name);
            sort_samples(family, order == state_orders.end() ? nullptr : &order->second);
        }

        std::unordered_map<std::string, std::size_t> by_name;
        for (std::size_t i = 0; i < collected.size(); ++i)
            by_name.emplace(collected[i].name, i);
        std::vector<bool> taken(collected.size(), false);

        std::vector<prometheus::MetricFamily> out;
        out.reserve(declared.size() + collected.size());
        for (const auto& family : declared) {
            const auto found = by_name.find(family.name);
            if (found == by_name.end()) {
                out.push_back({family.name, family.help, family.type, {}});
            } else {
                out.push_back(std::move(collected[found->second]));
                taken[found->second] = true;
            }
        }
        for (std::size_t i = 0; i < collected.size(); ++i)
            if (!taken[i])
                out.push_back(std::move(collected[i]));
        return out;
    }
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

std::shared_ptr<prometheus::Collectable> exposition()
{
    static const auto& instance = *new std::shared_ptr<Exposition>(std::make_shared<Exposition>());
    return instance;
}

std::string exposition_text()
{
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, exposition()->Collect());
    return out.str();
}

} // namespace metrics
