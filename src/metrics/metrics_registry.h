#pragma once

#include <compare>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "metrics/metric_cells.h"
#include "metrics/text_exposition.h"
#include "models/enums.h"

namespace metrics {

// The metric families of the program, every one of them declared here. A scrape of a few hundred
// processes is thousands of samples: each sample's line start ("name{labels} ") is written once,
// when the label set is added, and the samples are held in the order a scrape lists them: by
// their labels, the states of a state set in the order of its members.
class FamilyBase {
public:
    FamilyBase(std::string name, std::string help, MetricType type);
    virtual ~FamilyBase() = default;
    FamilyBase(const FamilyBase&) = delete;
    FamilyBase& operator=(const FamilyBase&) = delete;

    const std::string& name() const { return _name; }
    const std::string& help() const { return _help; }
    MetricType type() const { return _type; }

    // The sample lines, in order, appended to `out`.
    virtual void write_samples(std::string& out) const = 0;
    // The members of the state set this family holds, in their order; the label named like the
    // family carries them.
    virtual void set_state_order(const std::vector<std::string>& states) = 0;

protected:
    // A sample's place: its labels but the state label, then the state's position among the
    // members (the first without a state label) and, for a value no member has, the value.
    struct Key {
        std::vector<std::pair<std::string, std::string>> labels;
        std::size_t state = 0;
        std::string state_value;
        auto operator<=>(const Key&) const = default;
    };
    // Under _mutex. Throws std::invalid_argument on a label name the format does not allow.
    Key key_of(const Labels& labels) const;
    std::string prefix_of(const Labels& labels) const;

    mutable std::mutex _mutex;
    std::vector<std::string> _states; // under _mutex

private:
    const std::string _name;
    const std::string _help;
    const MetricType _type;
};

// A family of gauges or counters. A cell lives until removed.
template <typename T>
class Family final : public FamilyBase {
public:
    Family(std::string name, std::string help)
        : FamilyBase(std::move(name), std::move(help),
                     std::is_same_v<T, Counter> ? MetricType::Counter : MetricType::Gauge)
    {
    }

    // The cell of `labels`, made at 0 on first use. Throws std::invalid_argument on a bad label name.
    T& Add(const Labels& labels)
    {
        const std::lock_guard lock(_mutex);
        Key key = key_of(labels);
        auto found = _samples.find(key);
        if (found == _samples.end())
            found = _samples.emplace(std::move(key), Sample{labels, prefix_of(labels), std::make_unique<T>()}).first;
        return *found->second.cell;
    }

    // Takes the cell out of the family; a pointer not given by `Add` changes nothing.
    void Remove(T* cell)
    {
        const std::lock_guard lock(_mutex);
        for (auto at = _samples.begin(); at != _samples.end(); ++at)
            if (at->second.cell.get() == cell) {
                _samples.erase(at);
                return;
            }
    }

    bool Has(const Labels& labels) const
    {
        const std::lock_guard lock(_mutex);
        return _samples.contains(key_of(labels));
    }

    void write_samples(std::string& out) const override
    {
        const std::lock_guard lock(_mutex);
        for (const auto& [key, sample] : _samples) {
            out += sample.prefix;
            write_sample_value(out, sample.cell->Value());
        }
    }

    void set_state_order(const std::vector<std::string>& states) override
    {
        const std::lock_guard lock(_mutex);
        _states = states;
        std::map<Key, Sample> keyed;
        for (auto& [key, sample] : _samples)
            keyed.emplace(key_of(sample.labels), std::move(sample));
        _samples = std::move(keyed);
    }

private:
    struct Sample {
        Labels labels;
        std::string prefix;
        std::unique_ptr<T> cell;
    };
    std::map<Key, Sample> _samples;
};

using GaugeFamily = Family<Gauge>;
using CounterFamily = Family<Counter>;

// A scrape shows the help and type lines of a family from its declaration on, also while it holds
// no sample, and lists the families in the order they were declared. Asking again for a declared
// name gives the same family; asking for it with the other type throws std::invalid_argument, as
// does a name the format does not allow.
GaugeFamily& gauge_family(const std::string& name, const std::string& help);
// A counter is exposed under its family name as it is, so `name` carries the suffix _total; a
// name without it throws std::invalid_argument.
CounterFamily& counter_family(const std::string& name, const std::string& help);
// An info metric: the gauge family "<name>_info" with one sample carrying `labels`, value 1.
void add_info(const std::string& name, const std::string& help, const Labels& labels);

// The text exposition format of one scrape: the declared families, each state set read under the
// state-set lock.
std::string exposition_text();
// The same into `out`, which is cleared first: a buffer kept from one scrape to the next needs
// no allocation once it has grown to the size of a scrape.
void write_exposition(std::string& out);

// A scrape lists the samples of family `name` by their other labels, then in the order of
// `states` by the label named like the family. State sets declare their members here.
void declare_state_order(const std::string& name, const std::vector<std::string>& states);

// Held by a scrape while it writes a state set's samples and by a state set while it changes its samples, so that a
// scrape never sees a label set with two states at 1 or with none.
std::mutex& state_set_mutex();

// A state set: a gauge family with one sample per member of E, the member's name in a label named
// like the family; the sample of the current member is 1, the others 0. Samples of one label set
// are created on the first `set`.
template <NamedEnum E>
class StateSet {
public:
    StateSet(GaugeFamily& family, std::string name) : _family(family), _name(std::move(name))
    {
        std::vector<std::string> states;
        for (const E member : enum_members<E>())
            states.emplace_back(enum_name(member));
        declare_state_order(_name, states);
    }
    // On the declared gauge family `name`.
    StateSet(const std::string& name, const std::string& help) : StateSet(gauge_family(name, help), name) {}

    void set(const Labels& labels, E value)
    {
        const std::lock_guard lock(state_set_mutex());
        for (const E member : enum_members<E>()) {
            auto member_labels = labels;
            member_labels[_name] = std::string(enum_name(member));
            _family.Add(member_labels).Set(member == value ? 1.0 : 0.0);
        }
    }

private:
    GaugeFamily& _family;
    std::string _name;
};

} // namespace metrics
