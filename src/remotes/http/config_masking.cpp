/*
 * Parses the configuration's JSON text, overwrites the secret values in place and writes the
 * document out again, with is_secret_variable choosing among the `env` entries. Sections that are
 * absent or of another type are skipped.
 */
#include "remotes/http/config_masking.h"

#include <algorithm>

#include <nlohmann/json.hpp>

bool is_secret_variable(std::string_view name)
{
    std::string upper(name);
    // Changes ASCII letters only, whatever the locale: "apiKeyId" becomes "APIKEYID", which
    // contains KEY.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    for (const char* word : {"PASSWORD", "TOKEN", "SECRET", "KEY"})
        if (upper.find(word) != std::string::npos)
            return true;
    return false;
}

std::string mask_config_secrets(std::string_view config_json)
{
    // ordered_json keeps the members in their written order; text that is not JSON makes parse
    // throw.
    auto config = nlohmann::ordered_json::parse(config_json);
    // Null stays null, so a reader can still tell an unset secret from a set one.
    const auto mask = [](nlohmann::ordered_json& value) {
        if (!value.is_null())
            value = SECRET_MASK;
    };
    if (auto endpoints = config.find("remote_endpoints"); endpoints != config.end() && endpoints->is_object()) {
        if (auto auth = endpoints->find("http_auth"); auth != endpoints->end() && auth->is_object()) {
            for (const char* secret : {"password_hash", "token"})
                if (auto field = auth->find(secret); field != auth->end())
                    mask(*field);
        }
    }
    if (auto processes = config.find("processes"); processes != config.end() && processes->is_array()) {
        for (auto& process : *processes) {
            auto env = process.find("env");
            if (env == process.end() || !env->is_object())
                continue;
            // `value` refers into the document, so masking it changes `config` itself.
            for (auto& [name, value] : env->items())
                if (is_secret_variable(name))
                    mask(value);
        }
    }
    // The record writer's form: compact, raw UTF-8, lower-case \u escapes, as nlohmann writes.
    return config.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
