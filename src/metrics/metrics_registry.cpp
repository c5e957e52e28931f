/*
 * Keeps one process-wide list of metric families and renders it as text for a scrape. Declaring a
 * family finds it by name or appends it, and the list order becomes the scrape order. A scrape
 * copies the family pointers under the registry lock, then writes each family under that family's
 * own lock, so declarations need not wait for the formatting. State orders are stored by name, so
 * they may be declared before or after their family.
 */
#include "metrics/metrics_registry.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "metrics/text_exposition.h"

namespace metrics {

namespace {

struct Declarations {
    std::mutex mutex;
    // Held by pointer so that references handed out by declare stay valid when the vector grows;
    // no entry is ever removed.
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

// Letters and digits of ASCII only: the format's names do not depend on the locale.
bool name_character(char c, bool colon)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || (colon && c == ':');
}

// A metric name may hold colons, a label name not; neither starts with a digit or the reserved "__".
bool valid_name(const std::string& name, bool colon)
{
    if (name.empty() || (name[0] >= '0' && name[0] <= '9') || name.starts_with("__"))
        return false;
    return std::all_of(name.begin(), name.end(), [colon](char c) { return name_character(c, colon); });
}

// Lookup and insertion share one lock, so two threads declaring the same name get the same family.
// The help text of the first declaration stays; a later one is ignored.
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
    if (!valid_name(name, true))
        throw std::invalid_argument("Invalid metric family name: " + name);
    auto family = std::make_unique<Family<T>>(name, help);
    // An order declared before the family existed is applied here, before a scrape can see the
    // family.
    if (const auto states = declared.state_orders.find(name); states != declared.state_orders.end())
        family->set_state_order(states->second);
    Family<T>& made = *family;
    declared.families.push_back(std::move(family));
    return made;
}

// The pointers remain usable after the lock is released because families live as long as the
// process. A family declared after the copy appears in the next scrape.
std::vector<const FamilyBase*> declared_families()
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
bool state_set(const FamilyBase* family)
{
    const std::lock_guard lock(declarations().mutex);
    return declarations().state_orders.contains(family->name());
}

} // namespace

FamilyBase::FamilyBase(std::string name, std::string help, MetricType type)
    : _name(std::move(name)), _help(std::move(help)), _type(type)
{
}

// With states A, B, C in family f, the label f="B" gives state 1 and is left out of key.labels. An
// unknown f="X" gives state 3, after every member, and keeps "X" in state_value so that two
// unknown values do not share a key. The caller holds _mutex, since _states is read here.
FamilyBase::Key FamilyBase::key_of(const Labels& labels) const
{
    Key key;
    key.labels.reserve(labels.size());
    for (const auto& [name, value] : labels) {
        if (!valid_name(name, false))
            throw std::invalid_argument("Invalid label name: " + name);
        if (!_states.empty() && name == _name) {
            key.state = static_cast<std::size_t>(std::find(_states.begin(), _states.end(), value) - _states.begin());
            if (key.state == _states.size())
                key.state_value = value;
            continue;
        }
        key.labels.emplace_back(name, value);
    }
    return key;
}

std::string FamilyBase::prefix_of(const Labels& labels) const
{
    std::string prefix;
    write_sample_prefix(prefix, _name, labels);
    return prefix;
}

void declare_state_order(const std::string& name, const std::vector<std::string>& states)
{
    auto& declared = declarations();
    const std::lock_guard lock(declared.mutex);
    declared.state_orders[name] = states;
    for (const auto& family : declared.families)
        if (family->name() == name)
            family->set_state_order(states);
}

std::mutex& state_set_mutex()
{
    static auto& instance = *new std::mutex;
    return instance;
}

GaugeFamily& gauge_family(const std::string& name, const std::string& help)
{
    return declare<Gauge>(name, help);
}

CounterFamily& counter_family(const std::string& name, const std::string& help)
{
    constexpr std::string_view SUFFIX = "_total";
    // The size test also refuses the bare name "_total", which would leave nothing before the
    // suffix.
    if (name.size() <= SUFFIX.size() || !name.ends_with(SUFFIX))
        throw std::invalid_argument("Counter family name without the suffix _total: " + name);
    return declare<Counter>(name, help);
}

void add_info(const std::string& name, const std::string& help, const Labels& labels)
{
    gauge_family(name + "_info", help).Add(labels).Set(1.0);
}

std::string exposition_text()
{
    std::string out;
    write_exposition(out);
    return out;
}

void write_exposition(std::string& out)
{
    out.clear();
    for (const FamilyBase* family : declared_families()) {
        write_family_header(out, family->name(), family->help(), family->type());
        // Declared inside the loop so the lock is dropped after each family. It is taken before
        // the family's _mutex, the same order as in StateSet::set; reversing either one could
        // deadlock.
        std::unique_lock<std::mutex> state_lock;
        if (state_set(family))
            state_lock = std::unique_lock(state_set_mutex());
        family->write_samples(out);
    }
}

} // namespace metrics
