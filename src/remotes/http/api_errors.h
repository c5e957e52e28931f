#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "models/errors.h"
#include "remotes/http/http_message.h"

// The error kinds a route raises; `error_response` is the one place that maps a kind to its
// HTTP status.

WD_DECLARE_ERROR_KIND(NotFoundError);      // 404 with the message as detail
WD_DECLARE_ERROR_KIND(AccessDeniedError);  // 403
WD_DECLARE_ERROR_KIND(PayloadTooLargeError); // 413

// One failing field of a request: where (["body","mode"], ["query","from_timestamp"]), what kind
// of failure, a readable message and the offending input as JSON text when there was one.
struct ValidationIssue {
    std::string type;
    std::vector<std::string> loc;
    std::string msg;
    std::optional<std::string> input_json;
};

// A request body or query parameter that does not validate: 422 with the list of issues.
class RequestValidationError : public Error {
public:
    explicit RequestValidationError(std::vector<ValidationIssue> issues);
    const char* kind() const noexcept override { return "RequestValidationError"; }
    const std::vector<ValidationIssue>& issues() const { return _issues; }

private:
    std::vector<ValidationIssue> _issues;
};

// The reply for an error raised while a route ran: 400 for a refused rotation, 403, 404, 413,
// 422 as above, 500 for anything else (with the error's text as detail for a display tool that
// timed out, "Internal Server Error" otherwise).
HttpResponse error_response(const std::exception& error);
