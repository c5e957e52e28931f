#include <atomic>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "exposition_check.h"
#include "metrics/metrics_registry.h"
#include "models/enums.h"

namespace {

// Renders and parses in process, with no HTTP between. A line that does not parse throws, so a
// test that calls this also fails on malformed text. Pointers from find_family point into the
// returned vector: keep it in a variable while they are used.
std::vector<ExposedFamily> scrape()
{
    return parse_exposition(metrics::exposition_text());
}

// Takes the text of the whole registry, so a faulty family declared by another test in the same
// process fails here too. The failure is recorded without ending the test.
void expect_valid(const std::string& text)
{
    EXPECT_EQ(promtool_problems(text), "") << text;
}

// The sample value of each state of one label set, in the order of the exposition.
std::map<std::string, double> states_of(const std::string& family_name, const std::map<std::string, std::string>& labels)
{
    // Held in a local because `family` points into it.
    const auto families = scrape();
    const ExposedFamily* family = find_family(families, family_name);
    std::map<std::string, double> states;
    // An undeclared family and a declared one without samples both give an empty map, so an empty
    // result does not prove that the family exists.
    if (!family)
        return states;
    // The label that carries the state has the family's own name; at() throws if a sample lacks
    // it. `labels` must single out one label set, since a second one would overwrite the values
    // stored under the same states.
    for (const auto& sample : samples_with(*family, labels))
        states[sample.labels.at(family_name)] = sample.value;
    return states;
}

// The checker used throughout does find faults.
TEST(ExpositionCheck, PromtoolFindsBrokenAndUnlintedText)
{
    // The open brace makes the text unparsable. The next two texts both parse and differ only in
    // the "_total" suffix, which shows that the complaint about the first of them comes from the
    // naming rule.
    EXPECT_NE(promtool_problems("broken{\n"), "");
    EXPECT_NE(promtool_problems("# HELP plain_events Events\n# TYPE plain_events counter\nplain_events 1\n"), "");
    EXPECT_EQ(promtool_problems("# HELP plain_events_total Events\n# TYPE plain_events_total counter\nplain_events_total 1\n"), "");
}

// Nothing is added to the three families before the first scrape, so the names, help and types
// seen come from the declarations alone.
TEST(DeclaredFamilies, ShowHelpAndTypeWithoutSamplesInDeclarationOrder)
{
    metrics::gauge_family("test_declared_level", "Declared gauge");
    metrics::counter_family("test_declared_events_total", "Declared counter");
    metrics::StateSet<ProcessState> states("test_declared_states", "Declared states");

    const std::string text = metrics::exposition_text();
    expect_valid(text);
    const auto families = parse_exposition(text);
    std::vector<std::string> order;
    for (const auto& family : families)
        if (family.name.rfind("test_declared_", 0) == 0)
            order.push_back(family.name);
    EXPECT_EQ(order, (std::vector<std::string>{"test_declared_level", "test_declared_events_total", "test_declared_states"}));
    const ExposedFamily* counter = find_family(families, "test_declared_events_total");
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(counter->help, "Declared counter");
    EXPECT_EQ(counter->type, "counter");
    EXPECT_TRUE(counter->samples.empty());
    const ExposedFamily* state_family = find_family(families, "test_declared_states");
    ASSERT_NE(state_family, nullptr);
    EXPECT_EQ(state_family->type, "gauge");
    EXPECT_TRUE(state_family->samples.empty());

    // A sample created later shows under the same family, still only once.
    metrics::counter_family("test_declared_events_total", "Declared counter").Add({{"name", "player"}});
    const auto after = scrape();
    int seen = 0;
    // Each match adds 1. Counting is needed because find_family gives a single family and would
    // not reveal a second one of the same name.
    for (const auto& family : after)
        seen += family.name == "test_declared_events_total";
    EXPECT_EQ(seen, 1);
    const ExposedFamily* counted = find_family(after, "test_declared_events_total");
    ASSERT_NE(counted, nullptr);
    ASSERT_EQ(counted->samples.size(), 1u);
    EXPECT_EQ(counted->samples[0].name, "test_declared_events_total");
    // Adding a label set is enough to expose the counter at 0, before any increment.
    EXPECT_EQ(counted->samples[0].value, 0.0);
}

// The suffix alone is refused as well, as no name would be left before it. The last check shows
// that a refused declaration leaves no family behind.
TEST(DeclaredFamilies, CounterNameNeedsTheTotalSuffix)
{
    EXPECT_THROW(metrics::counter_family("test_bare_counter", "Bare"), std::invalid_argument);
    EXPECT_THROW(metrics::counter_family("_total", "Only the suffix"), std::invalid_argument);
    EXPECT_EQ(find_family(scrape(), "test_bare_counter"), nullptr);
}

// add_info appends "_info" to the given name, so "test_identity" is exposed as
// "test_identity_info". The facts sit in the labels and the value is 1.
TEST(InfoMetric, IsOneGaugeSampleWithItsLabels)
{
    metrics::add_info("test_identity", "Test identity", {{"core_version", "5.2.2"}, {"node", "kiosk1"}});
    const std::string text = metrics::exposition_text();
    expect_valid(text);
    EXPECT_NE(text.find("# HELP test_identity_info Test identity\n# TYPE test_identity_info gauge\n"), std::string::npos)
        << text;
    const auto families = parse_exposition(text);
    const ExposedFamily* info = find_family(families, "test_identity_info");
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->samples.size(), 1u);
    EXPECT_EQ(info->samples[0].labels, (std::map<std::string, std::string>{{"core_version", "5.2.2"}, {"node", "kiosk1"}}));
    EXPECT_EQ(info->samples[0].value, 1.0);
}

