// Pages of a vault: the hot cache and its records, ingestion, linting, folding, graph, timeline.
#include <gmock/gmock.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/ids.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/timestamps.hpp"
#include "tovu_client_sdk/vault/markdown_text.hpp"
#include "tovu_client_sdk/vault/vault_files.hpp"
#include "tovu_client_sdk/vault/vault_fixture.hpp"

namespace tovu::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// n counts pieces, not bytes: repeat("я", 501) is 501 characters but 1002 bytes, a difference the
// lint cases rely on.
std::string repeat(const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// Newlines stand between lines and not after the last, so n is exactly the line count; n = 0 gives
// an empty text.
std::string numbered_lines(int n) {
    std::string out;
    for (int i = 1; i <= n; ++i) out += "l" + std::to_string(i) + (i < n ? "\n" : "");
    return out;
}

// The text after the front matter block "---\nupdated: <time>\n---\n".
std::string after_front_matter(const std::string& page) {
    // The 13 characters are "---\n" (4) and "updated: " (9). The time after them changes from run
    // to run, so callers compare just the text behind the block.
    EXPECT_EQ(page.substr(0, 13), "---\nupdated: ");
    // The opening "---" has no newline before it, so the first match is the closing fence. The
    // pattern is 5 bytes long, hence the + 5.
    const std::size_t end = page.find("\n---\n");
    return page.substr(end + 5);
}

// Fixture for the page tests. global() merely names the folder and creates nothing: a test that
// needs the vault registered calls init_global() first. page_rows() sorts by path, so a row's
// index does not depend on insertion order.
class PagesTest : public VaultTest {
protected:
    fs::path global() { return tc.config() / "vault" / "global"; }
    Json page_rows() { return rows("SELECT * FROM vault_pages ORDER BY rel_path"); }
};

TEST_F(PagesTest, HotCacheHoldsTheTrimmedSummaryAfterItsFrontMatter) {
    // No init_global() here: the hot cache file must appear without it. Outer blanks go while the
    // inner line break stays, and the leading "\n" expected below is the empty line between front
    // matter and summary.
    Json result = manager().update_hot(global(), " \n  Answer in brief.\nSecond line \n\n");
    EXPECT_EQ(result["status"], "ok");
    EXPECT_EQ(result["path"], path_text(global() / "wiki" / "hot.md"));
    EXPECT_EQ(after_front_matter(read_file(global() / "wiki/hot.md")), "\nAnswer in brief.\nSecond line\n");

    // An empty summary still leaves two newlines, the empty line and the end of the now empty
    // text.
    manager().update_hot(global(), "");
    EXPECT_EQ(after_front_matter(read_file(global() / "wiki/hot.md")), "\n\n");
}

TEST_F(PagesTest, PageVersionsGrowAndKeepTheirCreationValues) {
    // The argument carries its own quotes, while the rows checked below hold the bare id, dev-a.
    set_device_id("\"dev-a\"");
    manager().init_global();
    // The double space and the tab check that a run of blanks separates words once: this is four
    // words, where cutting at each blank would also count an empty one.
    manager().update_hot(global(), "one two  three\tfour\n");
    Json first = page_rows();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["version"], 1);
    EXPECT_EQ(first[0]["page_type"], "meta");
    EXPECT_EQ(first[0]["title"], "hot");
    EXPECT_EQ(first[0]["rel_path"], "wiki/hot.md");
    EXPECT_EQ(first[0]["address"], "wiki/hot.md");
    EXPECT_EQ(first[0]["vault_id"], rows("SELECT id FROM vaults")[0]["id"]);
    // The id is derived from the vault's canonical path and the page's relative path, so a second
    // write finds the same row instead of adding one. fs::canonical needs an existing folder,
    // which init_global() has made by now.
    EXPECT_EQ(first[0]["id"], uuid5_url(path_text(fs::canonical(global())) + ":wiki/hot.md"));
    EXPECT_EQ(first[0]["word_count"], 8);  // "---", "updated:", the time, "---" and four words
    EXPECT_EQ(first[0]["content"], read_file(global() / "wiki/hot.md"));

    // Another device writes the same page: the creation time and creating device must stay, while
    // the version, update time and updating device move on.
    set_device_id("\"dev-b\"");
    manager().update_hot(global(), "later");
    Json second = page_rows();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]["version"], 2);
    EXPECT_EQ(second[0]["created_at"], first[0]["created_at"]);
    EXPECT_EQ(second[0]["created_device_id"], "dev-a");
    EXPECT_EQ(second[0]["updated_device_id"], "dev-b");
    // The times are compared as text, so this needs a format whose text order follows time and
    // which is fine enough to tell two quick writes apart.
    EXPECT_GT(second[0]["updated_at"].get<std::string>(), first[0]["updated_at"].get<std::string>());

    // Each of the two writes queues its own event, and the second carries the version and id of
    // the row it left behind.
    Json queued = events("vault_page");
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[1]["entity_version"], 2);
    EXPECT_EQ(queued[1]["entity_id"], second[0]["id"]);
    Json payload = queued[1]["payload"];
    std::vector<std::string> keys;
    for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
    // ElementsAre checks order too. The keys are not alphabetical, so the payload has to keep them
    // in the order they were inserted.
    EXPECT_THAT(keys, ElementsAre("id", "vault_id", "rel_path", "title", "content", "updated_at", "vault_identity"));
    EXPECT_EQ(payload["content"], second[0]["content"]);
}

