#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "config/config_records.h"

// Checks the Authorization header against the configured credentials: Basic with the user and a
// password matching the crypt(3) hash, or Bearer with the token (a token also passes as the
// password of Basic, so that a browser's own prompt reaches the web UI). Safe to call from
// several threads at once.
class HttpAuthenticator {
public:
    // Successful Basic checks remembered, so that crypt's deliberate slowness is paid once per
    // browser rather than once per request.
    static constexpr std::size_t CACHE_SIZE = 32;

    explicit HttpAuthenticator(HttpAuthConfig config);

    // `authorization`: the header's value; empty when the request had none.
    bool accepts(std::string_view authorization) const;

private:
    bool _basic(std::string_view credentials, std::string_view header) const;
    bool _remembered(const std::string& digest) const;
    void _remember(std::string digest) const;

    HttpAuthConfig _config;
    std::string _user_digest;
    std::string _token_digest;

    mutable std::mutex _mutex; // guards the cache
    mutable std::deque<std::string> _cache; // digests of accepted headers, oldest first
};
