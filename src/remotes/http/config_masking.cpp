#include "remotes/http/config_masking.h"

#include <type_traits>

#include <nlohmann/json.hpp>

#include "config/config_records.h"
#include "models/value_traits.h"

namespace {

using Json = nlohmann::ordered_json;

void mask(Json& value)
{
    if (!value.is_null())
        value = SECRET_MASK;
}

// Masks what the field lists of T mark as secret in `value`, the JSON form of a T.
template <class T>
void mask_secrets(Json& value)
{
    using namespace value_traits;
    if constexpr (is_optional<T>::value) {
        mask_secrets<typename T::value_type>(value);
    } else if constexpr (is_vector<T>::value && !is_pair_vector<T>::value) {
        if (value.is_array())
            for (auto& item : value)
                mask_secrets<typename T::value_type>(item);
    } else if constexpr (ListedRecord<T>) {
        if (!value.is_object())
            return;
        for_each_field<T>([&](const auto& f) {
            const auto found = value.find(f.name);
            if (found == value.end())
                return;
            switch (f.secrecy) {
            case Secrecy::Value:
                mask(*found);
                break;
            case Secrecy::ValuesByKeyName:
                if (found->is_object())
                    for (auto& [name, item] : found->items())
                        if (is_secret_variable(name))
                            mask(item);
                break;
            case Secrecy::None:
                mask_secrets<field_type<std::remove_cvref_t<decltype(f)>, T>>(*found);
                break;
            }
        });
    }
}

} // namespace

std::string mask_config_secrets(std::string_view config_json)
{
    auto config = Json::parse(config_json);
    mask_secrets<WatchdogConfig>(config);
    // The record writer's form: compact, raw UTF-8, lower-case \u escapes, as nlohmann writes.
    return config.dump(-1, ' ', false, Json::error_handler_t::replace);
}