TEST_F(PagesTest, AnUnregisteredVaultGetsItsFileButNoRowAndNoEvent) {
    // Nothing registered this folder and it does not exist yet: update_hot creates it together
    // with wiki/, and the missing vault row is what keeps page and event out.
    Json result = manager().update_hot(tc.root() / "loose", "text");
    EXPECT_EQ(result["status"], "ok");
    EXPECT_TRUE(fs::exists(tc.root() / "loose" / "wiki" / "hot.md"));
    EXPECT_THAT(page_rows(), IsEmpty());
    EXPECT_THAT(events("vault_page"), IsEmpty());
}

TEST_F(PagesTest, LintReportsTabsThenLengthInCharactersPerLine) {
    struct Case {
        std::string text;
        std::vector<std::string> issues;
    };
    const std::string tab = ": табуляции лучше заменить пробелами";
    // 500 characters pass and 501 are reported. In the 300 + tab + 299 case the tab counts as a
    // character, giving 600, and its issue comes before the length. The case with all the
    // separators has ten line ends, CR LF being one, so the tab sits on L11. In the last case the
    // empty second line is counted, and the final newline starts no fourth line.
    const std::vector<Case> cases = {
        {repeat("x", 500), {}},
        {repeat("x", 501), {"L1: строка очень длинная (501)"}},
        {repeat("я", 501), {"L1: строка очень длинная (501)"}},  // 1002 bytes, 501 characters
        {repeat("я", 500), {}},
        {"ok\n" + repeat("x", 300) + "\t" + repeat("x", 299), {"L2" + tab, "L2: строка очень длинная (600)"}},
        // Each of these boundaries ends a line: CR LF, CR, VT, FF, 0x1C to 0x1E, U+0085, U+2028, U+2029.
        {"a\r\nb\rc\vd\fe\x1c" "f\x1dg\x1eh\u0085i\u2028j\u2029\tk", {"L11" + tab}},
        {"\t\n\n\t\n", {"L1" + tab, "L3" + tab}},
    };
    for (const auto& c : cases) {
        write_file(tc.root() / "lint.md", c.text);
        EXPECT_EQ(manager().lint_markdown_basic(tc.root() / "lint.md"), c.issues) << c.text.substr(0, 40);
    }
    // A missing file must raise an error; an empty list would read as a note without issues.
    EXPECT_THROW(manager().lint_markdown_basic(tc.root() / "missing.md"), Error);
}

