// The local project scan: limits, skipped folders, classes, text reading and type detection.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "orvix_module/pc_context.hpp"
#include "orvix_module/scan_fixture.hpp"
#include "tovu_client_sdk/common/text.hpp"

namespace tovu {
namespace {

using test::chars;
using test::keys_of;
using test::member_values;
using test::member_names;
using test::Tree;

const std::vector<std::string> kMemberOrder = {
    "project_path", "project_name", "project_type", "project_files", "project_tree", "file_contents",
    "file_previews", "binary_files", "images", "audio_files", "video_files", "fonts", "total_files",
    "total_size_bytes", "git_info", "scan_time", "scan_limits"};

TEST(CollectProjectContext, MissingFolderIsReportedInTheMap) {
    for (std::string path : {std::string("/nonexistent/tovu/project"), std::string()}) {
        Json scan = collect_project_context(path, {.max_files = 7, .max_file_size_kb = 9, .max_depth = 2});
        std::vector<std::string> expected = kMemberOrder;
        expected.push_back("error");
        EXPECT_EQ(member_names(scan), expected);
        EXPECT_EQ(scan["error"], "Directory not found: " + path);
        EXPECT_EQ(scan["project_type"], "unknown");
        EXPECT_TRUE(scan["git_info"].is_null());
        EXPECT_EQ(scan["project_files"], Json::array());
        EXPECT_EQ(scan["file_contents"], Json::object());
        EXPECT_EQ(scan["total_files"], 0);
        EXPECT_EQ(scan["scan_limits"], (Json{{"max_files", 7}, {"max_file_size_kb", 9}, {"max_depth", 2}}));
    }
    EXPECT_EQ(collect_project_context("/nonexistent/tovu/project")["project_name"], "project");
    EXPECT_EQ(collect_project_context("/nonexistent/tovu/project/")["project_name"], "");

    // A file is not a folder either.
    Tree tree;
    fs::path file = tree.file("plain.txt");
    EXPECT_EQ(collect_project_context(file.string())["error"], "Directory not found: " + file.string());
}

TEST(CollectProjectContext, EmptyFolder) {
    Tree tree;
    Json scan = collect_project_context(tree.text());
    EXPECT_EQ(member_names(scan), kMemberOrder);
    EXPECT_EQ(scan["project_type"], "unknown");
    EXPECT_EQ(scan["project_tree"], Json::array({Json{{"path", ""}, {"depth", 0}, {"type", "directory"}}}));
    EXPECT_EQ(scan["project_files"], Json::array());
    EXPECT_TRUE(scan["git_info"].is_null());
    EXPECT_EQ(scan["scan_limits"], (Json{{"max_files", 80}, {"max_file_size_kb", 128}, {"max_depth", 4}}));
    EXPECT_TRUE(std::regex_match(scan["scan_time"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")));
}

TEST(CollectProjectContext, FileLimitEndsTheWalk) {
    Tree tree;
    for (int i = 0; i < 100; ++i) tree.file("f" + std::to_string(i) + ".txt", "abc");
    tree.file("later/inside.txt");
    Json scan = collect_project_context(tree.text());
    EXPECT_EQ(scan["project_files"].size(), 80u);
    EXPECT_EQ(scan["total_files"], 80);
    EXPECT_EQ(scan["total_size_bytes"], 240);
    EXPECT_EQ(scan["file_previews"].size(), 80u);
    // The walk ends with the folder that reached the limit.
    EXPECT_EQ(scan["project_tree"].size(), 1u);

    Json none = collect_project_context(tree.text(), {.max_files = 0});
    EXPECT_EQ(none["total_files"], 0);
    EXPECT_EQ(none["project_tree"].size(), 1u);
}

TEST(CollectProjectContext, SizeLimitDecidesContentsButNotPreviews) {
    Tree tree;
    tree.file("at_limit.txt", chars(131072));
    tree.file("over_limit.txt", chars(131073));
    Json scan = collect_project_context(tree.text());
    EXPECT_EQ(keys_of(scan["file_contents"]), std::set<std::string>{"at_limit.txt"});
    EXPECT_EQ(scan["file_contents"]["at_limit.txt"], chars(8000));
    EXPECT_EQ(keys_of(scan["file_previews"]), (std::set<std::string>{"at_limit.txt", "over_limit.txt"}));
    EXPECT_EQ(scan["file_previews"]["over_limit.txt"], chars(500));
    EXPECT_EQ(scan["total_size_bytes"], 262145);

    Json small_limit = collect_project_context(tree.text(), {.max_file_size_kb = 0});
    EXPECT_EQ(small_limit["file_contents"], Json::object());
}

TEST(CollectProjectContext, ContentsBudgetCutsTheLastBodyAndStops) {
    Tree tree;
    // 17 bodies of 7000 characters leave 1000 for the 18th; the last two get previews only.
    for (int i = 0; i < 20; ++i) tree.file("part" + std::to_string(i) + ".md", chars(7000, static_cast<char>('a' + i)));
    Json scan = collect_project_context(tree.text());
    std::size_t total = 0;
    std::vector<std::size_t> lengths;
    for (auto it = scan["file_contents"].begin(); it != scan["file_contents"].end(); ++it) {
        lengths.push_back(utf8_length(it.value().get<std::string>()));
        total += lengths.back();
    }
    EXPECT_EQ(total, 120000u);
    EXPECT_EQ(lengths.size(), 18u);
    EXPECT_EQ(lengths.back(), 1000u);
    EXPECT_EQ(std::count(lengths.begin(), lengths.end(), 7000u), 17);
    EXPECT_EQ(scan["file_previews"].size(), 20u);

    // A budget below the preview length still cuts the next body (subfolders come after the files).
    Tree big;
    for (int i = 0; i < 15; ++i) big.file("big" + std::to_string(i) + ".txt", chars(7990));
    big.file("sub/tail.txt", chars(700));
    Json cut = collect_project_context(big.text());
    EXPECT_EQ(cut["file_contents"]["sub/tail.txt"].get<std::string>().size(), 120000u - 15 * 7990);
    EXPECT_EQ(cut["file_previews"]["sub/tail.txt"].get<std::string>().size(), 500u);
}

TEST(CollectProjectContext, DepthLimitAndSkippedFolders) {
    Tree tree;
    tree.file("top.txt");
    tree.file("a/b/c/d/level4.txt");
    tree.file("a/b/c/d/e/level5.txt");
    for (const char* skipped : {"target", "build", ".git", "node_modules", "dist", "venv", ".venv", ".next",
                                "__pycache__", "a/node_modules"}) {
        tree.file(std::string(skipped) + "/hidden.txt");
    }
    tree.file("Build/walked.txt");
    tree.file("node_modules_extra/walked.txt");

    Json scan = collect_project_context(tree.text());
    EXPECT_EQ(member_values(scan["project_files"], "path"),
              (std::set<std::string>{"top.txt", "a/b/c/d/level4.txt", "Build/walked.txt", "node_modules_extra/walked.txt"}));
    EXPECT_EQ(member_values(scan["project_tree"], "path"),
              (std::set<std::string>{"", "a", "a/b", "a/b/c", "a/b/c/d", "Build", "node_modules_extra"}));
    for (const auto& folder : scan["project_tree"]) {
        std::string path = folder["path"];
        int depth = path.empty() ? 0 : 1 + static_cast<int>(std::count(path.begin(), path.end(), '/'));
        EXPECT_EQ(folder["depth"], depth) << path;
        EXPECT_EQ(folder["type"], "directory");
    }
    // Each folder comes before its subfolders.
    EXPECT_EQ(scan["project_tree"][0]["path"], "");

    Json shallow = collect_project_context(tree.text(), {.max_depth = 0});
    EXPECT_EQ(member_values(shallow["project_files"], "path"), std::set<std::string>{"top.txt"});
    EXPECT_EQ(shallow["project_tree"].size(), 1u);
}

TEST(CollectProjectContext, LinksToFoldersAreNeverEntered) {
    Tree tree;
    tree.file("real/inside.txt", "inside");
    tree.file("target.txt", "linked file");
    fs::create_directory_symlink(tree.root(), tree.root() / "loop");
    fs::create_directory_symlink(tree.root() / "real", tree.root() / "alias");
    fs::create_symlink(tree.root() / "target.txt", tree.root() / "link.txt");
    fs::create_symlink(tree.root() / "missing.txt", tree.root() / "broken.txt");

    Json scan = collect_project_context(tree.text(), {.max_depth = 50});
    EXPECT_EQ(member_values(scan["project_tree"], "path"), (std::set<std::string>{"", "real"}));
    // A link to a file is followed; a link to nothing is passed over.
    EXPECT_EQ(member_values(scan["project_files"], "path"),
              (std::set<std::string>{"real/inside.txt", "target.txt", "link.txt"}));
    EXPECT_EQ(scan["file_contents"]["link.txt"], "linked file");
}

TEST(CollectProjectContext, FileEntriesAndClasses) {
    struct Case {
        const char* name;
        const char* extension;
        const char* type;
        const char* list;  // the class list it joins, or nullptr
    };
    const Case cases[] = {
        {".gitignore", "", "other", nullptr},    {".env.local", ".local", "other", nullptr},
        {"README.MD", ".md", "text", nullptr},   {"photo.JPG", ".jpg", "image", "images"},
        {"icon.svg", ".svg", "image", "images"}, {"song.flac", ".flac", "audio", "audio_files"},
        {"clip.mkv", ".mkv", "video", "video_files"}, {"face.woff2", ".woff2", "font", "fonts"},
        {"lib.so", ".so", "binary", "binary_files"}, {"data.db", ".db", "binary", "binary_files"},
        {"archive.tar.gz", ".gz", "other", nullptr}, {"Makefile", "", "other", nullptr},
        {"..hidden.TXT", ".txt", "text", nullptr},   {"trailing.", ".", "other", nullptr},
    };
    Tree tree;
    for (const auto& c : cases) tree.file(c.name, chars(128));
    Json scan = collect_project_context(tree.text());
    ASSERT_EQ(scan["project_files"].size(), std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = std::find_if(scan["project_files"].begin(), scan["project_files"].end(),
                                  [&](const Json& e) { return e["name"] == c.name; });
        ASSERT_NE(found, scan["project_files"].end());
        const Json& entry = *found;
        EXPECT_EQ(member_names(entry), (std::vector<std::string>{"path", "name", "extension", "type", "size_bytes",
                                                                 "size_kb", "modified"}));
        EXPECT_EQ(entry["path"], c.name);
        EXPECT_EQ(entry["extension"], c.extension);
        EXPECT_EQ(entry["type"], c.type);
        EXPECT_EQ(entry["size_bytes"], 128);
        EXPECT_EQ(entry["size_kb"].dump(), "0.12");  // 0.125 rounds half to even
        for (const char* list : {"binary_files", "images", "audio_files", "video_files", "fonts"}) {
            bool member = std::count(scan[list].begin(), scan[list].end(), entry) == 1;
            EXPECT_EQ(member, c.list != nullptr && std::string(c.list) == list) << list;
        }
        EXPECT_EQ(scan["file_previews"].contains(c.name), std::string(c.type) == "text");
    }
    EXPECT_EQ(_classify_file_extension(""), "other");
    EXPECT_EQ(_classify_file_extension(".PNG"), "other");  // callers lower-case first
    EXPECT_EQ(file_extension("..."), "");
    EXPECT_EQ(file_extension(".a.B"), ".b");
}

TEST(CollectProjectContext, NestedPathsAndSizes) {
    Tree tree;
    tree.file("src/app/main.cpp", chars(1536));
    Json scan = collect_project_context(tree.text());
    ASSERT_EQ(scan["project_files"].size(), 1u);
    EXPECT_EQ(scan["project_files"][0]["path"], "src/app/main.cpp");
    EXPECT_EQ(scan["project_files"][0]["size_kb"], 1.5);
    EXPECT_TRUE(scan["file_contents"].contains("src/app/main.cpp"));
    EXPECT_TRUE(std::regex_match(scan["project_files"][0]["modified"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")));
}

TEST(SafeReadText, LineEndsUndecodableBytesAndLimits) {
    Tree tree;
    struct Case {
        std::string bytes;
        std::size_t limit;
        std::string text;
    };
    const Case cases[] = {
        {"a\r\nb\rc\n\r\n", 100, "a\nb\nc\n\n"},
        {"x\xff" "y\xe2\x82" "z", 100, "xyz"},               // undecodable bytes are dropped
        {"\xef\xbb\xbf" "bom", 100, "\xef\xbb\xbf" "bom"},  // a byte-order mark stays
        {"\xd0\x96\xd0\x96\xd0\x96", 2, "\xd0\x96\xd0\x96"},  // characters, not bytes
        {"ab\r\ncd", 3, "ab\n"},
        {"\xed\xa0\x80ok", 100, "ok"},  // an encoded surrogate is not UTF-8
    };
    for (const auto& c : cases) {
        fs::path path = tree.file("case.txt", c.bytes);
        EXPECT_EQ(_safe_read_text(path, c.limit), c.text) << c.bytes;
    }
    // A CR LF split across the reader's chunks still reads as one line end.
    std::string long_text = chars(2003) + "\r\n" + chars(10, 'b');
    EXPECT_EQ(_safe_read_text(tree.file("split.txt", long_text), 2020), chars(2003) + "\n" + chars(10, 'b'));
    // Many undecodable bytes before the text: later chunks are read too.
    EXPECT_EQ(_safe_read_text(tree.file("noise.txt", std::string(70000, '\xff') + "tail"), 10), "tail");

    EXPECT_EQ(_safe_read_text(tree.root() / "missing.txt"), "");
    EXPECT_EQ(_safe_read_text(tree.root()), "");

    tree.file("crlf.txt", "one\r\ntwo\r\n");
    Json scan = collect_project_context(tree.text());
    EXPECT_EQ(scan["file_previews"]["crlf.txt"], "one\ntwo\n");
    EXPECT_EQ(scan["file_contents"]["crlf.txt"], "one\ntwo\n");
}

TEST(CollectProjectContext, UnreadableFolderIsPassedOver) {
    if (::geteuid() == 0) GTEST_SKIP() << "nothing is unreadable for root";
    Tree tree;
    tree.file("open/seen.txt", "seen");
    tree.file("locked/unseen.txt", "unseen");
    tree.file("secret.txt", "unreadable");
    fs::permissions(tree.root() / "locked", fs::perms::none);
    fs::permissions(tree.root() / "secret.txt", fs::perms::none);
    Json scan = collect_project_context(tree.text());
    fs::permissions(tree.root() / "locked", fs::perms::owner_all);
    EXPECT_FALSE(scan.contains("error"));
    EXPECT_EQ(member_values(scan["project_tree"], "path"), (std::set<std::string>{"", "open"}));
    // An unreadable file is listed, without preview or contents.
    EXPECT_EQ(member_values(scan["project_files"], "path"), (std::set<std::string>{"open/seen.txt", "secret.txt"}));
    EXPECT_EQ(keys_of(scan["file_previews"]), std::set<std::string>{"open/seen.txt"});
}

TEST(CollectProjectContext, FifoIsListedButNeverRead) {
    Tree tree;
    ASSERT_EQ(::mkfifo((tree.root() / "pipe.txt").c_str(), 0600), 0);
    Json scan = collect_project_context(tree.text());
    EXPECT_EQ(member_values(scan["project_files"], "path"), std::set<std::string>{"pipe.txt"});
    EXPECT_EQ(scan["file_previews"], Json::object());
}

TEST(DetectProjectType, FirstMatchingRuleDecides) {
    struct Case {
        std::vector<std::string> names;
        const char* type;
    };
    const Case cases[] = {
        {{"Game.uproject", "package.json"}, "unreal_engine"},
        {{"App.sln", "package.json"}, "dotnet"},
        {{"tool.csproj", "requirements.txt"}, "dotnet"},
        {{"package.json", "requirements.txt"}, "nodejs"},
        {{"setup.py", "go.mod"}, "python"},
        {{"pyproject.toml", "Cargo.toml"}, "python"},
        {{"go.mod", "Cargo.toml", "main.cpp"}, "golang"},
        {{"CARGO.TOML", "main.c"}, "rust"},
        {{"main.hpp", "x.png"}, "cpp"},
        {{"a.png", "b.JPG"}, "assets_only"},
        {{"a.png", "notes.txt"}, "unknown"},
        {{"README.md"}, "unknown"},
        {{"PACKAGE.JSON"}, "nodejs"},
    };
    for (const auto& c : cases) {
        Tree tree;
        for (const auto& name : c.names) tree.file(name);
        EXPECT_EQ(_detect_project_type(tree.root()), c.type) << c.names.front();
        EXPECT_EQ(collect_project_context(tree.text())["project_type"], c.type);
    }
    Tree empty;
    EXPECT_EQ(_detect_project_type(empty.root()), "unknown");
    // Folders count as names too.
    Tree with_folder;
    with_folder.folder("package.json");
    EXPECT_EQ(_detect_project_type(with_folder.root()), "nodejs");
    EXPECT_EQ(_detect_project_type(empty.root() / "missing"), "unknown");
}

}  // namespace
}  // namespace tovu

namespace tovu {
namespace {

TEST(CollectProjectContext, KeysCredentialsAndTheConfigurationFolderAreListedButNeverRead) {
    test::Tree tree;
    const char* secret = "SECRET-TEXT";
    const std::vector<std::string> held = {".env", ".env.local", "id_rsa", "server.pem", "tls.key", "cert.p12",
                                           "credentials.json", "client_secret.json", "deploy/token.yaml",
                                           "appdata/TOVU/auth_tokens.json", "appdata/TOVU/sdk_config.json",
                                           "appdata/TOVU/data/notes.txt"};
    for (const auto& name : held) tree.file(name, secret);
    tree.file("id_rsa.pub", "ssh-ed25519 AAAA");
    tree.file("src/token_budget.cpp", "int budget;");
    tree.file("README.md", "# hi");
    test::ScopedEnv appdata("APPDATA", (tree.root() / "appdata").string());

    Json scan = collect_project_context(tree.text(), {.max_files = 80, .max_file_size_kb = 128, .max_depth = 4});
    std::set<std::string> listed;
    for (const auto& entry : scan["project_files"]) listed.insert(entry["path"].get<std::string>());
    for (const auto& name : held) {
        EXPECT_TRUE(listed.count(name)) << name;
        EXPECT_FALSE(scan["file_contents"].contains(name)) << name;
        EXPECT_FALSE(scan["file_previews"].contains(name)) << name;
    }
    EXPECT_EQ(scan.dump().find(secret), std::string::npos);
    EXPECT_EQ(scan["file_contents"]["src/token_budget.cpp"], "int budget;");
    EXPECT_EQ(scan["file_contents"]["README.md"], "# hi");
}

// Dotfile repositories are full of links into the home folder, and one may lead to the client's
// own folder: whatever lies outside the project is listed by name and never read.
TEST(CollectProjectContext, LinksOutOfTheProjectOrIntoTheConfigurationFolderAreListedButNeverRead) {
    test::Tree outside;
    outside.file("appdata/TOVU/session.refresh", "tvr_REFRESH");
    outside.file("appdata/TOVU/notes.txt", "CONFIG-TEXT");
    outside.file("home/.bashrc", "export SECRET=HOME-TEXT");
    test::Tree tree;
    tree.file("README.md", "# dotfiles");
    tree.file("real.txt", "inside text");
    test::ScopedEnv appdata("APPDATA", (outside.root() / "appdata").string());
    fs::create_symlink(outside.root() / "appdata/TOVU/session.refresh", tree.root() / "refresh.txt");
    fs::create_symlink(outside.root() / "appdata/TOVU/notes.txt", tree.root() / "notes.txt");
    fs::create_symlink(outside.root() / "home/.bashrc", tree.root() / "bashrc.sh");
    fs::create_symlink("../" + outside.root().filename().string() + "/home/.bashrc", tree.root() / "relative.sh");
    fs::create_symlink("real.txt", tree.root() / "alias.txt");

    Json scan = collect_project_context(tree.text());
    std::set<std::string> listed = member_values(scan["project_files"], "path");
    for (const char* name : {"refresh.txt", "notes.txt", "bashrc.sh"}) {
        EXPECT_TRUE(listed.count(name)) << name;
        EXPECT_FALSE(scan["file_contents"].contains(name)) << name;
        EXPECT_FALSE(scan["file_previews"].contains(name)) << name;
    }
    for (const char* text : {"tvr_REFRESH", "CONFIG-TEXT", "HOME-TEXT"}) EXPECT_EQ(scan.dump().find(text), std::string::npos) << text;
    // A link that stays inside the project is read like the file it names.
    EXPECT_EQ(scan["file_contents"]["alias.txt"], "inside text");
}

// A scan of a folder that holds credential stores (a home folder, a dotfile repository) reads
// none of the policy's protected paths; a policy file with its own list has that list count.
TEST(CollectProjectContext, ThePolicysProtectedPathsAreListedButNeverRead) {
    test::Tree tree;
    test::ScopedEnv home("HOME", tree.text());
    test::ScopedEnv appdata("APPDATA", (tree.root() / "appdata").string());
    tree.file(".config/gh/hosts.yml", "oauth_token: GHSECRET");
    tree.file(".config/rclone/rclone.conf", "token = RCLONESECRET");
    tree.file("project/config/prod.key", "KEYSECRET");
    tree.file("notes/plan.md", "OWNSECRET");
    tree.file("notes/todo.md", "# todo");
    Json scan = collect_project_context(tree.text(), {.max_files = 80, .max_file_size_kb = 128, .max_depth = 6});
    for (const char* text : {"GHSECRET", "RCLONESECRET", "KEYSECRET"}) EXPECT_EQ(scan.dump().find(text), std::string::npos) << text;
    EXPECT_TRUE(member_values(scan["project_files"], "path").count(".config/gh/hosts.yml"));
    EXPECT_EQ(scan["file_contents"]["notes/plan.md"], "OWNSECRET");

    tree.file("appdata/TOVU/execution_policy.json", R"({"mode": "suggest_only", "protected_paths": ["~/notes/plan.md"]})");
    Json own = collect_project_context(tree.text(), {.max_files = 80, .max_file_size_kb = 128, .max_depth = 6});
    EXPECT_EQ(own.dump().find("OWNSECRET"), std::string::npos);
    EXPECT_EQ(own["file_contents"]["notes/todo.md"], "# todo");
}

TEST(CollectProjectContext, NamesThatMarkSecrets) {
    for (const char* name : {".env", ".envrc", "ID_ED25519", "a.PEM", "x.key", "y.pfx", ".netrc", "gcloud-credentials.json",
                             "my_token.txt", "passwords", "service-account.json"}) {
        EXPECT_TRUE(_holds_secrets(name)) << name;
    }
    for (const char* name : {"id_rsa.pub", "token_budget.cpp", "keyboard.md", "main.py", "README.md", "env.md"}) {
        EXPECT_FALSE(_holds_secrets(name)) << name;
    }
}

}  // namespace
}  // namespace tovu
