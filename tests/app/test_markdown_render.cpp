// The window's Markdown renderer: fences found as note apps find them, code in framed blocks
// whose Copy takes exactly their text, long lines wrapped inside, tables with one border.
#include <QClipboard>
#include <QGuiApplication>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextFrame>
#include <QTextTable>

#include "app/chat_page.hpp"
#include "app/markdown_render.hpp"
#include "app_fixture.hpp"

namespace tovu::test {
namespace {

using app::MarkdownPart;

// One row of the table below. A part is written as {is code, language, text}, and name is printed
// when the row fails.
struct FenceCase {
    const char* name;
    std::string markdown;
    std::vector<MarkdownPart> parts;
};

TEST(MarkdownFences, SplitsAtFencedCode) {
    // The whole list of parts is compared, so a stray empty part between two adjacent blocks fails
    // too. Text parts keep their line ends, while code drops the one before its closer. Code also
    // loses the indent of its fence: with an opener two blanks in, "    deeper" becomes "  deeper"
    // and "  x" becomes "x". In a list item the marker stays behind as text ("- \n") and the
    // item's content column counts as the indent. A line back at column 0, such as "out", ends
    // both the item and its unclosed block.
    const FenceCase cases[] = {
        {"text only", "just *text*\n", {{false, "", "just *text*\n"}}},
        {"language and text around", "before\n```python\nprint(1)\n\nx = 2\n```\nafter",
         {{false, "", "before\n"}, {true, "python", "print(1)\n\nx = 2"}, {false, "", "after"}}},
        {"two blocks in a row stay two", "```\na\n```\n```sh\nb\n```\n",
         {{true, "", "a"}, {true, "sh", "b"}}},
        {"tildes, info after the language", "~~~js title=x\nlet a;\n~~~", {{true, "js", "let a;"}}},
        {"a shorter fence does not close", "````\n```\nstill code\n````", {{true, "", "```\nstill code"}}},
        {"unclosed runs to the end", "```\nopen\nend", {{true, "", "open\nend"}}},
        {"indented fence loses its indent in the code", "  ```\n    deeper\n  x\n  ```", {{true, "", "  deeper\nx"}}},
        {"four blanks is no fence", "    ```\n", {{false, "", "    ```\n"}}},
        {"inline backticks are no fence", "use ``` in text ```x`", {{false, "", "use ``` in text ```x`"}}},
        {"empty block", "```\n```", {{true, "", ""}}},
        {"a fence in a list item closes at its indented closer", "- ```bash\n  make\n    deeper\n  ```\nmore [x](b.md)\n",
         {{false, "", "- \n"}, {true, "bash", "make\n  deeper"}, {false, "", "more [x](b.md)\n"}}},
        {"a fence in a quote", "> ~~~\n> a\n> ~~~\nafter", {{false, "", "> \n"}, {true, "", "a"}, {false, "", "after"}}},
        {"a fence ends with its list item", "1. ```\n   a\nout\n", {{false, "", "1. \n"}, {true, "", "a"}, {false, "", "out\n"}}},
        {"CR LF lines", "```c\r\nint a;\r\n```\r\ntext\r\n", {{true, "c", "int a;"}, {false, "", "text\n"}}},
    };
    // EXPECT rather than ASSERT, so one failing row does not hide those after it.
    for (const auto& c : cases) EXPECT_EQ(app::split_fences(c.markdown), c.parts) << c.name;
}

TEST(MarkdownFences, TextAfterAListItemFenceRendersAsText) {
    QTextDocument document;
    QTextCursor cursor(&document);
    app::insert_markdown(cursor, "Steps:\n\n- ```bash\n  make\n  ```\n\nThen read [the notes](notes.md).\n");
    int code_frames = 0;
    // A frame with a border counts as a code block here. That holds because this Markdown has no
    // table, which would be a child frame as well.
    for (QTextFrame* frame : document.rootFrame()->childFrames()) code_frames += frame->frameFormat().border() > 0;
    EXPECT_EQ(code_frames, 1);
    // Without this flag the test would pass if no block began with "Then read", since the checks
    // in the loop would not run.
    bool found = false;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        if (!block.text().startsWith("Then read")) continue;
        found = true;
        // Outside any code block, in the text's own font, and its link is a link.
        EXPECT_EQ(document.frameAt(block.position()), document.rootFrame());
        bool link = false;
        // A fragment is a run of characters in one format, so the link is a fragment apart from
        // the words before it.
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            EXPECT_FALSE(it.fragment().charFormat().fontFixedPitch()) << it.fragment().text().toStdString();
            link = link || it.fragment().charFormat().anchorHref() == "notes.md";
        }
        EXPECT_TRUE(link);
    }
    EXPECT_TRUE(found);
}

