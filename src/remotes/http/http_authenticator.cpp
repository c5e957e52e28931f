/*
 * Decides whether an Authorization header carries the configured credentials. The constructor
 * reduces the user and the token to SHA-256 digests; accepts() then picks the scheme and either
 * compares token digests or takes the Basic path, which decodes the pair and may run the slow
 * password hash. Headers that passed the Basic path are kept as digests in a small cache under a
 * mutex, the only state that changes after construction.
 */
#include "remotes/http/http_authenticator.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <QByteArray>
#include <QCryptographicHash>

#include "log/logging.h"
#include "platform/password_hash.h"

namespace {

std::string digest_of(std::string_view text)
{
    const QByteArray hash = QCryptographicHash::hash(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())),
                                                     QCryptographicHash::Sha256);
    // The 32 raw bytes, not hex text.
    return hash.toStdString();
}

// Equal digests, in time independent of where they differ; digests have a fixed length, so the
// secrets' lengths do not show either.
bool same_digest(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    // No early exit: a differing bit stays set in the OR until the end.
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// A secret that was not configured has an empty digest and matches nothing, not even empty input.
bool same_secret(std::string_view given, const std::string& expected_digest)
{
    return !expected_digest.empty() && same_digest(digest_of(given), expected_digest);
}

// "Basic xyz" -> "xyz" when the scheme (any letter case) matches; nothing otherwise.
std::optional<std::string_view> credentials_of(std::string_view header, std::string_view scheme)
{
    if (header.size() <= scheme.size() || header[scheme.size()] != ' ')
        return std::nullopt;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        const char c = header[i];
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        // Only the header's side is folded, so callers must pass the scheme in lower case.
        if (lower != scheme[i])
            return std::nullopt;
    }
    std::string_view rest = header.substr(scheme.size());
    while (!rest.empty() && rest.front() == ' ')
        rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t'))
        rest.remove_suffix(1);
    if (rest.empty())
        return std::nullopt;
    // A view into `header`, valid only as long as the caller's text is.
    return rest;
}

} // namespace

HttpAuthenticator::HttpAuthenticator(HttpAuthConfig config) : _config(std::move(config))
{
    if (_config.user)
        _user_digest = digest_of(*_config.user);
    if (_config.token)
        _token_digest = digest_of(*_config.token);
    if (_config.password_hash && !platform::password_hashes_supported())
        logging::get_logger("http_server")
            ->error("Password hashes cannot be checked on this system: use a token for HTTP authentication");
}

bool HttpAuthenticator::accepts(std::string_view authorization) const
{
    // A Bearer header is settled here: without a configured token the result is false, and Basic
    // is not tried.
    if (const auto token = credentials_of(authorization, "bearer"))
        return same_secret(*token, _token_digest);
    if (const auto credentials = credentials_of(authorization, "basic"))
        return _basic(*credentials, authorization);
    return false;
}

bool HttpAuthenticator::_basic(std::string_view credentials, std::string_view header) const
{
    // The whole header is the key, so "Basic x" and "basic x" make two entries, and the cache
    // holds no plain credentials.
    std::string digest = digest_of(header);
    if (_remembered(digest))
        return true;
    const auto decoded = QByteArray::fromBase64Encoding(
        QByteArray(credentials.data(), static_cast<qsizetype>(credentials.size())),
        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return false;
    const std::string pair = decoded.decoded.toStdString();
    // The first colon splits the pair: "ann:a:b" gives user "ann" and password "a:b".
    const auto colon = pair.find(':');
    if (colon == std::string::npos)
        return false;
    const std::string_view user = std::string_view(pair).substr(0, colon);
    const std::string_view password = std::string_view(pair).substr(colon + 1);
    bool accepted = false;
    if (_config.token) {
        // Any user name: the token alone is the secret.
        accepted = same_secret(password, _token_digest);
    } else if (_config.password_hash) {
        // The hash is checked even for a wrong user, so that the answer's timing does not tell
        // whether the name was right.
        const bool user_matches = same_secret(user, _user_digest);
        const bool password_ok = platform::password_matches(password, *_config.password_hash);
        // Both checks have run by now; calling the second one inside the && would skip it for a
        // wrong user.
        accepted = user_matches && password_ok;
    }
    // Failures are not cached: they are checked in full each time and push out no accepted entry.
    if (accepted)
        _remember(std::move(digest));
    return accepted;
}

bool HttpAuthenticator::_remembered(const std::string& digest) const
{
    std::lock_guard lock(_mutex);
    return std::any_of(_cache.begin(), _cache.end(), [&](const std::string& known) { return same_digest(known, digest); });
}

void HttpAuthenticator::_remember(std::string digest) const
{
    std::lock_guard lock(_mutex);
    // The lock is free between lookup and insertion, so two threads can bring the same new header
    // here.
    if (std::find(_cache.begin(), _cache.end(), digest) != _cache.end())
        return;
    // The oldest insertion goes, even if used recently, since a hit does not move its entry; a
    // dropped header just takes the full check again.
    if (_cache.size() >= CACHE_SIZE)
        _cache.pop_front();
    _cache.push_back(std::move(digest));
}
