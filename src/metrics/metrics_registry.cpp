/*
 * Keeps the process-wide list of declared metric families and builds a scrape from it and from the
 * library's registry. A declaring call finds or adds a family, and callers then change its cells
 * directly. A scrape copies the list of family pointers, collects the library's families, goes
 * through the declared ones with any library family of the same name merged in, and ends with the
 * rest. Declared families hold their samples sorted by key; library samples are sorted through an
 * index order cached between scrapes. The declarations lock and the state-set lock are taken
 * before a family's own lock.
 */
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

#include <prometheus/check_names.h>
#include <prometheus/metric_family.h>
#include <prometheus/metric_type.h>

#include "metrics/text_exposition.h"

namespace metrics {

namespace {

// The mutex guards both containers. Families are added but never taken out, and each sits behind
// its own pointer, so references handed out stay valid after the lock is released and while the
// vector grows.
struct Declarations {
    std::mutex mutex;
    std::vector<std::unique_ptr<FamilyBase>> families;
    std::unordered_map<std::string, std::vector<std::string>> state_orders;
};

// The metrics state is never destroyed: the endpoint serves until the process has ended, also
// while static objects are being destroyed.
Declarations& declarations()
{
    static auto& instance = *new Declarations;
    return instance;
}

// Search and creation share one lock, so two threads asking for the same new name get one family.
// For a known name the first help text stays.
template <typename T>
Family<T>& declare(const std::string& name, const std::string& help)
{
    auto& declared = declarations();
    const std::lock_guard lock(declared.mutex);
    for (const auto& family : declared.families)
        if (family->name() == name) {
            if (auto* same = dynamic_cast<Family<T>*>(family.get()))
                return *same;
            throw std::invalid_argument("Metric family declared with another type: " + name);
        }
    if (!prometheus::CheckMetricName(name))
        throw std::invalid_argument("Invalid metric family name: " + name);
    auto family = std::make_unique<Family<T>>(name, help);
    // Set before the family joins the list, so its first sample is already keyed by the state
    // order.
    if (const auto states = declared.state_orders.find(name); states != declared.state_orders.end())
        family->set_state_order(states->second);
    Family<T>& made = *family;
    declared.families.push_back(std::move(family));
    return made;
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
                // A value that is no member gets the number of members and so sorts last within
                // its label set: with the members up and down, down gives 1 and an unknown value
                // 2.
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
                // A label set that is the beginning of the other comes first.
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
    // For a family f with the members up, down, the samples {f=down, host=a}, {f=up, host=b},
    // {f=up, host=a} give the order 2, 0, 1: host=a before host=b, and up before down within
    // host=a.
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
        // Starts from the label count and multiplies before each label, so position matters as
        // well as text. The sample's value is left out: new values under the same label sets keep
        // the cached order.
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
        // A new entry has empty prints and an empty order, which already fits a family without
        // samples. The flag forces a new sort when a family sorted by labels alone has since had a
        // state order declared.
        if (entry.prints != prints || entry.states != (states != nullptr)) {
            entry.order = sample_order(family, states);
            entry.prints = std::move(prints);
            entry.states = states != nullptr;
        }
        // Copied while the lock is held, as another scrape may replace the entry afterwards.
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

// The families of the library's registry, in its order, and the order of each one's samples.
struct Foreign {
    std::vector<prometheus::MetricFamily> families;
    std::vector<std::vector<std::size_t>> orders;
    std::unordered_map<std::string, std::size_t> by_name;
};

// Gives a scrape as library structures or as text, with the families in the same order either way.
// The order cache has its own lock, so scrapes may overlap.
class Exposition : public prometheus::Collectable {
public:
    std::vector<prometheus::MetricFamily> Collect() const override
    {
        std::vector<prometheus::MetricFamily> out;
        const auto declared = declared_families();
        Foreign foreign = collect_foreign();
        std::vector<bool> taken(foreign.families.size(), false);
        for (const FamilyBase* family : declared) {
            prometheus::MetricFamily& collected = out.emplace_back();
            collected.name = family->name();
            collected.help = family->help();
            collected.type = family->type();
            {
                // Stays empty for an ordinary family. For a state set it holds the lock for this
                // one collection and frees it before the merge below.
                std::unique_lock<std::mutex> state_lock;
                if (state_set(family))
                    state_lock = std::unique_lock(state_set_mutex());
                collected.metric = family->collect();
            }
            if (const auto found = foreign.by_name.find(family->name()); found != foreign.by_name.end()) {
                taken[found->second] = true;
                for (const std::size_t index : foreign.orders[found->second])
                    collected.metric.push_back(foreign.families[found->second].metric[index]);
            }
        }
        for (std::size_t i = 0; i < foreign.families.size(); ++i)
            if (!taken[i]) {
                prometheus::MetricFamily& collected = out.emplace_back(std::move(foreign.families[i]));
                std::vector<prometheus::ClientMetric> sorted;
                sorted.reserve(collected.metric.size());
                for (const std::size_t index : foreign.orders[i])
                    sorted.push_back(std::move(collected.metric[index]));
                collected.metric = std::move(sorted);
            }
        return out;
    }

    void write(std::string& out) const
    {
        out.clear();
        const auto declared = declared_families();
        const Foreign foreign = collect_foreign();
        std::vector<bool> taken(foreign.families.size(), false);
        for (const FamilyBase* family : declared) {
            if (const auto found = foreign.by_name.find(family->name()); found != foreign.by_name.end()) {
                // Made through the library too: its samples under the declared help and type.
                taken[found->second] = true;
                // A copy, so that the help and type can be replaced. The header is written along
                // with these samples, so the declared family's own lines follow without a second
                // header.
                prometheus::MetricFamily merged = foreign.families[found->second];
                merged.help = family->help();
                merged.type = family->type();
                write_text_exposition(out, {merged}, {foreign.orders[found->second]});
            } else {
                write_family_header(out, family->name(), family->help(), family->type());
            }
            std::unique_lock<std::mutex> state_lock;
            if (state_set(family))
                state_lock = std::unique_lock(state_set_mutex());
            family->write_samples(out);
        }
        for (std::size_t i = 0; i < foreign.families.size(); ++i)
            if (!taken[i])
                write_text_exposition(out, {foreign.families[i]}, {foreign.orders[i]});
    }

private:
    // A snapshot of pointers, so that the declarations lock is free while samples are read.
    // Holding it on would deadlock in state_set, which locks the same non-recursive mutex.
    static std::vector<const FamilyBase*> declared_families()
    {
        const std::lock_guard lock(declarations().mutex);
        std::vector<const FamilyBase*> families;
        families.reserve(declarations().families.size());
        for (const auto& family : declarations().families)
            families.push_back(family.get());
        return families;
    }

    // Whether a state set changes the family's samples: read under the state-set lock, so that a
    // scrape never sees a label set with two states at 1 or with none.
    static bool state_set(const FamilyBase* family)
    {
        const std::lock_guard lock(declarations().mutex);
        return declarations().state_orders.contains(family->name());
    }

    Foreign collect_foreign() const
    {
        Foreign foreign;
        {
            const std::lock_guard state_lock(state_set_mutex());
            foreign.families = registry()->Collect();
        }
        // Copied so that the sorting runs without the declarations lock; when the library's
        // registry gives no families, even the copy is left out.
        std::unordered_map<std::string, std::vector<std::string>> state_orders;
        if (!foreign.families.empty()) {
            const std::lock_guard lock(declarations().mutex);
            state_orders = declarations().state_orders;
        }
        foreign.orders.reserve(foreign.families.size());
        for (std::size_t i = 0; i < foreign.families.size(); ++i) {
            const auto& family = foreign.families[i];
            const auto states = state_orders.find(family.name);
            foreign.orders.push_back(_orders.order(family, states == state_orders.end() ? nullptr : &states->second));
            // On a repeated name emplace keeps the first index; the later family is then not
            // marked as taken and is listed on its own.
            foreign.by_name.emplace(family.name, i);
        }
        return foreign;
    }

    mutable OrderCache _orders;
};

} // namespace

FamilyBase::FamilyBase(std::string name, std::string help, prometheus::MetricType type)
    : _name(std::move(name)), _help(std::move(help)), _type(type)
{
}

// The labels come from a map sorted by name, so equal label sets give equal keys. In a family f
// with the members up, down, the labels f=down and host=a give the key labels host=a and state 1.
FamilyBase::Key FamilyBase::key_of(const prometheus::Labels& labels) const
{
    Key key;
    key.labels.reserve(labels.size());
    for (const auto& [name, value] : labels) {
        if (!prometheus::CheckLabelName(name))
            throw std::invalid_argument("Invalid label name: " + name);
        // Until a state order is set, a label named like the family counts as an ordinary one;
        // set_state_order then makes the keys anew.
        if (!_states.empty() && name == _name) {
            key.state = static_cast<std::size_t>(std::find(_states.begin(), _states.end(), value) - _states.begin());
            // Unknown values share the position after the last member; the kept text tells their
            // keys apart, so two of them do not land in one cell.
            if (key.state == _states.size())
                key.state_value = value;
            continue;
        }
        key.labels.emplace_back(name, value);
    }
    return key;
}

std::string FamilyBase::prefix_of(const prometheus::Labels& labels) const
{
    std::string prefix;
    write_sample_prefix(prefix, _name, labels);
    return prefix;
}

std::shared_ptr<prometheus::Registry> registry()
{
    static const auto& instance = *new std::shared_ptr<prometheus::Registry>(std::make_shared<prometheus::Registry>());
    return instance;
}

// The order is kept even when no family has this name yet, and declare applies it later. One lock
// covers both steps, so a family being declared meanwhile cannot miss it.
void declare_state_order(const std::string& name, const std::vector<std::string>& states)
{
    auto& declared = declarations();
    const std::lock_guard lock(declared.mutex);
    declared.state_orders[name] = states;
    for (const auto& family : declared.families)
        if (family->name() == name)
            family->set_state_order(states);
}

// Not recursive: a thread that holds it must not start a scrape, which takes it too.
std::mutex& state_set_mutex()
{
    static auto& instance = *new std::mutex;
    return instance;
}

GaugeFamily& gauge_family(const std::string& name, const std::string& help)
{
    return declare<prometheus::Gauge>(name, help);
}

CounterFamily& counter_family(const std::string& name, const std::string& help)
{
    constexpr std::string_view SUFFIX = "_total";
    // The length test turns away the bare suffix: _total has 6 characters and fails, a_total with
    // 7 passes.
    if (name.size() <= SUFFIX.size() || !name.ends_with(SUFFIX))
        throw std::invalid_argument("Counter family name without the suffix _total: " + name);
    return declare<prometheus::Counter>(name, help);
}

void add_info(const std::string& name, const std::string& help, const prometheus::Labels& labels)
{
    gauge_family(name + "_info", help).Add(labels).Set(1.0);
}

namespace {

// One object for the process, so that exposition() and write_exposition() use the same order
// cache.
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
    std::string out;
    write_exposition(out);
    return out;
}

void write_exposition(std::string& out)
{
    the_exposition()->write(out);
}

} // namespace metrics
