/*
 * Turns a request path into a file under the root and answers with its path and headers, not its
 * contents. The path is split while still encoded, and each segment is decoded and checked before
 * it is appended. The result is then resolved through symbolic links and compared with the root.
 * Both steps are needed: the first stops names that climb out of the directory, the second stops
 * links that lead out of it.
 */
#include "remotes/http/static_directory.h"

#include <array>
#include <optional>
#include <system_error>
#include <utility>

#include "remotes/http/url_decoding.h"

namespace {

// The file a resolved path stands for, if it is a regular file inside `root`.
std::optional<std::filesystem::path> inside(const std::filesystem::path& root, const std::filesystem::path& path)
{
    std::error_code error;
    // Resolves links in the part that exists and tolerates a missing tail, so a file that does not
    // exist gets past here and is turned away later by the regular-file test.
    const auto resolved = std::filesystem::weakly_canonical(path, error);
    if (error)
        return std::nullopt;
    // Works on the text of the paths alone, so `root` must already be canonical. It compares whole
    // components: with root "/srv/web", "/srv/webx/a" gives "../webx/a" and is refused, although
    // the strings share a prefix. The root itself gives "." and passes.
    const auto relative = resolved.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..")
        return std::nullopt;
    return resolved;
}

HttpResponse not_found()
{
    return HttpResponse::error(404, "Not Found");
}

} // namespace

StaticDirectory::StaticDirectory(std::filesystem::path root, std::string mount) : _mount(std::move(mount))
{
    std::error_code error;
    // inside() compares resolved paths with this one, so the root has its own links resolved too.
    // If that fails, the path is kept as given.
    _root = std::filesystem::weakly_canonical(root, error);
    if (error)
        _root = std::move(root);
}

HttpResponse StaticDirectory::serve(const HttpRequest& request) const
{
    if (request.method != HttpMethod::GET && request.method != HttpMethod::HEAD) {
        HttpResponse refused = HttpResponse::error(405, "Method Not Allowed");
        refused.headers.emplace_back("Allow", "GET, HEAD");
        return refused;
    }
    const std::string_view raw_path = request.raw_path();
    // Skips the mount and the slash after it. The minimum keeps substr from throwing when the path
    // is shorter than that.
    std::string_view rest = raw_path.substr(std::min(raw_path.size(), _mount.size() + 1));

    std::filesystem::path wanted = _root;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view raw_segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        // Doubled and trailing slashes add nothing to the file path: "a//b/" leads to the same
        // place as "a/b".
        if (raw_segment.empty())
            continue;
        const auto segment = decode_path_segment(raw_segment);
        // Checked after decoding, so "%2e%2e" and "%2F" are caught as well. The explicit length 3
        // is needed because a plain literal would end at its NUL.
        if (!segment || *segment == "." || *segment == ".." ||
            segment->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
            return not_found();
        wanted /= *segment;
    }

    auto resolved = inside(_root, wanted);
    std::error_code error;
    if (!resolved)
        return not_found();
    if (std::filesystem::is_directory(*resolved, error)) {
        // Without the final slash a browser would resolve the page's relative links against the
        // parent directory. The location is built from the raw path, so its encoding is kept, and
        // the query is carried over.
        if (!raw_path.ends_with('/')) {
            std::string location = std::string(raw_path) + "/";
            if (const auto query = request.raw_query(); !query.empty())
                location += "?" + std::string(query);
            return HttpResponse::redirect(std::move(location));
        }
        // Checked again because index.html may itself be a link that leads outside the root.
        resolved = inside(_root, *resolved / "index.html");
        if (!resolved)
            return not_found();
    }
    // The overload with an error code returns false on failure instead of throwing, so a missing
    // or unreadable entry also ends as 404.
    if (!std::filesystem::is_regular_file(*resolved, error))
        return not_found();

    HttpResponse response;
    response.headers.emplace_back("Content-Type", std::string(content_type(*resolved)));
    // Updated files are picked up by the next load.
    response.headers.emplace_back("Cache-Control", "no-cache");
    // Moved last, since content_type() above still reads the path.
    response.file = std::move(*resolved);
    return response;
}

std::string_view StaticDirectory::content_type(const std::filesystem::path& file)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> TYPES{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},
    }};
    // Only the part from the last dot counts, so "app.js.map" is served as JSON. The comparison is
    // case-sensitive: ".PNG" gets the general binary type.
    const std::string extension = file.extension().string();
    for (const auto& [known, type] : TYPES)
        if (extension == known)
            return type;
    return "application/octet-stream";
}
