// The resolved link graph: which texts count as links, and which note each target names.
#include <gmock/gmock.h>

#include "tovu_client_sdk/vault/link_graph.hpp"
#include "tovu_client_sdk/vault/vault_fixture.hpp"

namespace tovu::test {
namespace {

// Each test writes a small vault, has the manager build the graph and compares the links as
// strings. Those comparisons are exact and ordered, so they check the order of the edges and the
// absence of links that must not count as well as the links that must.
class LinkGraphTest : public VaultTest {
protected:
    // The initializer may read `tc` because the base class is fully constructed before this
    // member.
    fs::path vault = tc.root() / "v";

    // The links as "from -> to", an unresolved target marked with "?".
    std::vector<std::string> links(const LinkGraph& graph) {
        // Each link is a pair of indexes into `graph.nodes()`. Only the target's kind is marked,
        // as in "a.md -> @pic.png" for an attachment or "b.md -> ?nowhere" for a name that matches
        // nothing; a resolved note gets no mark.
        std::vector<std::string> out;
        for (const auto& [from, to] : graph.links()) {
            const auto& target = graph.nodes()[to];
            out.push_back(graph.nodes()[from].name + " -> " + (target.kind == LinkGraph::Kind::Unresolved ? "?" : target.kind == LinkGraph::Kind::Attachment ? "@" : "") + target.name);
        }
        return out;
    }
};

TEST_F(LinkGraphTest, TargetsLoseLabelsHeadingsAndBlocksAndCodeHidesLinks) {
    // A target that is only a heading makes no edge, and neither do the web address or the
    // Markdown link to the absent image.png. The ``` line does not close the ~~~ fence, so
    // [[StillInTilde]] stays hidden. The escaped pipe in the table row still splits off the label.
    // [[Gamma]] goes to sub/Gamma.md, which has the same letter case, although other/gamma.md is
    // equally deep and sorts first.
    write_file(vault / "index.md",
               "# Index\n"
               "[[Alpha|the first]] and ![[alpha#Section]] and [[ Beta^block1 ]] and [[#only a heading]]\n"
               "Inline `[[Hidden]]` and ``a `[[Hidden2]]` b`` spans, but an unclosed ` leaves [[Beta.md]] a link\n"
               "```md\n[[InFence]]\n```\n"
               "~~~\n[[InTilde]]\n```\n[[StillInTilde]]\n~~~\n"
               "| col | [[Gamma\\|label]] |\r\n"
               "[md](other/gamma.md) [web](https://example.com/x.md) [up](../out.md) [pic](image.png)\n"
               "[[missing note]] [[Missing Note#h]]\n");
    write_file(vault / "Alpha.md", "[[index]] and [[sub/Gamma]]");
    write_file(vault / "Beta.md", "");
    // Markdown targets start from the note's own folder, so ../Alpha.md leads out of sub. The link
    // to itself is kept as an edge and counts as one of this note's three backlinks.
    write_file(vault / "sub" / "Gamma.md", "[back](../Alpha.md) and [two](<../Beta.md>) and [same](./Gamma.md)");
    write_file(vault / "other" / "gamma.md", "");
    // A text file is no source of links: its [[Alpha]] adds no edge, and Alpha.md stays at two
    // backlinks.
    write_file(vault / "notes.txt", "[[Alpha]]");

    const LinkGraph graph = manager().link_graph(vault);
    // Sources come in byte order of their paths, so "Alpha.md" precedes "index.md". Within a note,
    // targets come in order of first appearance and repeats collapse: index.md names Alpha twice
    // but has one edge to it, and [[Missing Note#h]] joins the node of [[missing note]].
    EXPECT_THAT(links(graph),
                ::testing::ElementsAre("Alpha.md -> index.md", "Alpha.md -> sub/Gamma.md", "index.md -> Alpha.md",
                                       "index.md -> Beta.md", "index.md -> sub/Gamma.md", "index.md -> other/gamma.md",
                                       "index.md -> ?../out", "index.md -> ?missing note", "sub/Gamma.md -> Alpha.md",
                                       "sub/Gamma.md -> Beta.md", "sub/Gamma.md -> sub/Gamma.md"));
    const Json expected_notes = Json::parse(R"([
        {"path": "Alpha.md", "backlinks": 2}, {"path": "Beta.md", "backlinks": 2},
        {"path": "index.md", "backlinks": 1}, {"path": "other/gamma.md", "backlinks": 1},
        {"path": "sub/Gamma.md", "backlinks": 3}])");
    const Json json = graph.to_json();
    EXPECT_EQ(json["notes"], expected_notes);
    EXPECT_EQ(json["unresolved"], Json::parse(R"([{"target": "../out", "backlinks": 1},
                                                  {"target": "missing note", "backlinks": 1}])"));
    EXPECT_EQ(json["links"][0], Json::parse(R"({"from": "Alpha.md", "to": "index.md", "resolved": true, "attachment": false})"));
    // Index 6 is the first unresolved edge: Alpha.md's two links take 0 and 1, and index.md's four
    // resolved ones take 2 to 5.
    EXPECT_EQ(json["links"][6], Json::parse(R"({"from": "index.md", "to": "../out", "resolved": false, "attachment": false})"));
}

TEST_F(LinkGraphTest, NamesMatchIgnoringCaseAndTheShortestPathWins) {
    // Seven links give six edges, because [[ER/DUP]] and [[deep/er/dup]] reach the same note. The
    // Cyrillic and Greek names differ from their files in case, so matching has to fold more than
    // ASCII letters.
    write_file(vault / "links.md", "[[dup]] [[ER/DUP]] [[Заметка]] [[ΣΟΦΙΑ]] [[deep/er/dup]] [[zz/dup]] [[r/dup]]");
    write_file(vault / "bb" / "dup.md", "");
    write_file(vault / "aa" / "dup.md", "");
    write_file(vault / "deep" / "er" / "dup.md", "");
    write_file(vault / "x" / "заметка.md", "");
    write_file(vault / "σοφια.md", "");
    const LinkGraph graph = manager().link_graph(vault);
    // A name found in two folders of equal depth goes to the first path in byte order; a target
    // with folders names the end of a path from a folder on, never from inside a folder's name.
    EXPECT_THAT(links(graph), ::testing::ElementsAre("links.md -> aa/dup.md", "links.md -> deep/er/dup.md",
                                                     "links.md -> x/заметка.md", "links.md -> σοφια.md",
                                                     "links.md -> ?zz/dup", "links.md -> ?r/dup"));
}

// Enough distinct unresolved targets to outgrow the first table, each written in two cases and
// twice per note: every target is one node, named as first written, with one link per note.
TEST_F(LinkGraphTest, ManyUnresolvedTargetsAreEachOneNodeLinkedOncePerNote) {
    constexpr int kTargets = 500;
    std::string text;
    for (int k = 0; k < kTargets; ++k) text += "[[Gone " + std::to_string(k) + "]] [[gone " + std::to_string(k) + "]] ";
    // The third spelling comes in reverse order, so a repeat is looked up long after its target
    // was first seen. The note holds 1500 links to 500 targets.
    for (int k = kTargets - 1; k >= 0; --k) text += "[[GONE " + std::to_string(k) + "]] ";
    write_file(vault / "a.md", text);
    write_file(vault / "b.md", "[[Gone 7]] [[gone 7]] [[a]] [[GONE 7]] [[A]]");
    const LinkGraph graph = manager().link_graph(vault);
    std::size_t unresolved = 0;
    for (const auto& node : graph.nodes()) {
        if (node.kind != LinkGraph::Kind::Unresolved) continue;
        ++unresolved;
        // Only the first spelling passes here; a node renamed by a later "gone" or "GONE" would
        // fail.
        EXPECT_TRUE(node.name.starts_with("Gone ")) << node.name;
        EXPECT_EQ(node.backlinks, node.name == "Gone 7" ? 2u : 1u) << node.name;
    }
    EXPECT_EQ(unresolved, static_cast<std::size_t>(kTargets));
    // a.md gives 500 edges and b.md two, its five links collapsing to "Gone 7" and a.md. The
    // assertion ends the test on a mismatch, so the step back of two from the end below stays
    // within the list.
    ASSERT_EQ(graph.links().size(), kTargets + 2u);
    const std::vector<std::string> all = links(graph);
    EXPECT_THAT(std::vector<std::string>(all.end() - 2, all.end()), ::testing::ElementsAre("b.md -> ?Gone 7", "b.md -> a.md"));
}

// Each case is a small vault that note apps read one way; "@" marks an attachment.
TEST_F(LinkGraphTest, LinksAreReadTheWayNoteAppsReadThem) {
    struct Case {
        const char* rule;
        std::vector<std::pair<std::string, std::string>> files;
        // The complete expected list in order, so a link that must be ignored is tested by being
        // left out.
        std::vector<std::string> links;
    };
    // In the first case, Compendium/none.md exists neither beside the note nor from the top, and
    // the unresolved node takes the path read from the note's folder:
    // Compendium/13A/Compendium/none. In the second, the wiki link to missing.png leaves an
    // unresolved node while the Markdown link to nothing.png leaves none. In the comment case, the
    // ``` inside %% opens no fence, and the %% inside a code span opens no comment.
    const std::vector<Case> cases = {
        {"a Markdown link that names no note from the note's folder is taken from the vault's top",
         {{"Compendium/13A/Overview.md",
           "[Abilities](Compendium/13A/Character-Rules/Abilities.md) [up](../13A/Local.md) [top](../../../Top.md) "
           "[gone](Compendium/none.md)"},
          {"Compendium/13A/Character-Rules/Abilities.md", ""},
          {"Compendium/13A/Local.md", ""},
          {"Compendium/13A/Compendium/13A/Local.md", ""},
          {"Top.md", "[back](/Compendium/13A/Overview.md) [same](./Compendium/13A/Local.md)"}},
         {"Compendium/13A/Overview.md -> Compendium/13A/Character-Rules/Abilities.md",
          "Compendium/13A/Overview.md -> Compendium/13A/Local.md", "Compendium/13A/Overview.md -> Top.md",
          "Compendium/13A/Overview.md -> ?Compendium/13A/Compendium/none",
          "Top.md -> Compendium/13A/Overview.md", "Top.md -> Compendium/13A/Local.md"}},
        {"a target that names another file is an attachment, by path, else by name anywhere",
         {{"notes/Idea.md",
           "![[Abstract State-20260621223417751.webp]] ![](img/photo.png) ![[Books.base#Table]] "
           "[[assets/deep/ABSTRACT STATE-20260621223417751.webp]] [[missing.png]] [pdf](../paper.pdf) "
           "[none](nothing.png) [[Idea]]"},
          {"notes/Abstract State-20260621223417751.webp", "\x89PNG"},
          {"assets/deep/Abstract State-20260621223417751.webp", "\x89PNG"},
          {"notes/img/photo.png", "\x89PNG"},
          {"Books.base", "views: []"},
          {"paper.pdf", "%PDF"},
          {"unlinked.png", ""}},
         {"notes/Idea.md -> @notes/Abstract State-20260621223417751.webp", "notes/Idea.md -> @notes/img/photo.png",
          "notes/Idea.md -> @Books.base", "notes/Idea.md -> @assets/deep/Abstract State-20260621223417751.webp",
          "notes/Idea.md -> ?missing.png", "notes/Idea.md -> @paper.pdf", "notes/Idea.md -> notes/Idea.md"}},
        {"a fence in a list item or block quote is told by its container's indentation",
         {{"code.md",
           "- Install:\n"
           "  - ```bash\n"
           "    echo [[InListFence]]\n"
           "    ```\n"
           "  - then [[AfterListFence]]\n"
           "1. ```python\n"
           "   movies[['Net Earnings']]\n"
           "   ```\n"
           "> ```\n"
           "> [[InQuoteFence]]\n"
           "> ```\n"
           "> [[InQuote]]\n"
           "- ```\n"
           "  [[InUnclosedItemFence]]\n"
           "[[AfterTheItemEnded]]\n"}},
         {"code.md -> ?AfterListFence", "code.md -> ?InQuote", "code.md -> ?AfterTheItemEnded"}},
        {"links inside comments are no links",
         {{"comments.md",
           "%%[[Hidden1]]%% [[Shown1]] <!-- [[Hidden2]] --> [[Shown2]]\n"
           "%%\n[[Hidden3]]\n```\n%%\n[[Shown3]]\n"
           "<!--\n[[Hidden4]]\n-->[[Shown4]] `%%` [[Shown5]]\n"}},
         {"comments.md -> ?Shown1", "comments.md -> ?Shown2", "comments.md -> ?Shown3", "comments.md -> ?Shown4",
          "comments.md -> ?Shown5"}},
        {"folders whose name begins with a dot hold no notes and no attachments",
         {{"Kept.md", "[[Deleted]] ![[.hidden/pic.png]]"},
          {".trash/Deleted.md", "[[Kept]]"},
          {".obsidian/templates/T.md", "[[Kept]]"},
          {".hidden/pic.png", ""},
          {"sub/.git/x.md", "[[Kept]]"}},
         {"Kept.md -> ?Deleted", "Kept.md -> ?.hidden/pic.png"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        // Files left from the case before could resolve this one's targets or add edges. On the
        // first pass the folder may not exist yet, which `remove_all` accepts.
        fs::remove_all(vault);
        for (const auto& [path, text] : c.files) write_file(vault / path, text);
        EXPECT_THAT(links(manager().link_graph(vault)), ::testing::ElementsAreArray(c.links));
    }
}

TEST_F(LinkGraphTest, AttachmentsAreListedApartWithTheirBacklinksAndFlaggedEdges) {
    write_file(vault / "a.md", "![[pic.png]] [[b]]");
    write_file(vault / "b.md", "![](pic.png) [[nowhere]]");
    write_file(vault / "pic.png", "\x89PNG");
    write_file(vault / "other.png", "\x89PNG");
    const LinkGraph graph = manager().link_graph(vault);
    // A link followed from a note lands where the graph's edge goes.
    using detail::LinkKind;
    // Turns a missing result into "-", so found and not found compare as plain strings.
    const auto name_of = [&](std::optional<std::uint32_t> n) { return n ? graph.nodes()[*n].name : "-"; };
    // The first argument is the node index of the note holding the link: 0 is a.md and 1 is b.md.
    // A leading slash starts at the vault's top, and the .md may be left off. "nowhere" has a node
    // in the graph, yet following it finds no target.
    EXPECT_EQ(name_of(graph.find_target(0, LinkKind::Wiki, "PIC.png")), "pic.png");
    EXPECT_EQ(name_of(graph.find_target(1, LinkKind::Markdown, "/a")), "a.md");
    EXPECT_EQ(name_of(graph.find_target(1, LinkKind::Wiki, "nowhere")), "-");
    const Json json = graph.to_json();
    // other.png is missing from the attachments because no note links to it, whereas a.md is
    // listed among the notes even with no backlinks.
    EXPECT_EQ(json, Json::parse(R"({
        "notes": [{"path": "a.md", "backlinks": 0}, {"path": "b.md", "backlinks": 1}],
        "unresolved": [{"target": "nowhere", "backlinks": 1}],
        "links": [{"from": "a.md", "to": "pic.png", "resolved": true, "attachment": true},
                  {"from": "a.md", "to": "b.md", "resolved": true, "attachment": false},
                  {"from": "b.md", "to": "pic.png", "resolved": true, "attachment": true},
                  {"from": "b.md", "to": "nowhere", "resolved": false, "attachment": false}],
        "attachments": [{"path": "pic.png", "backlinks": 2}]})"));
}

// The timeline leaves the dot-folders out as the links do; the wiki-link graph still lists every
// Markdown file with its targets as written.
TEST_F(LinkGraphTest, TheTimelineSkipsDotFoldersAndTheWikiGraphKeepsThem) {
    write_file(vault / "Kept.md", "[[Deleted]]");
    write_file(vault / ".trash" / "Deleted.md", "[[Kept]]");
    const Json timeline = manager().timeline_events(vault);
    // Stops the test on a wrong count, so the first element is not read from an empty list.
    ASSERT_EQ(timeline.size(), 1u);
    EXPECT_EQ(timeline[0]["path"], "Kept.md");
    // (Edges come in the order of the folder walk.)
    const Json graph = manager().wiki_graph(vault);
    // Targets are not matched to files here: "Kept" and "Kept.md" are separate nodes, as are
    // "Deleted" and ".trash/Deleted.md".
    EXPECT_EQ(graph["nodes"], Json::parse(R"([".trash/Deleted.md", "Deleted", "Kept", "Kept.md"])"));
    EXPECT_EQ(graph["edges"].size(), 2u);
}

TEST_F(LinkGraphTest, AnEmptyOrMissingVaultHasNoNodes) {
    // No file is written first. All four lists must still appear, empty and in this key order,
    // since the dumped text is compared.
    EXPECT_EQ(manager().link_graph(vault).to_json().dump(), R"({"notes":[],"unresolved":[],"links":[],"attachments":[]})");
}

}  // namespace
}  // namespace tovu::test
