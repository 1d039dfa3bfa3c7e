/*
 * Covers path rules that work on text alone, containment that has to look at the disk, and the
 * choice of the configuration folder. The Windows and POSIX normal forms are separate functions on
 * strings, so both tables can run on one system. Containment is tried with real folders and a
 * link, and the folder choice with a controlled set of environment variables plus an override set
 * by a call.
 */
#include <gtest/gtest.h>

#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/paths.hpp"

namespace tovu {
namespace {

struct PathCase {
    const char* input;
    const char* expected;
};

class WindowsNormalForm : public ::testing::TestWithParam<PathCase> {};

// Slashes become backslashes, runs of them collapse, and "." parts and a trailing separator go:
// "c:/Work Dir//Sub/./x" gives "c:\Work Dir\Sub\x". Yet ".." stays, because dropping it together
// with the part before could name another place if that part is a link.
TEST_P(WindowsNormalForm, FollowsTheRule) {
    EXPECT_EQ(normal_path_windows(GetParam().input), GetParam().expected) << GetParam().input;
}

// "C:\" keeps its separator since "C:" alone means something else, the current folder of that
// drive. Exactly two leading separators before a server and share are kept as a network root,
// while three collapse to one.
INSTANTIATE_TEST_SUITE_P(Table, WindowsNormalForm,
                         ::testing::Values(PathCase{"C:/work/demo/", "C:\\work\\demo"},
                                           PathCase{"C:\\work\\demo", "C:\\work\\demo"},
                                           PathCase{"C:/", "C:\\"},
                                           PathCase{"C:\\\\", "C:\\"},
                                           PathCase{"C:", "C:"},
                                           PathCase{"c:/Work Dir//Sub/./x", "c:\\Work Dir\\Sub\\x"},
                                           PathCase{"a/../b", "a\\..\\b"},
                                           PathCase{"//server/share/dir/", "\\\\server\\share\\dir"},
                                           PathCase{"\\\\server\\share", "\\\\server\\share"},
                                           PathCase{"///a//b", "\\a\\b"},
                                           PathCase{"/a/", "\\a"},
                                           PathCase{"./", "."},
                                           PathCase{".", "."},
                                           PathCase{"", "."},
                                           PathCase{"relative\\.\\path\\", "relative\\path"}));

class PosixNormalForm : public ::testing::TestWithParam<PathCase> {};

// Exactly two leading slashes are kept, as POSIX lets a system give them a meaning of its own,
// while three or more equal one. A backslash is an ordinary character here.
TEST_P(PosixNormalForm, FollowsTheRule) {
    EXPECT_EQ(normal_path_posix(GetParam().input), GetParam().expected) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(Table, PosixNormalForm,
                         ::testing::Values(PathCase{"/home/x/demo/", "/home/x/demo"},
                                           PathCase{"/", "/"},
                                           PathCase{"//net/share", "//net/share"},
                                           PathCase{"///a", "/a"},
                                           PathCase{"a//./b/../c", "a/b/../c"},
                                           PathCase{"C:\\x", "C:\\x"},
                                           PathCase{"", "."},
                                           PathCase{"./", "."}));

TEST(LastComponent, OfNormalForms) {
    EXPECT_EQ(last_component(normal_path("/home/x/demo/")), "demo");
    // The root has no name of its own, so callers must be ready for an empty result.
    EXPECT_EQ(last_component(normal_path("/")), "");
}

TEST(Containment, ComparesWholeComponentsAfterResolvingLinks) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "root" / "sub");
    // As text this name starts with "root", so a plain prefix comparison would wrongly accept it.
    fs::create_directories(dir.path() / "rootless");
    fs::create_directories(dir.path() / "outside");
    // The link lies inside the root but leads out of it, so a path below it is inside by spelling
    // only.
    fs::create_directory_symlink(dir.path() / "outside", dir.path() / "root" / "link");

    EXPECT_TRUE(is_within(dir.path() / "root", dir.path() / "root"));
    // new.txt does not exist: a path must be judged before it is created, with only its existing
    // part resolved on disk.
    EXPECT_TRUE(is_within(dir.path() / "root", dir.path() / "root" / "sub" / "new.txt"));
    EXPECT_FALSE(is_within(dir.path() / "root", dir.path() / "rootless" / "x"));
    // Spelled below the root, but the ".." leads to its sibling.
    EXPECT_FALSE(is_within(dir.path() / "root", dir.path() / "root" / ".." / "outside"));
    EXPECT_FALSE(is_within(dir.path() / "root", dir.path() / "root" / "link" / "file"));
}

TEST(Containment, RootWithATrailingSeparatorThatDoesNotExist) {
    // Its empty last element must not move the candidate's iterator past its end.
    test::TempDir dir;
    fs::path missing = dir.path() / "missing";
    EXPECT_TRUE(is_within(fs::path(missing.string() + "/"), missing));
    EXPECT_TRUE(is_within(fs::path(missing.string() + "/"), missing / "x"));
    // Here the root is the deeper of the two, so the candidate runs out of parts first and must
    // count as outside.
    EXPECT_FALSE(is_within(fs::path((missing / "deeper").string() + "/"), missing));
    EXPECT_TRUE(is_within_canonical(fs::path("/a/b/"), fs::path("/a/b")));
    // Both paths end in an empty element, but "b" has no partner in the shorter one, so the
    // trailing slash must not pass for a match.
    EXPECT_FALSE(is_within_canonical(fs::path("/a/b/"), fs::path("/a/")));
}

TEST(ConfigFolder, PrecedenceOfOverrideVariableAppdataAndXdg) {
    test::TempDir dir;
    const fs::path named = dir.path() / "named", appdata = dir.path() / "appdata", xdg = dir.path() / "xdg",
                   home = dir.path() / "home";
    // nullopt stands for a variable that is not set and "" for one set to nothing; the rows show
    // that both are passed over. A relative XDG folder is ignored too, and without a home the
    // current folder is used. Only the folder named by TOVU_CONFIG_DIR is taken as it stands; the
    // others get a TOVU subfolder.
    struct Case {
        std::optional<std::string> tovu_config_dir, appdata, xdg_data_home, home;
        fs::path expected;
    };
    const std::vector<Case> cases{
        {named.string(), appdata.string(), xdg.string(), home.string(), named},
        {"", appdata.string(), xdg.string(), home.string(), appdata / "TOVU"},
        {std::nullopt, "", xdg.string(), home.string(), xdg / "TOVU"},
        {std::nullopt, std::nullopt, "relative/data", home.string(), home / ".local/share/TOVU"},
        {std::nullopt, std::nullopt, std::nullopt, home.string(), home / ".local/share/TOVU"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, fs::current_path() / "TOVU"},
    };
    for (const auto& c : cases) {
        // All four variables are controlled in every round, so nothing inherited from the
        // surrounding environment can decide a case.
        test::ScopedEnv a("TOVU_CONFIG_DIR", c.tovu_config_dir), b("APPDATA", c.appdata), x("XDG_DATA_HOME", c.xdg_data_home),
            h("HOME", c.home);
        EXPECT_EQ(default_config_dir(), c.expected);
    }
    // The folder named for the run wins over everything, until it is taken back.
    test::ScopedEnv a("TOVU_CONFIG_DIR", named.string());
    set_config_dir_override(dir.path() / "option");
    EXPECT_EQ(default_config_dir(), dir.path() / "option");
    // The override is not tied to a scope as the variables are, so it has to be cleared by hand.
    set_config_dir_override(std::nullopt);
    EXPECT_EQ(default_config_dir(), named);
}

}  // namespace
}  // namespace tovu
