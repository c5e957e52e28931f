#include "models/record_fields.h"

#include <string>

#include <gtest/gtest.h>

#include "models/process_runtime.h"
#include "models/records.h"

namespace {

// Lists that do not cover their record, to show the checks tell them apart.
struct OneForgotten {
    int kept = 0;
    int forgotten = 0;
};

struct OneTwice {
    int first = 0;
    int second = 0;
};

struct SameName {
    int first = 0;
    int second = 0;
};

struct WithDerived {
    int stored = 0;
};

int doubled(const WithDerived& record) { return 2 * record.stored; }

} // namespace

template <>
struct FieldList<OneForgotten> {
    static constexpr std::string_view name = "OneForgotten";
    static constexpr std::tuple fields{field("kept", &OneForgotten::kept)};
};

template <>
struct FieldList<OneTwice> {
    static constexpr std::string_view name = "OneTwice";
    static constexpr std::tuple fields{field("first", &OneTwice::first), field("second", &OneTwice::first)};
};

template <>
struct FieldList<SameName> {
    static constexpr std::string_view name = "SameName";
    static constexpr std::tuple fields{field("first", &SameName::first), field("first", &SameName::second)};
};

template <>
struct FieldList<WithDerived> {
    static constexpr std::string_view name = "WithDerived";
    static constexpr std::tuple fields{field("stored", &WithDerived::stored), derived_field("doubled", &doubled)};
};

namespace {

static_assert(!covers_every_member<OneForgotten>());
static_assert(covers_every_member<OneTwice>() && !fields_are_distinct<OneTwice>());
static_assert(covers_every_member<SameName>() && !fields_are_distinct<SameName>());
// A derived value is written beside the members but is not one of them.
static_assert(covers_every_member<WithDerived>() && fields_are_distinct<WithDerived>());

template <class Record>
constexpr bool listed_whole = covers_every_member<Record>() && fields_are_distinct<Record>();

static_assert(listed_whole<ProcessErrorEntry> && listed_whole<ProcessStatus> && listed_whole<SystemStats> &&
              listed_whole<SystemStatus> && listed_whole<ProcessExit> && listed_whole<ProcessRuntime>);

// The forms walk the list: a derived field is written after the members, in list order.
TEST(FieldList, FormsWalkTheListInOrderWithDerivedValues)
{
    const WithDerived record{21};
    EXPECT_EQ(to_json(record), R"({"stored":21,"doubled":42})");
    EXPECT_EQ(text_form(record), "stored=21 doubled=42");
}

} // namespace
