#pragma once

#include <map>
#include <memory>
#include <string>

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include "models/enums.h"

namespace metrics {

// The one registry of the program; every family is registered in it once, and the exporter
// serves it.
std::shared_ptr<prometheus::Registry> registry();

// A state set: a gauge family with one sample per member of E, the member's name in a label named
// like the family; the sample of the current member is 1, the others 0. Samples of one label set
// are created on the first `set`.
template <NamedEnum E>
class StateSet {
public:
    StateSet(prometheus::Family<prometheus::Gauge>& family, std::string name) : _family(family), _name(std::move(name))
    {
    }

    void set(const prometheus::Labels& labels, E value)
    {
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