TEST(StateSetFamily, OneSamplePerStateWithTheCurrentOneAtOne)
{
    metrics::StateSet<ProcessState> states("test_process_states", "Test states");
    // Constructing the set declares the family only; samples appear with the first set() of a
    // label set.
    EXPECT_TRUE(states_of("test_process_states", {}).empty());

    states.set({{"name", "player"}}, ProcessState::STARTING);
    auto player = states_of("test_process_states", {{"name", "player"}});
    // One sample per member of ProcessState, so this number changes with the enum.
    ASSERT_EQ(player.size(), 8u);
    for (const ProcessState state : enum_members<ProcessState>())
        EXPECT_EQ(player.at(std::string(enum_name(state))), state == ProcessState::STARTING ? 1.0 : 0.0)
            << enum_name(state);

    // The new state must bring the old one back to 0, and setting the kiosk must leave the
    // player's samples alone: each label set has its own current state.
    states.set({{"name", "player"}}, ProcessState::RUNNING);
    states.set({{"name", "kiosk"}}, ProcessState::FAILED);
    player = states_of("test_process_states", {{"name", "player"}});
    EXPECT_EQ(player.at("RUNNING"), 1.0);
    EXPECT_EQ(player.at("STARTING"), 0.0);
    const auto kiosk = states_of("test_process_states", {{"name", "kiosk"}});
    EXPECT_EQ(kiosk.at("FAILED"), 1.0);
    EXPECT_EQ(kiosk.at("RUNNING"), 0.0);

    // The states come in the order of the members.
    const auto families = scrape();
    // The order is read from the samples themselves, because the map that states_of returns sorts
    // the states by name.
    const ExposedFamily* family = find_family(families, "test_process_states");
    ASSERT_NE(family, nullptr);
    std::vector<std::string> player_order;
    for (const auto& sample : samples_with(*family, {{"name", "player"}}))
        player_order.push_back(sample.labels.at("test_process_states"));
    std::vector<std::string> members;
    for (const ProcessState state : enum_members<ProcessState>())
        members.emplace_back(enum_name(state));
    EXPECT_EQ(player_order, members);
    expect_valid(metrics::exposition_text());
}

