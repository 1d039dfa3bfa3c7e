// The resolved link graph: which texts count as links, and which note each target names.
#include <gmock/gmock.h>

#include "tovu_client_sdk/vault/link_graph.hpp"
#include "tovu_client_sdk/vault/vault_fixture.hpp"

namespace tovu::test {
namespace {

// Writes small vaults of Markdown files, lets the manager build the link graph and compares it as
// text and as JSON. Source notes come in byte order of their paths and their links in order of
// first appearance, so the expectations can list exact sequences. Repeated links from one note to
// the same target collapse into one edge.
class LinkGraphTest : public VaultTest {
protected:
    fs::path vault = tc.root() / "v";

    // The links as "from -> to", an unresolved target marked with "?".
    std::vector<std::string> links(const LinkGraph& graph) {
        std::vector<std::string> out;
        // Both ends of a link are indexes into nodes(). A node without a note stands for an
        // unresolved target and carries the target's text as its name.
        for (const auto& [from, to] : graph.links()) {
            const auto& target = graph.nodes()[to];
            out.push_back(graph.nodes()[from].name + " -> " + (target.note ? "" : "?") + target.name);
        }
        return out;
    }
};

TEST_F(LinkGraphTest, TargetsLoseLabelsHeadingsAndBlocksAndCodeHidesLinks) {
    // Several lines aim at one result: [[Alpha]] and ![[alpha#Section]] give one edge, as do
    // [[missing note]] and [[Missing Note#h]], where the first spelling stays. A heading alone, a
    // web address and a picture give none. The backticks inside the ~~~ fence don't close it, and
    // \| in a table still separates the label.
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
    write_file(vault / "sub" / "Gamma.md", "[back](../Alpha.md) and [two](<../Beta.md>) and [same](./Gamma.md)");
    write_file(vault / "other" / "gamma.md", "");
    // Not a Markdown file, so its link must not appear among the edges nor raise Alpha's backlinks
    // above 2.
    write_file(vault / "notes.txt", "[[Alpha]]");

    const LinkGraph graph = manager().link_graph(vault);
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
    EXPECT_EQ(json["links"][0], Json::parse(R"({"from": "Alpha.md", "to": "index.md", "resolved": true})"));
    EXPECT_EQ(json["links"][6], Json::parse(R"({"from": "index.md", "to": "../out", "resolved": false})"));
}

TEST_F(LinkGraphTest, NamesMatchIgnoringCaseAndTheShortestPathWins) {
    // Seven targets give six edges, because [[ER/DUP]] and [[deep/er/dup]] name the same note.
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

TEST_F(LinkGraphTest, AnEmptyOrMissingVaultHasNoNodes) {
    // Comparing the whole dump requires all three lists to be present as empty arrays, in this
    // order.
    EXPECT_EQ(manager().link_graph(vault).to_json().dump(), R"({"notes":[],"unresolved":[],"links":[]})");
}

}  // namespace
}  // namespace tovu::test