// A large note is read a block at a time: every line, length and tab must come out as the whole
// text read at once and split gives them, whatever falls on a block's edge (CR LF, an undecodable
// byte, a character of several bytes, a separator, a line of millions of characters).
TEST_F(PagesTest, LintOfALargeNoteMatchesTheWholeText) {
    // The seed is fixed and the values are taken with %, so the text is the same on every run and
    // platform; the standard does not fix the sequence of its distribution classes.
    std::mt19937 draw(7);
    // Pieces also combine by chance: a "\r" followed by "\n" becomes a single line end, and the
    // cut-off "\xe2\x82" meets whatever is drawn next.
    const std::vector<std::string> pieces{"x", "я", "\t", "\n", "\r\n", "\r", "\xff", "\xe2\x82", "\u2028", "\u0085",
                                          repeat("ab", 300), repeat("ж", 400) + "\n"};
    std::string text;
    while (text.size() < (9u << 20)) {
        text += pieces[draw() % pieces.size()];
        // 3u << 20 letters of two bytes make a run of 6 MiB. The draw is rare and may not hit at
        // all, which is why a run is also appended after the loop.
        if (draw() % 200000 == 0) text += repeat("ю", 3u << 20) + "\t";  // past the longest block
    }
    // The text ends without a newline, so the last line has to be reported at the end of the file,
    // with both its tab and its length.
    text += repeat("ю", 3u << 20) + "\t" + repeat("x", 10);
    write_file(tc.root() / "large.md", text);

    std::vector<std::string> expected;
    std::size_t number = 0;
    // The expected issues come from the simple way: decode everything, split, then measure.
    // Undecodable bytes are replaced before counting, so lengths include the replacement
    // characters.
    const std::string whole = read_text_file(tc.root() / "large.md", Utf8Errors::Replace);
    for (std::string_view line : detail::split_lines(whole)) {
        const std::string prefix = "L" + std::to_string(++number) + ": ";
        if (line.find('\t') != std::string_view::npos) expected.push_back(prefix + "табуляции лучше заменить пробелами");
        if (utf8_length(line) > 500) {
            expected.push_back(prefix + "строка очень длинная (" + std::to_string(utf8_length(line)) + ")");
        }
    }
    // Makes sure the comparison below is not between two nearly empty lists.
    ASSERT_GT(expected.size(), 1000u);
    EXPECT_EQ(manager().lint_markdown_basic(tc.root() / "large.md"), expected);
}

// Opening a named pipe to read waits for a writer: the lint must refuse it at once instead. A
// writer opens it after a while, so that a lint that waits still ends (and fails the test).
TEST_F(PagesTest, LintOfANamedPipeReturnsAtOnce) {
    const fs::path pipe = tc.root() / "pipe.md";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::promise<void> returned;
    // The helper sleeps until the lint has returned or five seconds have passed. Opening the write
    // end then releases a reader blocked in open(). With O_NONBLOCK that open fails at once if
    // nobody is reading, so the helper cannot hang itself.
    std::thread rescue([&pipe, done = returned.get_future()] {
        if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return;
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    });
    const auto start = std::chrono::steady_clock::now();
    try {
        manager().lint_markdown_basic(pipe);
        // ADD_FAILURE records the failure and carries on, so the helper thread is still released
        // and joined below.
        ADD_FAILURE() << "a named pipe was linted";
    } catch (const FileError& e) {
        EXPECT_THAT(e.what(), HasSubstr(path_text(pipe)));
        EXPECT_THAT(e.what(), HasSubstr("not a regular file"));
    }
    // The limit lies below the helper's five seconds: a lint that came back thanks to the helper
    // fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    // Must come before join(), or the helper would sit out its full wait.
    returned.set_value();
    rescue.join();
    EXPECT_THROW(manager().lint_markdown_basic(tc.root()), FileError);  // a folder
}

TEST_F(PagesTest, FoldingKeepsHeadAndTailAroundTheMarker) {
    // With more lines than the budget, the head gets budget / 2 lines, rounded down, and the tail
    // gets the rest: 81 gives 40 and 41, 3 gives 1 and 2, 1 gives 0 and 1. A text within its
    // budget is returned unchanged. Budget 0 is special: no head, and all the lines follow the
    // marker.
    struct Case {
        int lines;
        std::int64_t budget;
        int head;
        int tail;  // -1: returned unchanged
    };
    for (const auto& c : std::vector<Case>{{80, 80, 0, -1},
                                           {81, 80, 40, 40},
                                           {100, 81, 40, 41},
                                           {3, 0, 0, 3},
                                           {3, 1, 0, 1},
                                           {5, 3, 1, 2},
                                           {0, 0, 0, -1}}) {
        const std::string text = numbered_lines(c.lines);
        const std::string folded = VaultManager::fold_heading_stub(text, c.budget);
        if (c.tail < 0) {
            EXPECT_EQ(folded, text) << c.lines << "/" << c.budget;
            continue;
        }
        // The marker brings its own newlines and is joined like a line, so an empty line appears
        // on each side. For 5 lines and budget 3 the result is "l1\n\n...\n\nl4\nl5"; the tail
        // starts at 5 - 2 + 1 = 4.
        std::vector<std::string> parts;
        for (int i = 1; i <= c.head; ++i) parts.push_back("l" + std::to_string(i));
        parts.push_back("\n...\n");
        for (int i = c.lines - c.tail + 1; i <= c.lines; ++i) parts.push_back("l" + std::to_string(i));
        std::string expected;
        for (std::size_t i = 0; i < parts.size(); ++i) expected += (i ? "\n" : "") + parts[i];
        EXPECT_EQ(folded, expected) << c.lines << "/" << c.budget;
    }
    // The final newline neither counts as a fourth line nor survives folding: three lines with
    // budget 2 keep a and c.
    EXPECT_EQ(VaultManager::fold_heading_stub("a\nb\nc\n", 2), "a\n\n...\n\nc");
    EXPECT_THROW(VaultManager::fold_heading_stub("a", -1), Error);
}