// Samples added between scrapes take their place in the order: a scrape does not keep the order
// of the one before when the label sets have changed.
TEST(StateSetFamily, SamplesAddedBetweenScrapesAreListedInOrder)
{
    // The state set and the plain counter get the same names, so both kinds of family are checked
    // for order after the same additions.
    metrics::StateSet<ShutdownReason> reasons("test_sorted_reasons", "Sorted reasons");
    auto& counts = metrics::counter_family("test_sorted_events_total", "Sorted events");
    // Flattens both families into one list: a state sample becomes "m/UNKNOWN", a counter sample
    // just "m".
    const auto listed = [] {
        std::vector<std::string> seen;
        const auto families = scrape();
        for (const char* name : {"test_sorted_reasons", "test_sorted_events_total"})
            for (const auto& sample : find_family(families, name)->samples) {
                std::string text = sample.labels.at("name");
                if (const auto state = sample.labels.find("test_sorted_reasons"); state != sample.labels.end())
                    text += "/" + state->second;
                seen.push_back(text);
            }
        return seen;
    };
    std::vector<std::string> expected;
    const auto add = [&](const std::string& name) {
        reasons.set({{"name", name}}, ShutdownReason::UNKNOWN);
        counts.Add({{"name", name}});
    };
    // A scrape follows each addition, so an order remembered from that scrape would be out of date
    // when the next name arrives.
    for (const std::string name : {"m", "c", "x"}) {
        add(name);
        (void)listed();
    }
    // These two arrive with no scrape between them: "a" belongs before all the others and "p"
    // between "m" and "x".
    add("a");
    add("p");
    for (const char* name : {"a", "c", "m", "p", "x"})
        for (const ShutdownReason reason : enum_members<ShutdownReason>())
            expected.push_back(std::string(name) + "/" + std::string(enum_name(reason)));
    for (const char* name : {"a", "c", "m", "p", "x"})
        expected.emplace_back(name);
    EXPECT_EQ(listed(), expected);
    // Nothing has changed since the scrape above, so the repeated one must list the same order.
    EXPECT_EQ(listed(), expected);
}

// A scrape taken while the main thread changes states sees every label set with exactly one
// state at 1.
TEST(StateSetFamily, ScrapeNeverSeesAChangeHalfDone)
{
    metrics::StateSet<ProcessState> states("test_racing_states", "Racing states");
    states.set({{"name", "a"}}, ProcessState::INIT);

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> scrapes{0};
    std::thread scraper([&] {
        while (!done.load() || scrapes.load() < 50) {
            double ones = 0.0;
            for (const auto& family : scrape())
                if (family.name == "test_racing_states")
                    for (const auto& sample : family.samples)
                        ones += sample.value;
            if (ones != 1.0)
                ++torn;
            ++scrapes;
        }
    });
    for (int i = 0; i < 20000; ++i)
        states.set({{"name", "a"}}, i % 2 ? ProcessState::RUNNING : ProcessState::STARTING);
    done = true;
    scraper.join();
    EXPECT_EQ(torn.load(), 0) << "of " << scrapes.load() << " scrapes";
}

} // namespace

namespace {

// The text of the families `names` in a scrape: their header and sample lines, in order.
std::string text_of(const std::string& text, const std::vector<std::string>& names)
{
    std::string kept;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        for (const auto& name : names)
            if (line.rfind(name + "{", 0) == 0 || line.rfind(name + " ", 0) == 0 || line.rfind("# HELP " + name + " ", 0) == 0 ||
                line.rfind("# TYPE " + name + " ", 0) == 0) {
                kept += line + "\n";
                break;
            }
    return kept;
}

// The sample lines of family `name` in a scrape, in order.
std::vector<std::string> lines_of(const std::string& text, const std::string& name)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // The name must be followed by "{" or a space, so a family whose name merely starts with
    // `name` is not matched. HELP and TYPE lines start with "#" and drop out too.
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + "{", 0) == 0 || line.rfind(name + " ", 0) == 0)
            lines.push_back(line);
    return lines;
}

} // namespace

