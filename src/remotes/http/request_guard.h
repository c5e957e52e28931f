#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_records.h"
#include "remotes/http/http_message.h"

class HttpAuthenticator;

// What a request must pass before the application sees it: a Host naming this machine (no DNS
// rebinding), no foreign Origin on a state-changing request (no cross-site requests), credentials
// when authentication is configured, and JSON as the only body type (no form posts or
// "simple" cross-site requests with text bodies). Safe to call from several threads at once.
class RequestGuard {
public:
    // `machine_names`: the names this machine goes by (platform::get_host_names()), gathered
    // once; "localhost" and IP literals are always accepted, and so are the configured
    // `http_allowed_hosts`.
    RequestGuard(const RemoteEndpointsConfig& endpoints, std::vector<std::string> machine_names);
    ~RequestGuard();

    // The refusal of a request that must not reach the application, or nothing.
    std::optional<HttpResponse> check(const HttpRequest& request) const;

    // A Host header's value split into its lower-case host (IPv6 literals keep their brackets)
    // and port; nothing when it is malformed.
    struct HostAndPort {
        std::string host;
        std::optional<unsigned> port;
    };
    static std::optional<HostAndPort> parse_host(std::string_view value);

private:
    bool _known_host(const std::string& host) const;
    std::optional<HttpResponse> _check_origin(const HttpRequest& request, const HostAndPort& host) const;

    std::vector<std::string> _names;
    std::unique_ptr<HttpAuthenticator> _authenticator;
};
