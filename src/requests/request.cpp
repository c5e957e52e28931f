#include "requests/request.h"

std::string text_form(const Request& request)
{
    std::string text(enum_name(request.kind));
    if (request.kind == RequestKind::SET_MODE)
        text.append(" ").append(enum_name(request.mode));
    else if (!request.process.isNull())
        text.append(" ").append(request.process.toStdString());
    return text;
}