// The sample lines are written from texts made when a label set is added: removing and adding
// label sets between scrapes, and changing values, keeps every scrape the bytes it has always had.
TEST(OwnFamilies, LabelSetsRemovedAndAddedBetweenScrapesKeepTheirBytes)
{
    auto& levels = metrics::gauge_family("test_cells_level", "Cell levels");
    auto& events = metrics::counter_family("test_cells_events_total", "Cell events");
    metrics::StateSet<ShutdownReason> reasons("test_cells_reasons", "Cell reasons");
    levels.Add({}).Set(0.5);
    levels.Add({{"name", "b"}}).Set(-3);
    levels.Add({{"name", "a"}, {"zone", "quote\" line\n back\\slash"}}).Set(1781234567.125);
    events.Add({{"name", "b"}}).Increment(2);
    events.Add({{"name", "a"}});
    reasons.set({{"name", "b"}}, ShutdownReason::UNKNOWN);
    const auto check = [](const char* step, const std::string& expected) {
        const std::string text = metrics::exposition_text();
        EXPECT_EQ(text_of(text, {"test_cells_level", "test_cells_events_total", "test_cells_reasons"}), expected)
            << step;
        expect_valid(text);
    };
    check("first scrape", "# HELP test_cells_level Cell levels\n"
                          "# TYPE test_cells_level gauge\n"
                          "test_cells_level 0.5\n"
                          "test_cells_level{name=\"a\",zone=\"quote\\\" line\\n back\\\\slash\"} 1781234567.125\n"
                          "test_cells_level{name=\"b\"} -3\n"
                          "# HELP test_cells_events_total Cell events\n"
                          "# TYPE test_cells_events_total counter\n"
                          "test_cells_events_total{name=\"a\"} 0\n"
                          "test_cells_events_total{name=\"b\"} 2\n"
                          "# HELP test_cells_reasons Cell reasons\n"
                          "# TYPE test_cells_reasons gauge\n"
                          "test_cells_reasons{name=\"b\",test_cells_reasons=\"UNKNOWN\"} 1\n"
                          "test_cells_reasons{name=\"b\",test_cells_reasons=\"POWER_FAILURE\"} 0\n"
                          "test_cells_reasons{name=\"b\",test_cells_reasons=\"PROPER_SHUTDOWN\"} 0\n");

    events.Remove(&events.Add({{"name", "b"}}));
    levels.Remove(&levels.Add({}));
    EXPECT_FALSE(events.Has({{"name", "b"}}));
    check("after removing", "# HELP test_cells_level Cell levels\n"
                            "# TYPE test_cells_level gauge\n"
                            "test_cells_level{name=\"a\",zone=\"quote\\\" line\\n back\\\\slash\"} 1781234567.125\n"
                            "test_cells_level{name=\"b\"} -3\n"
                            "# HELP test_cells_events_total Cell events\n"
                            "# TYPE test_cells_events_total counter\n"
                            "test_cells_events_total{name=\"a\"} 0\n"
                            "# HELP test_cells_reasons Cell reasons\n"
                            "# TYPE test_cells_reasons gauge\n"
                            "test_cells_reasons{name=\"b\",test_cells_reasons=\"UNKNOWN\"} 1\n"
                            "test_cells_reasons{name=\"b\",test_cells_reasons=\"POWER_FAILURE\"} 0\n"
                            "test_cells_reasons{name=\"b\",test_cells_reasons=\"PROPER_SHUTDOWN\"} 0\n");

    // Back under the same labels: a new cell from 0, in its place again.
    events.Add({{"name", "b"}}).Increment();
    events.Add({{"name", "0"}}).Increment(7);
    reasons.set({{"name", "a"}}, ShutdownReason::POWER_FAILURE);
    levels.Add({{"name", "b"}}).Set(std::numeric_limits<double>::quiet_NaN());
    check("after adding again", "# HELP test_cells_level Cell levels\n"
                                "# TYPE test_cells_level gauge\n"
                                "test_cells_level{name=\"a\",zone=\"quote\\\" line\\n back\\\\slash\"} 1781234567.125\n"
                                "test_cells_level{name=\"b\"} NaN\n"
                                "# HELP test_cells_events_total Cell events\n"
                                "# TYPE test_cells_events_total counter\n"
                                "test_cells_events_total{name=\"0\"} 7\n"
                                "test_cells_events_total{name=\"a\"} 0\n"
                                "test_cells_events_total{name=\"b\"} 1\n"
                                "# HELP test_cells_reasons Cell reasons\n"
                                "# TYPE test_cells_reasons gauge\n"
                                "test_cells_reasons{name=\"a\",test_cells_reasons=\"UNKNOWN\"} 0\n"
                                "test_cells_reasons{name=\"a\",test_cells_reasons=\"POWER_FAILURE\"} 1\n"
                                "test_cells_reasons{name=\"a\",test_cells_reasons=\"PROPER_SHUTDOWN\"} 0\n"
                                "test_cells_reasons{name=\"b\",test_cells_reasons=\"UNKNOWN\"} 1\n"
                                "test_cells_reasons{name=\"b\",test_cells_reasons=\"POWER_FAILURE\"} 0\n"
                                "test_cells_reasons{name=\"b\",test_cells_reasons=\"PROPER_SHUTDOWN\"} 0\n");
}

