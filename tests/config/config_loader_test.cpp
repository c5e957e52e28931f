/*
 * Tests how the configuration file is found, opened and checked, and what the errors say. A
 * fixture builds a directory tree of its own, points the working directory, HOME and the search
 * places into it, and puts the first two back afterwards. Its test files carry a number in
 * max_history, so a test can tell which file was loaded as well as which path was reported. The
 * remaining tests need no search: they load files or text directly, among them the shipped example
 * and texts with repeated keys.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/config_loader.h"
#include "log/buffer_handler.h"
#include "log/logging.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A file that says which one it is through its max_history.
std::string config_text(int id)
{
    // For id 5 this gives "options: {max_history: 5}" and a processes key without entries, a small
    // file that loads.
    return "options: {max_history: " + std::to_string(id) + "}\nprocesses:\n";
}

// Turns the outcome of a load into a string that can be compared. Just a ConfigError gives its
// bare message; another exception gets the prefix "unexpected" and its kind, and a successful load
// gives "(loaded)", so neither can pass for the expected error.
std::string config_error_of(const std::optional<std::string>& path)
{
    try {
        config::load_from_file(path);
    } catch (const ConfigError& error) {
        // The ConfigError handler has to come before the general one, which would otherwise take
        // that error as well and add the prefix.
        return error.what();
    } catch (const std::exception& error) {
        return std::string("unexpected ") + error_kind(error) + ": " + error.what();
    }
    return "(loaded)";
}

// Runs with its own working directory and home directory, both restored afterwards, and with the
// search places of a start from `program_dir`, /etc replaced by two directories of its own.
class ConfigSearch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Saved before anything is changed, so that TearDown can return to it.
        _saved_cwd = fs::current_path();
        // The value is copied into a string because the setenv below may invalidate the pointer
        // from getenv. With HOME unset, the optional stays empty and TearDown unsets it again.
        if (const char* home = std::getenv("HOME"))
            _saved_home = home;
        for (const auto* dir : {"work", "home/deploy", "opt/bin", "etc/ravere", "etc/vudevuzerizo", "elsewhere"})
            fs::create_directories(_tmp.path() / dir);
        // Canonical, as the working directory reads back.
        root = fs::canonical(_tmp.path());
        cwd = root / "work";
        home = root / "home";
        deploy = home / "deploy";
        program_dir = root / "opt/bin";
        etc_ravere = root / "etc/ravere";
        etc_other = root / "etc/vudevuzerizo";
        // The working directory and HOME must be in place before make_search_paths is called,
        // because the list it builds contains both.
        fs::current_path(cwd);
        ::setenv("HOME", home.c_str(), 1);
        // The second argument takes the place of the system directories, so a configuration
        // installed on the machine cannot affect the results. The program file itself need not
        // exist; only its directory is used.
        config::set_search_paths(config::make_search_paths((program_dir / "vudevuzerizo").string(),
                                                           {etc_ravere, etc_other}));
    }

    void TearDown() override
    {
        // Leaves the temporary tree before the member that owns it is destroyed, so the process
        // does not stay in a removed directory.
        fs::current_path(_saved_cwd);
        if (_saved_home)
            ::setenv("HOME", _saved_home->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

    // Takes an absolute path below root and turns it into one relative to the temporary directory,
    // the form _tmp.write is given.
    void write(const fs::path& file, int id) const
    {
        fs::create_directories(file.parent_path());
        _tmp.write(fs::relative(file, root), config_text(id));
    }

    void write_text(const fs::path& file, const std::string& text) const
    {
        _tmp.write(fs::relative(file, root), text);
    }

    // The id of the file found and its path.
    std::pair<std::int64_t, fs::path> found() const
    {
        // No test uses -1 as an id, so a loaded file without max_history cannot be mistaken for
        // one of the numbered files.
        const auto [config, path] = config::load_from_file(std::nullopt);
        return {config.options.max_history.value_or(-1), path};
    }

    // Set in SetUp and listed in the order in which the places are searched, after root, which is
    // not one of them.
    fs::path root, cwd, home, deploy, program_dir, etc_ravere, etc_other;

private:
    TempDir _tmp;
    fs::path _saved_cwd;
    std::optional<std::string> _saved_home;
};

} // namespace

TEST_F(ConfigSearch, SearchPlacesInOrder)
{
    EXPECT_EQ(config::SEARCH_PATHS(),
              (std::vector<fs::path>{cwd, home, deploy, program_dir, etc_ravere, etc_other}));
    // The expected list pairs each directory with both names before moving on to the next
    // directory.
    std::vector<fs::path> files;
    for (const auto& dir : config::SEARCH_PATHS())
        for (const char* name : {"wdconf.yaml", "vudevuzerizo.yaml"})
            files.push_back(dir / name);
    EXPECT_EQ(config::SEARCH_FILES(), files);
    EXPECT_EQ(config::DEFAULT_FILES(), (std::vector<std::string>{"wdconf.yaml", "vudevuzerizo.yaml"}));

    // The fixed system directories, and the program's directory taken from the first word.
    EXPECT_EQ(config::make_search_paths("/opt/wd/bin/vudevuzerizo"),
              (std::vector<fs::path>{cwd, home, deploy, "/opt/wd/bin", "/etc/ravere", "/etc/vudevuzerizo"}));
    // Index 3 is the program's directory, after the working directory, the home directory and its
    // deploy subdirectory. A relative program path keeps its directory relative.
    EXPECT_EQ(config::make_search_paths("bin/vudevuzerizo")[3], fs::path("bin"));
    // No directory part: the working directory.
    EXPECT_EQ(config::make_search_paths("vudevuzerizo")[3], cwd);

    config::set_search_paths(config::make_search_paths("/x/vudevuzerizo"));
    // Six directories with two file names each make 12 candidates.
    EXPECT_EQ(config::SEARCH_FILES().size(), 12u);
}

// The second call must change nothing. The reference is whatever list stands after the first call,
// and not one containing /first, so the test holds even if the places had been fixed earlier.
TEST_F(ConfigSearch, InitSearchPathsFixesThePlacesOnce)
{
    config::init_search_paths("/first/vudevuzerizo");
    const auto fixed = config::SEARCH_PATHS();
    config::init_search_paths("/second/vudevuzerizo");
    EXPECT_EQ(config::SEARCH_PATHS(), fixed);
}

TEST_F(ConfigSearch, FirstCandidateWins)
{
    // The files are written from the lowest rank to the highest and none is removed, so each check
    // shows that the new file beats all those before it.
    write(etc_other / "vudevuzerizo.yaml", 6);
    EXPECT_EQ(found(), std::make_pair(std::int64_t{6}, etc_other / "vudevuzerizo.yaml"));
    write(etc_ravere / "wdconf.yaml", 5);
    EXPECT_EQ(found(), std::make_pair(std::int64_t{5}, etc_ravere / "wdconf.yaml"));
    write(program_dir / "wdconf.yaml", 4);
    EXPECT_EQ(found(), std::make_pair(std::int64_t{4}, program_dir / "wdconf.yaml"));
    write(deploy / "vudevuzerizo.yaml", 3);
    EXPECT_EQ(found(), std::make_pair(std::int64_t{3}, deploy / "vudevuzerizo.yaml"));
    write(home / "vudevuzerizo.yaml", 2);
    EXPECT_EQ(found(), std::make_pair(std::int64_t{2}, home / "vudevuzerizo.yaml"));
    // Directory by directory: the second name in the working directory beats the first one at home.
    write(home / "wdconf.yaml", 22);
    // At this point home holds both names, with ids 22 and 2, and still loses to id 12 in the
    // working directory.
    write(cwd / "vudevuzerizo.yaml", 12);
    EXPECT_EQ(found(), std::make_pair(std::int64_t{12}, cwd / "vudevuzerizo.yaml"));
    // Both names in one directory: wdconf.yaml.
    write(cwd / "wdconf.yaml", 1);
    EXPECT_EQ(found(), std::make_pair(std::int64_t{1}, cwd / "wdconf.yaml"));
}

TEST_F(ConfigSearch, OnlyRegularFilesAndLinksToThemCount)
{
    // A valid file of low rank: finding it at the end proves that the bad candidates before it
    // were skipped and did not stop the search.
    write(etc_ravere / "wdconf.yaml", 5);
    // A directory and a broken link with a candidate's name are passed over.
    fs::create_directory(cwd / "wdconf.yaml");
    fs::create_symlink(root / "elsewhere/missing.yaml", cwd / "vudevuzerizo.yaml");
    // A link to itself can never be resolved. The next line gives a candidate's name to a link
    // that leads into this loop, which must be passed over like the broken link.
    fs::create_symlink(home / "loop.yaml", home / "loop.yaml");
    fs::create_symlink(home / "loop.yaml", home / "wdconf.yaml");
    EXPECT_EQ(found(), std::make_pair(std::int64_t{5}, etc_ravere / "wdconf.yaml"));

    // A link to a regular file counts, under the link's name.
    write(root / "elsewhere/real.yaml", 9);
    // The deploy directory ranks before etc/ravere, so this link wins over the file with id 5. The
    // path reported is the link and not its target.
    fs::create_symlink(root / "elsewhere/real.yaml", deploy / "wdconf.yaml");
    EXPECT_EQ(found(), std::make_pair(std::int64_t{9}, deploy / "wdconf.yaml"));
}

TEST_F(ConfigSearch, PlaceThatCannotBeExaminedIsAnErrorNamingIt)
{
    // Root ignores directory permissions, so the error expected below would not occur.
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind the superuser";
    // Passing over it could silently read a file of lower rank.
    write(etc_ravere / "wdconf.yaml", 5);
    // Without search permission on the directory, looking at a file inside it fails with
    // "Permission denied", which is different from the file being absent.
    fs::permissions(deploy, fs::perms::none);
    try {
        config::load_from_file(std::nullopt);
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& error) {
        // The message names wdconf.yaml because it is the first candidate tried in that directory.
        // The working directory and home come earlier but hold no file.
        EXPECT_EQ(std::string(error.what()),
                  "Cannot examine configuration file (" + (deploy / "wdconf.yaml").string() + "): Permission denied");
    }
    // Gives the permissions back so that the temporary tree can be removed.
    fs::permissions(deploy, fs::perms::owner_all);
}

// The directories are empty of candidates. The message lists each directory once, in search order,
// and not the twelve file paths.
TEST_F(ConfigSearch, NothingFoundListsTheDirectories)
{
    EXPECT_EQ(config_error_of(std::nullopt),
              "Default configuration file not found. Search paths:\n- " + cwd.string() + "\n- " + home.string() +
                  "\n- " + deploy.string() + "\n- " + program_dir.string() + "\n- " + etc_ravere.string() + "\n- " +
                  etc_other.string());
}

TEST_F(ConfigSearch, ExplicitPathMustNameARegularFile)
{
    // A valid file in the search places is never used instead.
    write(cwd / "wdconf.yaml", 1);
    const std::string r = root.string();
    // This is a directory that holds a valid wdconf.yaml, and it is still refused.
    EXPECT_EQ(config_error_of(r + "/work"), "Configuration file not found (" + r + "/work)");
    // The message shows the normalised path: the double slash and the "." segment are gone.
    EXPECT_EQ(config_error_of(r + "//work/./missing.yaml"), "Configuration file not found (" + r + "/work/missing.yaml)");
    // The ".." segment stays. Removing it together with the name before it could lead elsewhere if
    // that name were a symbolic link.
    EXPECT_EQ(config_error_of(r + "/etc/../missing.yaml"), "Configuration file not found (" + r + "/etc/../missing.yaml)");
    // A relative path is reported as relative, without the working directory put before it.
    EXPECT_EQ(config_error_of("./nothing//here.yaml"), "Configuration file not found (nothing/here.yaml)");
    // A file named with a trailing separator is not a file.
    EXPECT_EQ(config_error_of(r + "/work/wdconf.yaml/"), "Configuration file not found (" + r + "/work/wdconf.yaml)");
    // A link whose target is missing is reported under the link's own path, just like a missing
    // file.
    fs::create_symlink(root / "elsewhere/missing.yaml", root / "broken.yaml");
    EXPECT_EQ(config_error_of(r + "/broken.yaml"), "Configuration file not found (" + r + "/broken.yaml)");
    // Never completed with a default file name.
    EXPECT_EQ(config_error_of("work"), "Configuration file not found (work)");
}

TEST_F(ConfigSearch, ExplicitPathIsReadAndReturnedNormalised)
{
    write(root / "elsewhere/real.yaml", 7);
    fs::create_symlink(root / "elsewhere/real.yaml", cwd / "link.yaml");
    // The leading "./" is dropped, but the link is not followed in the returned path, although its
    // target is what gets read.
    const auto [config, path] = config::load_from_file("./link.yaml");
    EXPECT_EQ(config.options.max_history, 7);
    EXPECT_EQ(path, fs::path("link.yaml"));

    const auto [config2, path2] = config::load_from_file(root.string() + "//elsewhere/./real.yaml");
    EXPECT_EQ(config2.options.max_history, 7);
    EXPECT_EQ(path2, root / "elsewhere/real.yaml");
}

TEST_F(ConfigSearch, FaultsOfTheFoundFileKeepTheirKind)
{
    // The list is opened and never closed, so the text is not valid YAML and fails before the keys
    // are looked at.
    write_text(cwd / "wdconf.yaml", "processes: [\n");
    EXPECT_THROW(config::load_from_file(std::nullopt), YAMLError);
    // Well-formed YAML with a key the configuration does not know, so the fault is one of
    // validation.
    write_text(cwd / "wdconf.yaml", "processes:\nextra: 1\n");
    EXPECT_THROW(config::load_from_file(std::nullopt), ValidationError);
    // An empty file is no syntax error either; it fails validation and does not count as a
    // configuration with defaults.
    write_text(cwd / "wdconf.yaml", "");
    EXPECT_THROW(config::load_from_file(std::nullopt), ValidationError);
}

TEST(ConfigFile, FileThatCannotBeReadIsAnErrorNamingIt)
{
    // A regular file whose reading fails: the start of this process's memory is not mapped.
    try {
        // Opening this Linux file succeeds and the read at offset 0 then fails, which reaches the
        // "Cannot read" error and not the "Cannot open" one.
        config::load_from_file("/proc/self/mem");
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& error) {
        EXPECT_STREQ(error.what(), "Cannot read configuration file (/proc/self/mem): Input/output error");
    }
}

TEST(ConfigFile, FileWithoutReadPermissionIsAnErrorNamingIt)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind the superuser";
    TempDir tmp;
    const auto file = tmp.write("wdconf.yaml", "processes:\n");
    // The file can still be found and examined, since its directory stays accessible; only opening
    // it fails.
    fs::permissions(file, fs::perms::none);
    try {
        config::load_from_file(file.string());
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& error) {
        EXPECT_EQ(std::string(error.what()), "Cannot open configuration file (" + file.string() + "): Permission denied");
    }
}

TEST(ConfigFile, NormalisedPathDropsRepeatedSeparatorsAndDotSegments)
{
    // Only repeated separators and "." segments are removed, while ".." stays as it is. An empty
    // path becomes ".", and "//a///b" becomes "/a/b" with a single leading slash.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a//b", "a/b"},       {"./a/./b/", "a/b"},     {"/x/../y", "/x/../y"}, {".", "."},
        {"", "."},             {"//a///b", "/a/b"},     {"/", "/"},            {"../a/.", "../a"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(config::normalised_path(in).string(), out) << in;
}

TEST(ConfigFile, ExampleConfigurationLoads)
{
    // WD_EXAMPLES_DIR has to be defined as a string by the build, so the example is found from any
    // working directory.
    const fs::path example = fs::path(WD_EXAMPLES_DIR) / "wdconf.yaml";
    const auto [config, path] = config::load_from_file(example.string());
    ASSERT_TRUE(config.processes.has_value());
    EXPECT_FALSE(config.processes->empty());
}

// The commented crash_loop of the example, taken in, is valid and shows the defaults.
TEST(ConfigFile, ExampleCrashLoopShowsTheDefaults)
{
    std::ifstream in(fs::path(WD_EXAMPLES_DIR) / "wdconf.yaml");
    std::string text;
    bool in_block = false;
    int taken = 0;
    for (std::string line; std::getline(in, line);) {
        // The block begins at the exact line "    # crash_loop:" and lasts while the following
        // lines have at least three spaces after the "#". Any other line ends it and is copied
        // unchanged.
        in_block = line == "    # crash_loop:" || (in_block && line.starts_with("    #   "));
        if (in_block) {
            // Removes the "#" and one space after it. "    # crash_loop:" becomes "
            // crash_loop:", and a setting below it ends up with six spaces, nested under that key.
            line.erase(4, 2);
            ++taken;
        }
        text += line + "\n";
    }
    // Guards against a test that proves nothing: if the example's comment were indented or worded
    // differently, no line would be taken in and no process would have a crash_loop.
    ASSERT_EQ(taken, 4) << "the key and its three settings";
    const WatchdogConfig config = config::load(text);
    const auto with_crash_loop = std::find_if(config.processes->begin(), config.processes->end(),
                                              [](const ProcessConfig& p) { return p.crash_loop.has_value(); });
    // Must hold before the iterator is used below.
    ASSERT_NE(with_crash_loop, config.processes->end());
    // A record built without arguments has the defaults of its members, so the example is compared
    // with the code and not with numbers repeated here.
    const CrashLoopConfig defaults;
    EXPECT_EQ(with_crash_loop->crash_loop->failures, defaults.failures);
    EXPECT_EQ(with_crash_loop->crash_loop->window, defaults.window);
    EXPECT_EQ(with_crash_loop->crash_loop->longest_wait, defaults.longest_wait);
}

namespace {

// A key written twice in one mapping keeps the later value, as stored files may rely on, and is
// warned about; a merge key's entry that the mapping overrides is no repetition.
TEST(ConfigFile, ARepeatedKeyIsWarnedAboutAndTheLaterOneIsUsed)
{
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> programs; // the process names that result
        std::vector<std::string> warnings;
    };
    const std::string used = ": the later one is used";
    const std::vector<Case> cases = {
        {"top-level key",
         "processes:\n  - {name: a, program: /bin/true}\noptions: {max_history: 5}\n"
         "processes:\n  - {name: b, program: /bin/true}\n",
         {"b"},
         {"Configuration key processes repeated at lines 1 and 4" + used}},
        {"key of a process entry",
         "processes:\n  - name: a\n    program: /bin/true\n    name: b\n",
         {"b"},
         {"Configuration key name repeated at lines 2 and 4" + used}},
        {"merge key overridden",
         "processes:\n  - &base\n    name: a\n    program: /bin/true\n  - <<: *base\n    name: b\n",
         {"a", "b"},
         {}},
        {"nested mapping, three times",
         "processes:\n  - name: a\n    program: /bin/true\n    env:\n      X: one\n      X: two\n      X: three\n",
         {"a"},
         {"Configuration key X repeated at lines 5 and 6" + used, "Configuration key X repeated at lines 6 and 7" + used}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Logging is set up afresh for each case and reset after it, so the buffer does not carry
        // warnings over from the case before.
        logging::init("", 100, false);
        const WatchdogConfig config = config::load(row.text);
        std::vector<std::string> warnings;
        for (const auto& entry : logging::buffer_handler()->entries()) {
            constexpr std::string_view LEVEL = "] WARN [OWD] ";
            // Cuts off everything up to and including the level and logger name, which leaves only
            // the message. An entry without this marker is kept whole, so an unexpected message of
            // another level makes the comparison fail instead of being dropped.
            const auto at = entry.find(LEVEL);
            warnings.push_back(at == std::string::npos ? entry : entry.substr(at + LEVEL.size()));
        }
        // Comes after the loop because the warnings are read from the logging buffer; by now they
        // are copied.
        logging::reset();
        EXPECT_EQ(warnings, row.warnings);
        std::vector<std::string> programs;
        // value() throws if there is no process list, which fails the test with an exception
        // instead of reading an empty optional.
        for (const auto& process : config.processes.value())
            programs.push_back(process.name);
        EXPECT_EQ(programs, row.programs);
    }
}

} // namespace
