#pragma once

#include <string>
#include <type_traits>

#include "config/config_records.h"
#include "models/value_traits.h"

// What stands for a secret wherever the configuration is shown: the API and the log.
inline constexpr const char* SECRET_MASK = "********";

// Replaces in `value` what its field lists mark as secret (see Secrecy) by SECRET_MASK: a secret
// value that is given, and each `env` value whose variable name is_secret_variable. Absent values
// stay absent, so that the form still tells whether one was set.
template <class T>
void mask_secrets(T& value)
{
    using namespace value_traits;
    if constexpr (is_optional<T>::value) {
        if (value)
            mask_secrets(*value);
    } else if constexpr (is_vector<T>::value && !is_pair_vector<T>::value) {
        for (auto& item : value)
            mask_secrets(item);
    } else if constexpr (ListedRecord<T>) {
        for_each_field<T>([&](const auto& f) {
            if constexpr (is_stored_field<std::remove_cvref_t<decltype(f)>>) {
                auto& member = value.*f.access;
                using Member = std::remove_cvref_t<decltype(member)>;
                if (f.secrecy == Secrecy::None) {
                    mask_secrets(member);
                } else if constexpr (std::is_same_v<Member, std::optional<std::string>>) {
                    if (f.secrecy == Secrecy::Value && member)
                        *member = SECRET_MASK;
                } else if constexpr (std::is_same_v<Member, std::optional<StringMap>>) {
                    if (f.secrecy == Secrecy::ValuesByKeyName && member)
                        for (auto& [name, item] : *member)
                            if (is_secret_variable(name))
                                item = SECRET_MASK;
                }
            }
        });
    }
}

// A copy of `record` with its secrets masked.
template <class T>
T with_secrets_masked(T record)
{
    mask_secrets(record);
    return record;
}