TEST_F(PagesTest, GraphOfAFreshVault) {
    manager().init_global();
    Json graph = manager().wiki_graph(global());
    std::vector<std::string> index_targets;
    // Edges from one page come in the order of its links, so the list can be compared without
    // sorting.
    for (const auto& edge : graph["edges"]) {
        if (edge["from"] == "wiki/index.md") index_targets.push_back(edge["to"]);
    }
    // The index's own help text "`[[wikilinks]]`" is a link as well.
    EXPECT_THAT(index_targets, ElementsAre("wikilinks", "wiki/hot", "wiki/log"));
    // Nodes are the notes' paths and the link targets as written, each once and sorted. A target
    // is not matched to its file, so "wiki/hot" and "wiki/hot.md" are separate nodes.
    EXPECT_EQ(graph["nodes"].get<std::vector<std::string>>(),
              (std::vector<std::string>{"_templates/concept.md", "_templates/entity.md", "_templates/source.md",
                                        "wiki/concepts/_index.md", "wiki/entities/_index.md", "wiki/hot", "wiki/hot.md",
                                        "wiki/index.md", "wiki/log", "wiki/log.md", "wiki/questions/_index.md",
                                        "wiki/sources/_index.md", "wikilinks"}));

    // A missing folder gives an empty graph, not an error, and the dump also pins "nodes" before
    // "edges".
    const Json empty = manager().wiki_graph(tc.root() / "nothing-here");
    EXPECT_EQ(empty.dump(), R"({"nodes":[],"edges":[]})");
}

// The streamed graph must be the very text of the graph's value, written in pieces smaller than
// most of its tokens.
void expect_streamed_text_is_the_value(const VaultManager& manager, const fs::path& vault) {
    std::string streamed;
    JsonStreamWriter out([&](std::string_view piece) { streamed.append(piece); }, 7);
    manager.write_wiki_graph(vault, out);
    // The writer may still hold the last piece, so the text is complete only after the flush.
    out.flush();
    // The reference is indented by two spaces, leaves letters beyond ASCII unescaped and replaces
    // invalid UTF-8 instead of throwing; the streamed text has to follow all three choices.
    EXPECT_EQ(streamed, manager.wiki_graph(vault).dump(2, ' ', false, Json::error_handler_t::replace));
}

TEST_F(PagesTest, GraphTargetsAreTrimmedWithSlashesAndKeepTheirLabels) {
    const fs::path vault = tc.root() / "v";
    write_file(vault / "a.md",
               "[[  dir\\sub\\page  ]] [[t|label]] [[]] [[open] [[[x]] [[two\nlines]] [[b]] [[b]] [[no end");
    write_file(vault / "notes.txt", "[[ignored]]");
    write_file(vault / "bad.md", "[[caf\xff]]");
    // Of the links in a.md, the empty "[[]]", the half-closed "[[open]" and the unclosed "[[no
    // end" give no edge. "[[[x]]" is read from its first two brackets, so its target is "[x". A
    // repeated link gives an edge each time but a single node. notes.txt is not a Markdown file
    // and adds nothing.
    Json graph = manager().wiki_graph(vault);
    std::vector<std::string> targets;
    for (const auto& edge : graph["edges"]) {
        if (edge["from"] == "a.md") targets.push_back(edge["to"]);
    }
    EXPECT_THAT(targets, ElementsAre("dir/sub/page", "t|label", "[x", "two\nlines", "b", "b"));
    EXPECT_EQ(graph["nodes"].get<std::vector<std::string>>(),
              (std::vector<std::string>{"[x", "a.md", "b", "bad.md", "caf\uFFFD", "dir/sub/page", "two\nlines",
                                        "t|label"}));
    // Quotes, backslashes and an undecodable file name need escaping or replacing in the text.
    write_file(vault / "q.md", "[[say \"hi\"]] [[tab\there]]");
    write_file(vault / "name\xe2\x82.md", "");
    expect_streamed_text_is_the_value(manager(), vault);
}

