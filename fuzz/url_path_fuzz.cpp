// Percent-decoding of path segments and query strings, and the static files' confinement: the
// input is the request target after the web UI's mount, tried against a real folder that holds
// files, a directory, and symbolic links leading inside and outside it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "remotes/http/static_directory.h"
#include "remotes/http/url_decoding.h"

namespace fs = std::filesystem;

namespace {

// The temporary folder and the served folder inside it. make_tree sets both before the first
// input; after that the inputs only read them, and the exit handler removes the tree.
fs::path top;
fs::path ui_root;

void write_file(const fs::path& path, std::string_view content)
{
    // Opening an output stream does not create missing folders, so the parents have to exist
    // first.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
}

// Inside the folder: index.html, js/app.js, a sub-folder with its index, a link to js/ and one
// to a file beside the folder; outside: a secret file and a sibling folder whose name starts
// like the folder's.
void make_tree()
{
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/wd-fuzz-ui-XXXXXX";
    top = fs::path(mkdtemp(pattern));
    ui_root = top / "ui";
    write_file(ui_root / "index.html", "<html></html>");
    write_file(ui_root / "js" / "app.js", "1;");
    write_file(ui_root / "sub dir" / "index.html", "<p>");
    write_file(ui_root / "caf\xc3\xa9.txt", "x");
    write_file(top / "secret.txt", "secret");
    // Catches a confinement test that compares paths as text: the name ui2 starts with ui, yet the
    // folder lies outside.
    write_file(top / "ui2" / "secret.txt", "secret");
    fs::create_directory_symlink(ui_root / "js", ui_root / "scripts");
    fs::create_symlink(top / "secret.txt", ui_root / "leak.txt");
    // Leads to the parent folder, so up/secret.txt ends outside while up/ui/index.html comes back
    // inside and may be served.
    fs::create_directory_symlink(top, ui_root / "up");
}

// Resolves symbolic links and dot segments first, then compares whole components, so ui2 does not
// pass for ui. The final test needs at least one component beyond the root, which means the root
// folder itself does not count as inside.
bool inside_root(const fs::path& file)
{
    const fs::path resolved = fs::weakly_canonical(file);
    auto part = resolved.begin();
    for (const auto& root_part : ui_root) {
        if (part == resolved.end() || *part != root_part)
            return false;
        ++part;
    }
    return part != resolved.end();
}

// Every byte escaped.
std::string percent_encoded(std::string_view text)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        out += '%';
        // The byte has to be unsigned: 0xE9 gives the indexes 14 and 9 and so %E9, while a
        // negative char would index before the table.
        out += HEX[c >> 4];
        out += HEX[c & 15];
    }
    return out;
}

// A refused segment is a valid outcome. An accepted one has to meet conditions that hold whatever
// the input was, so no expected text is needed.
void check_segment(std::string_view raw)
{
    const std::optional<std::string> decoded = decode_path_segment(raw);
    if (!decoded)
        return;
    FUZZ_REQUIRE(fuzz::is_valid_utf8(*decoded), std::string(raw));
    // An escape takes three characters and yields one byte, so decoding can shorten a segment but
    // not lengthen it.
    FUZZ_REQUIRE(decoded->size() <= raw.size(), std::string(raw));
    if (raw.find('%') == std::string_view::npos)
        FUZZ_REQUIRE(*decoded == raw, "only escapes change a segment: " + std::string(raw));
    // Text accepted in one spelling has to be accepted with every byte escaped as well, and decode
    // to the same bytes.
    FUZZ_REQUIRE(decode_path_segment(percent_encoded(*decoded)) == decoded, std::string(raw));
}

void check_query(std::string_view raw)
{
    for (const auto& [name, value] : parse_query(raw)) {
        FUZZ_REQUIRE(name.size() <= raw.size() && value.size() <= raw.size(), std::string(raw));
        // A plain & separates pairs, so one inside a name can only have come from the escape %26.
        FUZZ_REQUIRE(name.find('&') == std::string::npos || raw.find("%26") != std::string_view::npos,
                     std::string(raw));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    make_tree();
    // The error_code overload keeps a failed removal from throwing during exit. remove_all deletes
    // the links themselves and does not follow them, so the link to the parent causes no loop.
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(top, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view rest(reinterpret_cast<const char*>(data), size);
    // Built on the first input, when make_tree has already set ui_root, and reused for the later
    // ones.
    static const StaticDirectory ui(ui_root, "/ui");

    HttpRequest request;
    request.method = HttpMethod::GET;
    request.target = "/ui/" + std::string(rest);
    const HttpResponse response = ui.serve(request);
    if (response.file) {
        FUZZ_REQUIRE(response.status == 200, request.target);
        FUZZ_REQUIRE(inside_root(*response.file), request.target + " served " + response.file->string());
        FUZZ_REQUIRE(fs::is_regular_file(*response.file), request.target);
    } else {
        FUZZ_REQUIRE(response.status == 404 || response.status == 301 || response.status == 302 ||
                         response.status == 307 || response.status == 308,
                     request.target + " answered " + std::to_string(response.status));
        // A redirect has to stay under the mount; a location such as //host/ would send the
        // browser elsewhere and fails the prefix test.
        if (response.status != 404) {
            const std::string* location = response.header("Location");
            FUZZ_REQUIRE(location && location->starts_with("/ui/"), request.target);
        }
    }

    const std::string_view path = request.raw_path();
    std::size_t start = 0;
    // The bound includes the end so that an empty last segment is checked too. For /ui/ the
    // segments are empty, ui and empty: the last starts at 4, which equals the size, and the next
    // start of 5 ends the loop. The min turns a search without a result into the end of the path.
    while (start <= path.size()) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        check_segment(path.substr(start, slash - start));
        start = slash + 1;
    }
    check_query(request.raw_query());
    return 0;
}