// A counter never goes down: a negative step leaves it as it is.
TEST(OwnFamilies, CounterIgnoresANegativeStep)
{
    auto& events = metrics::counter_family("test_steps_total", "Steps").Add({});
    events.Increment(2.5);
    events.Increment(-1);
    events.Increment();
    EXPECT_EQ(events.Value(), 3.5);
}

// A state order declared after the family has samples puts them in the order of the members.
TEST(OwnFamilies, StateOrderDeclaredLaterReordersTheSamples)
{
    auto& family = metrics::gauge_family("test_late_states", "Late states");
    for (const char* state : {"STOPPED", "RUNNING", "INIT"})
        family.Add({{"name", "a"}, {"test_late_states", state}});
    metrics::declare_state_order("test_late_states", {"INIT", "RUNNING", "STOPPED"});
    EXPECT_EQ(lines_of(metrics::exposition_text(), "test_late_states"),
              (std::vector<std::string>{"test_late_states{name=\"a\",test_late_states=\"INIT\"} 0",
                                        "test_late_states{name=\"a\",test_late_states=\"RUNNING\"} 0",
                                        "test_late_states{name=\"a\",test_late_states=\"STOPPED\"} 0"}));
}

// Bad names are refused with a clear error, and the scrape keeps everything it had.
TEST(OwnFamilies, BadNamesAreRefusedAndLoseNothing)
{
    auto& family = metrics::gauge_family("test_kept_level", "Kept level");
    family.Add({{"name", "a"}}).Set(4);
    metrics::counter_family("test_kept_events_total", "Kept events");
    const std::string before = metrics::exposition_text();
    const struct {
        const char* what;
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {"label name with a dash", [&] { family.Add({{"bad-name", "x"}}); }, "Invalid label name: bad-name"},
        {"reserved label name", [&] { family.Add({{"__name", "x"}}); }, "Invalid label name: __name"},
        {"label name with a colon", [&] { family.Add({{"a:b", "x"}}); }, "Invalid label name: a:b"},
        {"label name of a letter outside ASCII", [&] { family.Add({{"caf\xc3\xa9", "x"}}); }, "Invalid label name: caf\xc3\xa9"},
        {"family name starting with a digit", [] { metrics::gauge_family("9test", "Bad"); }, "Invalid metric family name: 9test"},
        {"reserved family name", [] { metrics::gauge_family("__test", "Bad"); }, "Invalid metric family name: __test"},
        {"family name with a space", [] { metrics::gauge_family("test bad", "Bad"); }, "Invalid metric family name: test bad"},
        {"family name of another type",
         [] { metrics::gauge_family("test_kept_events_total", "Kept events"); },
         "Metric family declared with another type: test_kept_events_total"},
    };
    for (const auto& bad : cases) {
        try {
            bad.call();
            ADD_FAILURE() << bad.what << ": no error";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), bad.message) << bad.what;
        }
        EXPECT_EQ(metrics::exposition_text(), before) << bad.what;
    }
    EXPECT_EQ(&metrics::gauge_family("test_kept_level", "Kept level"), &family);
}