// Every anchor of the chat whose link starts with `scheme`, in document order.
std::vector<QString> links(QTextDocument* document, const QString& scheme) {
    std::vector<QString> found;
    // Walking by block also enters frames and table cells, so links placed inside a code block's
    // frame are found.
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            QString href = it.fragment().charFormat().anchorHref();
            // One anchor can span several fragments when its format changes midway, so a repeat of
            // the link just added is skipped.
            if (href.startsWith(scheme) && (found.empty() || found.back() != href)) found.push_back(href);
        }
    }
    return found;
}

TEST_F(WorkspaceAppTest, AnswerWithCodeTablesAndQuotesIsReadableAndCopyable) {
    // The 200 x's hold no blank, so wrapping at word boundaries alone could not fit them into a
    // narrow block.
    const std::string long_line = "echo " + std::string(200, 'x');
    const std::string answer = "Two steps:\n\n```bash\nmake\n" + long_line +
                               "\n```\n```python\nprint('done')\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n> quoted\n";
    env.orvix.enqueue("/api/orvix/ask", WorkspaceEnvironment::json_reply({{"final_answer", answer}}));
    app->resize(1100, 700);
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    send("show me");
    auto* chat = widget<QTextBrowser>("chat");
    QTextDocument* document = chat->document();
    // The model keeps the Markdown as it came.
    EXPECT_EQ(text_of("chat"), "You: show me\nTOVU: " + answer + "\n\n");

    // Two framed blocks (consecutive fences do not run together) and one table with a single border.
    int code_frames = 0;
    QTextTable* table = nullptr;
    for (QTextFrame* frame : document->rootFrame()->childFrames()) {
        // QTextTable is itself a QTextFrame, so it is tested for first. Otherwise a bordered table
        // would be counted as code.
        if (auto* found = qobject_cast<QTextTable*>(frame)) {
            table = found;
        } else if (frame->frameFormat().border() > 0) {
            ++code_frames;
        }
    }
    EXPECT_EQ(code_frames, 2);
    ASSERT_NE(table, nullptr);
    // Collapsed borders and zero spacing go together: neighbouring cells then share one line
    // instead of drawing two.
    EXPECT_TRUE(table->format().borderCollapse());
    EXPECT_EQ(table->format().cellSpacing(), 0);
    // The word "bash" occurs in the answer just on the fence line, so finding it means the block
    // shows its language.
    EXPECT_TRUE(document->toPlainText().contains("bash"));

    // The long line wraps inside its block: nothing scrolls sideways.
    QCoreApplication::processEvents();
    // The document's width is fractional and the viewport's a whole number, hence the one pixel of
    // slack.
    EXPECT_LE(document->size().width(), chat->viewport()->width() + 1);
    EXPECT_FALSE(chat->horizontalScrollBar()->isVisible());

    // Each block's Copy takes exactly its text; the answer's Copy takes the whole Markdown.
    auto copies = links(document, "tovu-copy-code:");
    ASSERT_EQ(copies.size(), 2u);
    // Emitting the signal stands in for a click, with no need to find where the link is drawn.
    emit chat->anchorClicked(QUrl(copies[0]));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "make\n" + long_line);
    emit chat->anchorClicked(QUrl(copies[1]));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "print('done')");
    auto answers = links(document, "tovu-copy-answer:");
    ASSERT_EQ(answers.size(), 1u);
    emit chat->anchorClicked(QUrl(answers[0]));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), answer);

    // A quote is set apart.
    bool quote_styled = false;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        // The block's text has lost its "> " marker. If no such block exists, the flag stays false
        // and the test fails.
        if (block.text() == "quoted") quote_styled = block.blockFormat().hasProperty(QTextFormat::BackgroundBrush);
    }
    EXPECT_TRUE(quote_styled);
}

}  // namespace
}  // namespace tovu::test
