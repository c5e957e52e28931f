#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include "models/enums.h"

namespace metrics {

// The one registry of the program; every family is registered in it once, and the exporter
// serves it.
std::shared_ptr<prometheus::Registry> registry();

// Families made through these are declared: a scrape shows their help and type lines from their
// creation on, also while they hold no sample (the registry alone leaves empty families out).
// Declared families come first on a scrape, in the order they were declared. Asking again for a
// declared name gives the same family.
prometheus::Family<prometheus::Gauge>& gauge_family(const std::string& name, const std::string& help);
// The library exposes a counter under its family name as it is, so `name` carries the suffix
// _total; a name without it throws std::invalid_argument.
prometheus::Family<prometheus::Counter>& counter_family(const std::string& name, const std::string& help);
// An info metric: the gauge family "<name>_info" with one sample carrying `labels`, value 1.
void add_info(const std::string& name, const std::string& help, const prometheus::Labels& labels);

// What a scrape reads: the declared families, then any other family of the registry, all
// collected under the state-set lock.
std::shared_ptr<prometheus::Collectable> exposition();
// The text exposition format of one scrape of `exposition()`.
std::string exposition_text();

// A scrape lists the samples of family `name` by their other labels, then in the order of
// `states` by the label named like the family. State sets declare their members here.
void declare_state_order(const std::string& name, const std::vector<std::string>& states);

// Held by a scrape while it collects and by a state set while it changes its samples, so that a
// scrape never sees a label set with two states at 1 or with none.
std::mutex& state_set_mutex();

// A state set: a gauge family with one sample per member of E, the member's name in a label named
// like the family; the sample of the current member is 1, the others 0. Samples of one label set
// are created on the first `set`.
template <NamedEnum E>
class StateSet {
public:
    StateSet(prometheus::Family<prometheus::Gauge>& family, std::string name) : _family(family), _name(std::move(name))
    {
        std::vector<std::string> states;
        for (const E member : enum_members<E>())
            states.emplace_back(enum_name(member));
        declare_state_order(_name, states);
    }
    // On the declared gauge family `name`.
    StateSet(const std::string& name, const std::string& help) : StateSet(gauge_family(name, help), name) {}

    void set(const prometheus::Labels& labels, E value)
    {
        const std::lock_guard lock(state_set_mutex());
        for (const E member : enum_members<E>()) {
            auto member_labels = labels;
            member_labels[_name] = std::string(enum_name(member));
            _family.Add(member_labels).Set(member == value ? 1.0 : 0.0);
        }
    }

private:
    prometheus::Family<prometheus::Gauge>& _family;
    std::string _name;
};

} // namespace metrics