TEST_F(PagesTest, GraphNodesAreOrderedByEveryByteAndLineEndsInLinksReadAsLineFeeds) {
    const fs::path vault = tc.root() / "v";
    // Texts that agree in their first 16 bytes, a text that is a prefix of another, one ending
    // in a NUL byte, letters beyond ASCII, and CR LF and a lone CR inside links.
    write_file(vault / "n.md", "[[0123456789abcdefB]] [[0123456789abcdefA]] [[0123456789abcdef]] [[0123456789abcdefA]] "
                               "[[ab" + std::string(1, '\0') + "]] [[ab]] [[é]] [[Ä]] [[z]] [[cr\r\nlf]] [[lone\rcr]]");
    Json graph = manager().wiki_graph(vault);
    std::vector<std::string> targets;
    for (const auto& edge : graph["edges"]) targets.push_back(edge["to"]);
    const std::string ab_nul = std::string("ab") + '\0';
    EXPECT_EQ(targets, (std::vector<std::string>{"0123456789abcdefB", "0123456789abcdefA", "0123456789abcdef",
                                                 "0123456789abcdefA", ab_nul, "ab", "é", "Ä", "z", "cr\nlf",
                                                 "lone\ncr"}));
    // Bytes compare as unsigned: "z" (0x7A) comes before "Ä" (C3 84) and "é" (C3 A9), which signed
    // chars would put first. A prefix such as "ab" precedes its longer forms, even one longer by
    // just a NUL.
    EXPECT_EQ(graph["nodes"].get<std::vector<std::string>>(),
              (std::vector<std::string>{"0123456789abcdef", "0123456789abcdefA", "0123456789abcdefB", "ab", ab_nul,
                                        "cr\nlf", "lone\ncr", "n.md", "z", "Ä", "é"}));
    expect_streamed_text_is_the_value(manager(), vault);
    expect_streamed_text_is_the_value(manager(), tc.root() / "nothing-here");
}

TEST_F(PagesTest, TimelineListsTheNewestNotesFirstUpToTheLimit) {
    const fs::path vault = tc.root() / "v";
    // Times are set by hand, one minute apart and well in the past, so the order does not depend
    // on how fast the files are written. Each is set after its write, which would otherwise reset
    // it.
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(100);
    for (int i = 0; i < 60; ++i) {
        const fs::path note = vault / (i % 2 ? "sub" : "") / ("n" + std::to_string(i) + ".md");
        write_file(note, "x");
        fs::last_write_time(note, base + std::chrono::minutes(i));
    }
    // This file has the latest time of all, so it would head the list if the extension were not
    // checked.
    write_file(vault / "newest.txt", "not a note");

    Json all = manager().timeline_events(vault);
    // Without an argument the limit is 50: n59 down to n10. Odd numbers lie in sub/, so the order
    // has to span folders.
    ASSERT_EQ(all.size(), 50u);
    EXPECT_EQ(all[0]["path"], "sub/n59.md");
    EXPECT_EQ(all[1]["path"], "n58.md");
    EXPECT_EQ(all[49]["path"], "n10.md");
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const Json& a, const Json& b) {
        return a["mtime_iso"].get<std::string>() > b["mtime_iso"].get<std::string>();
    }));
    // File times use their own clock; the expected text is made by converting to system time and
    // cutting to the precision that format_timestamp takes.
    const auto when = std::chrono::file_clock::to_sys(base + std::chrono::minutes(59));
    EXPECT_EQ(all[0]["mtime_iso"], format_timestamp(std::chrono::time_point_cast<Clock::duration>(when)));

    // Limit 0 means no entries rather than no limit, one above the number of notes returns them
    // all, and a negative one is an error.
    EXPECT_THAT(manager().timeline_events(vault, 0), IsEmpty());
    EXPECT_EQ(manager().timeline_events(vault, 2).size(), 2u);
    EXPECT_EQ(manager().timeline_events(vault, 100).size(), 60u);
    EXPECT_THROW(manager().timeline_events(vault, -1), Error);
}

