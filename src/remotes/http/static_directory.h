#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "remotes/http/http_message.h"

// Files of one directory served under a mount path (GET and HEAD). Only regular files inside the
// directory are served: "." and ".." segments (encoded or not), NUL and slashes inside a
// segment, and paths that resolve outside the directory (symbolic links included) answer 404. A
// directory answers its index.html; without a trailing slash it first redirects to add one.
class StaticDirectory {
public:
    StaticDirectory(std::filesystem::path root, std::string mount);

    const std::filesystem::path& root() const { return _root; }

    // For a request whose path is the mount followed by "/" and more.
    HttpResponse serve(const HttpRequest& request) const;

    // The media type for a file name's extension.
    static std::string_view content_type(const std::filesystem::path& file);

private:
    std::filesystem::path _root;
    std::string _mount;
};
