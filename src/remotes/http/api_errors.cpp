#include "remotes/http/api_errors.h"

#include "display/display_errors.h"
#include "models/json_writer.h"

namespace {

std::string issues_message(const std::vector<ValidationIssue>& issues)
{
    std::string text;
    for (const auto& issue : issues) {
        if (!text.empty())
            text += "; ";
        // Each part brings its own dot and the last is cut below: loc {"a", "b"} with msg "bad"
        // gives "a.b: bad".
        for (const auto& part : issue.loc)
            text += part + ".";
        if (!text.empty() && text.back() == '.')
            text.pop_back();
        text += ": " + issue.msg;
    }
    return text;
}

HttpResponse validation_response(const std::vector<ValidationIssue>& issues)
{
    JsonWriter out;
    out.begin_object();
    out.key("detail");
    out.begin_array();
    for (const auto& issue : issues) {
        out.begin_object();
        out.field("type", issue.type);
        out.field("loc", issue.loc);
        out.field("msg", issue.msg);
        out.key("input");
        // Already JSON text, so it goes in unquoted; without it the key stays, as null.
        if (issue.input_json)
            out.raw(*issue.input_json);
        else
            out.null();
        out.end_object();
    }
    out.end_array();
    out.end_object();
    return HttpResponse::json(422, out.take());
}

} // namespace

// The base is initialised first, so the message is built before the issues are moved away.
RequestValidationError::RequestValidationError(std::vector<ValidationIssue> issues)
    : Error(issues_message(issues)), _issues(std::move(issues))
{
}

HttpResponse error_response(const std::exception& error)
{
    if (const auto* invalid = dynamic_cast<const RequestValidationError*>(&error))
        return validation_response(invalid->issues());
    if (dynamic_cast<const RotationRequestError*>(&error))
        return HttpResponse::error(400, error_message(error));
    if (dynamic_cast<const AccessDeniedError*>(&error))
        return HttpResponse::error(403, error_message(error));
    if (dynamic_cast<const NotFoundError*>(&error))
        return HttpResponse::error(404, error_message(error));
    if (dynamic_cast<const PayloadTooLargeError*>(&error))
        return HttpResponse::error(413, error_message(error));
    // Which tool hung and for how long is worth telling the client; other faults are not.
    if (dynamic_cast<const ToolTimeoutError*>(&error))
        return HttpResponse::error(500, error_message(error));
    return HttpResponse::error(500, "Internal Server Error");
}