// A vault holding a dangling note link, a link to a real note, a folder named like a note and a
// tree far deeper than the descriptors the process may open: graph and timeline see exactly the
// readable notes and finish.
TEST_F(PagesTest, GraphAndTimelineSurviveOddEntriesAndVeryDeepTrees) {
    const fs::path vault = tc.root() / "v";
    write_file(vault / "real.md", "[[x]]");
    // gone.md does not exist, so this link must be passed over. alias.md leads to a real note and
    // is listed under its own name, with its own edge to x.
    fs::create_symlink(vault / "gone.md", vault / "dangling.md");
    fs::create_symlink(vault / "real.md", vault / "alias.md");
    write_file(vault / "folder.md" / "inner.md", "[[y]]");
    fs::create_symlink(vault, vault / "loop");  // a link to a folder is not entered
    fs::path deep = vault;
    constexpr int kDepth = 300;
    // 300 levels against a limit of 64 descriptors: a walk that keeps one folder open per level
    // would run out long before the bottom.
    for (int i = 0; i < kDepth; ++i) deep /= "d";
    write_file(deep / "bottom.md", "[[z]]");
    const std::string bottom = detail::relative_text(vault, deep / "bottom.md");

    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit low = old;
    // Only the soft limit is lowered, so the process may raise it again afterwards.
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    Json graph;
    Json timeline;
    // Errors are kept as text until the limit is restored. ASSERT leaves the test at once, and
    // doing so earlier would leave the following tests with 64 descriptors.
    std::string failure;
    try {
        graph = manager().wiki_graph(vault);
        timeline = manager().timeline_events(vault, 10);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_EQ(failure, "");

    EXPECT_EQ(graph["nodes"].get<std::vector<std::string>>(),
              (std::vector<std::string>{"alias.md", bottom, "folder.md/inner.md", "real.md", "x", "y", "z"}));
    std::vector<std::string> paths;
    for (const auto& entry : timeline) paths.push_back(entry["path"]);
    // The notes were written within moments of each other, so their order by time is not
    // dependable; just the set of paths is compared.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"alias.md", bottom, "folder.md/inner.md", "real.md"}));
}

TEST_F(PagesTest, HotCacheResetWithoutATemplateRecordsAnEmptyPage) {
    manager().init_global();
    manager().update_hot(global(), "old");
    // With no template file, a requested reset acts like an update with an empty summary: new
    // front matter, a new version and a second event.
    Json result = manager().cleanup_hot_cache(global(), true);
    EXPECT_EQ(result, Json({{"status", "ok"}}));
    EXPECT_EQ(after_front_matter(read_file(global() / "wiki/hot.md")), "\n\n");
    EXPECT_EQ(page_rows()[0]["version"], 2);
    EXPECT_EQ(events("vault_page").size(), 2u);
}

TEST_F(PagesTest, HotCacheResetFromTheTemplateWritesNoRecord) {
    write_file(templates / "global" / "wiki" / "hot.md", "# global template\n");
    write_file(templates / "project" / "wiki" / "hot.md", "# project template\n");
    manager().init_global();
    manager().update_hot(global(), "old");

    // With a template the file is copied, its modification time included, and the database is left
    // alone: the row stays at version 1 and no event is added.
    manager().cleanup_hot_cache(global(), true);
    EXPECT_EQ(read_file(global() / "wiki/hot.md"), "# global template\n");
    EXPECT_EQ(fs::last_write_time(global() / "wiki/hot.md"),
              fs::last_write_time(templates / "global" / "wiki" / "hot.md"));
    EXPECT_EQ(page_rows()[0]["version"], 1);
    EXPECT_EQ(events("vault_page").size(), 1u);

    // This vault was not initialised, and its .tovu/vault path gets the project template instead
    // of the global one.
    const fs::path project_vault = tc.root() / "p" / ".tovu" / "vault";
    manager().cleanup_hot_cache(project_vault, true);
    EXPECT_EQ(read_file(project_vault / "wiki/hot.md"), "# project template\n");

    manager().cleanup_hot_cache(global(), false);  // the template only on request
    EXPECT_EQ(page_rows()[0]["version"], 2);
}

TEST_F(PagesTest, IngestCopiesTheFileAndRecordsItUnderSlashes) {
    manager().init_global();
    const fs::path source = tc.root() / "in" / "Note One.md";
    write_file(source, "# Note\n\n[[x]]\n");
    // An old time on the source tells a copy that keeps it from one stamped with the moment of
    // ingestion.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(3);
    fs::last_write_time(source, old);

    // Without a destination the note lands in the vault's root under its own file name, spaces
    // included.
    Json named = manager().ingest_markdown_file(global(), source);
    EXPECT_EQ(named["rel"], "Note One.md");
    EXPECT_EQ(named["path"], path_text(global() / "Note One.md"));
    EXPECT_EQ(fs::last_write_time(global() / "Note One.md"), old);

    // A note already at the destination is overwritten. The row then takes its title from the file
    // name without extension, and its type from the concepts folder.
    write_file(global() / "wiki" / "concepts" / "n.md", "earlier");
    Json placed = manager().ingest_markdown_file(global(), source, "wiki/concepts/n.md");
    EXPECT_EQ(placed["status"], "ok");
    EXPECT_EQ(read_file(global() / "wiki/concepts/n.md"), "# Note\n\n[[x]]\n");
    Json row = rows("SELECT * FROM vault_pages WHERE rel_path = 'wiki/concepts/n.md'")[0];
    EXPECT_EQ(row["title"], "n");
    EXPECT_EQ(row["page_type"], "concept");
    EXPECT_EQ(row["content"], "# Note\n\n[[x]]\n");

    EXPECT_THROW(manager().ingest_markdown_file(global(), tc.root() / "in" / "missing.md"), Error);
}

// What is copied in keeps its bytes; only a Markdown name with UTF-8 bytes becomes a page, and a
// name near the file system's limit of 255 bytes still leaves room for the copy's temporary file.
TEST_F(PagesTest, IngestKeepsEveryByteAndPagesOnlyText) {
    manager().init_global();
    std::string image(333, '\0');
    // 37 is odd, so the first 256 steps go through every byte value, NUL and line ends included.
    // The first byte, 0x89, cannot start a UTF-8 character, so the content is not text.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 37 + 0x89);
    struct Case {
        std::string name;
        std::string bytes;
        const char* stored_as;
    };
    // Both long names are 240 bytes. A temporary name built around the whole of one, in the form
    // used by the last test here, would need 1 + 240 + 10 + 9 = 260 bytes even without the process
    // id. latin1.md has a Markdown name, but its lone 0xE9 is not UTF-8, so it is stored without a
    // page.
    const std::vector<Case> cases = {
        {std::string(237, 'n') + ".md", "# Long\n\nПривет [[x]]\n", "page"},
        {std::string(236, 'p') + ".png", image, "attachment"},
        {"paper.pdf", "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n", "attachment"},
        {"latin1.md", "caf\xe9\n", "attachment"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size() > 40 ? std::to_string(c.name.size()) + " bytes" : c.name);
        const fs::path source = tc.root() / "in" / c.name;
        write_file(source, c.bytes);
        const Json result = manager().ingest_markdown_file(global(), source, "inbox/" + c.name);
        EXPECT_EQ(result["stored_as"], c.stored_as);
        EXPECT_EQ(read_file(global() / "inbox" / c.name), c.bytes);
        const Json row = rows("SELECT content FROM vault_pages WHERE rel_path = ?", {"inbox/" + c.name});
        EXPECT_EQ(row.size(), std::string_view(c.stored_as) == "page" ? 1u : 0u);
    }
    EXPECT_EQ(rows("SELECT content FROM vault_pages WHERE rel_path LIKE 'inbox/%'")[0]["content"],
              "# Long\n\nПривет [[x]]\n");
    EXPECT_EQ(events("vault_page").size(), 1u);
    // A finished copy must leave no temporary file beside its result.
    for (const auto& entry : fs::directory_iterator(global() / "inbox")) {
        EXPECT_THAT(path_text(entry.path().filename()), ::testing::Not(HasSubstr("tovu-tmp")));
    }
}

TEST_F(PagesTest, PagePathsThatLeaveTheVaultAreRefused) {
    manager().init_global();
    write_file(tc.root() / "secret.txt", "private");
    // A link inside the vault that leads out of it: the path looks harmless as text, so the check
    // has to follow links.
    fs::create_directory_symlink(tc.root(), global() / "wiki" / "escape");
    const fs::path source = tc.root() / "in.md";
    write_file(source, "note");

    // secret.txt exists behind the link, so that refusal cannot be put down to a missing file.
    for (const std::string& rel : std::vector<std::string>{"../../../secret.txt", "/../../../secret.txt", "wiki/escape/secret.txt"}) {
        EXPECT_THROW(VaultManagerTestPeer::touch_page_record(manager(), global(), rel), FileError) << rel;
    }
    for (const std::string& rel : std::vector<std::string>{"../outside.md", "wiki/escape/outside.md", path_text(tc.root() / "abs.md")}) {
        EXPECT_THROW(manager().ingest_markdown_file(global(), source, rel), FileError) << rel;
    }
    // Throwing is not enough: no file, row or event may be left from a refused attempt.
    EXPECT_FALSE(fs::exists(global().parent_path() / "outside.md"));
    EXPECT_FALSE(fs::exists(tc.root() / "outside.md"));
    EXPECT_FALSE(fs::exists(tc.root() / "abs.md"));
    EXPECT_THAT(page_rows(), IsEmpty());
    EXPECT_THAT(events("vault_page"), IsEmpty());

    VaultManagerTestPeer::touch_page_record(manager(), global(), "/wiki/log.md");  // a leading "/" stays inside
    // The row keeps the path as it was passed, with its leading slash.
    EXPECT_EQ(page_rows()[0]["rel_path"], "/wiki/log.md");
}

// A destination that is, or passes through, a link that leads nowhere would create the link's
// target wherever it points: refused before anything is created. A link that stays inside the
// vault is written through, to the note it names.
TEST_F(PagesTest, IngestRefusesDanglingLinksBeforeCreatingAnything) {
    manager().init_global();
    const fs::path source = tc.root() / "in.md";
    write_file(source, "new text");
    const fs::path nowhere = tc.root() / "nowhere";  // a folder outside the vault, without the links' targets
    fs::create_directories(nowhere);
    fs::create_symlink(nowhere / "target.md", global() / "dangling.md");
    fs::create_symlink(nowhere / "folder", global() / "wiki" / "gone");
    // The second path also needs a new folder below the dangling link, so creating parent folders
    // before checking would already show up in nowhere.
    for (const char* rel : {"dangling.md", "wiki/gone/deeper/new.md"}) {
        EXPECT_THROW(manager().ingest_markdown_file(global(), source, rel), FileError) << rel;
    }
    EXPECT_TRUE(fs::is_empty(nowhere));
    EXPECT_THAT(page_rows(), IsEmpty());

    write_file(global() / "wiki" / "real.md", "old text");
    // A relative link target counts from the link's own folder, so this names wiki/real.md.
    fs::create_symlink("real.md", global() / "wiki" / "alias.md");
    manager().ingest_markdown_file(global(), source, "wiki/alias.md");
    EXPECT_EQ(read_file(global() / "wiki" / "real.md"), "new text");
    // Renaming a finished temporary file onto alias.md itself would have replaced the link and
    // left real.md with its old text.
    EXPECT_TRUE(fs::is_symlink(global() / "wiki" / "alias.md"));
}

// A write killed half-way leaves a hidden temporary file: the vault's own operations pass it
// over, and the next start removes it unless its writer is still at work.
TEST_F(PagesTest, TemporaryFilesOfKilledWritesAreSkippedAndRemovedAtTheNextStart) {
    manager().init_global();
    const fs::path wiki = global() / "wiki";
    // The child ends at once through _exit, which skips the exit handlers copied from the parent.
    // It must also be waited for, as an unreaped child still holds its process id.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);  // a process id that no longer runs
    const fs::path killed = wiki / (".hot.md.tovu-tmp-" + std::to_string(child) + "-0badf00d");
    // This name carries the test's own process id, which is running, so the file counts as a write
    // still in progress.
    const fs::path in_progress = wiki / (".hot.md.tovu-tmp-" + std::to_string(::getpid()) + "-0badf00d");
    write_file(killed, "[[half]]");
    write_file(in_progress, "[[half]]");
    // Either temporary file, if read as a note, would add the node "half".
    const Json nodes = manager().wiki_graph(global())["nodes"];
    EXPECT_EQ(std::count(nodes.begin(), nodes.end(), "half"), 0);
    for (const auto& entry : manager().timeline_events(global(), 100)) {
        EXPECT_THAT(entry["path"].get<std::string>(), ::testing::Not(HasSubstr("tovu-tmp")));
    }
    // A start that leaves the sweep for later keeps it; a cancelled sweep takes nothing; the sweep
    // itself takes the killed write's file alone.
    manager().init_global({.sweep_temps = false});
    EXPECT_TRUE(fs::exists(killed));
    // The handle is cancelled before the sweep starts, so the killed write's file has to survive
    // the call.
    auto cancelled = make_cancel_handle();
    cancelled->cancel();
    manager().sweep_abandoned_temps(global(), cancelled);
    EXPECT_TRUE(fs::exists(killed));
    manager().sweep_abandoned_temps(global());
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_TRUE(fs::exists(in_progress));
    // Put back so that the start below, with its default options, is seen to sweep by itself.
    write_file(killed, "[[half]]");
    manager().init_global();
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_TRUE(fs::exists(in_progress));
}

}  // namespace
}  // namespace tovu::test
