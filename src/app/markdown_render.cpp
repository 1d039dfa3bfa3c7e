/*
 * Renders Markdown into a QTextDocument by handling prose and fenced code separately. The source
 * is first cut into an ordered list of parts; prose goes through Qt's own Markdown import and is
 * recoloured afterwards, while code is built by hand as a bordered frame with an optional Copy
 * link. One cursor runs through the whole sequence: each insert step must leave it where the next
 * part starts, and the format of the block it stands in carries over from one step to the next.
 */
#include "app/markdown_render.hpp"

#include <QColor>
#include <QFontDatabase>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>

#include <algorithm>
#include <functional>
#include <optional>

#include "app/style.hpp"
#include "tovu_client_sdk/vault/markdown_text.hpp"

namespace tovu::app {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

constexpr const char* kInlineCodeBackground = "#262c33";
constexpr const char* kQuoteBackground = "#161b22";
constexpr const char* kQuoteText = "#cbd5e1";
constexpr const char* kTableHeader = "#1f2630";
constexpr const char* kCodeText = "#e6f1ff";

QTextCharFormat coloured(const char* colour) {
    QTextCharFormat format;
    format.setForeground(QColor(colour));
    return format;
}

QTextCharFormat code_format() {
    QTextCharFormat format = coloured(kCodeText);
    format.setFontFamilies({QFontDatabase::systemFont(QFontDatabase::FixedFont).family()});
    format.setFontFixedPitch(true);
    return format;
}

// Visits whole blocks, from the one that holds start to the last one beginning at or before end,
// so a fragment is never clipped to the range. The cursor passed to visit already selects the
// fragment.
void for_each_fragment(QTextDocument* document, int start, int end,
                       const std::function<void(const QTextFragment&, QTextCursor&)>& visit) {
    for (QTextBlock block = document->findBlock(start); block.isValid() && block.position() <= end;
         block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            QTextCursor range(document);
            range.setPosition(fragment.position());
            range.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
            visit(fragment, range);
        }
    }
}

// Works on a copy of each format and writes it back, so properties not named here survive. Row 0
// is taken as the header.
void style_table(QTextTable* table) {
    QTextTableFormat format = table->format();
    format.setBorder(1);
    format.setBorderBrush(QColor(kCodeBorder));
    format.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
    format.setBorderCollapse(true);
    format.setCellSpacing(0);
    format.setCellPadding(5);
    format.setTopMargin(4);
    format.setBottomMargin(4);
    table->setFormat(format);
    for (int column = 0; column < table->columns(); ++column) {
        QTextTableCell cell = table->cellAt(0, column);
        QTextCharFormat header = cell.format();
        header.setBackground(QColor(kTableHeader));
        cell.setFormat(header);
    }
}

// Walks the entire frame tree, since a table can sit inside another frame, but styles only tables
// lying wholly between start and end. Tables already in the document are left as they are.
void style_tables(QTextFrame* frame, int start, int end) {
    for (QTextFrame* child : frame->childFrames()) {
        if (auto* table = qobject_cast<QTextTable*>(child);
            table && table->firstPosition() >= start && table->lastPosition() <= end) {
            style_table(table);
        }
        style_tables(child, start, end);
    }
}

// The toolkit's own rendering of the text between fences, restyled for the dark background.
void insert_text(QTextCursor& cursor, const std::string& text) {
    QTextDocument* document = cursor.document();
    // An empty block has length 1, its separator. Resetting its format drops the 2-pixel line
    // height that insert_code leaves on the block after its frame, which would otherwise squash
    // the first line of text.
    if (cursor.block().length() <= 1) cursor.setBlockFormat(QTextBlockFormat());
    const int start = cursor.position();
    cursor.insertMarkdown(q(text), QTextDocument::MarkdownDialectGitHub);
    // Everything after this changes formats only, never characters, so start and end stay valid
    // through all the passes below.
    const int end = cursor.position();

    QTextCharFormat link = coloured(kLinkColour);
    QTextCharFormat inline_code;
    inline_code.setBackground(QColor(kInlineCodeBackground));
    for_each_fragment(document, start, end, [&](const QTextFragment& fragment, QTextCursor& range) {
        // Links are tested first: code inside a link gets the link colour and no code background.
        if (fragment.charFormat().isAnchor()) range.mergeCharFormat(link);
        else if (fragment.charFormat().fontFixedPitch()) range.mergeCharFormat(inline_code);
    });
    for (QTextBlock block = document->findBlock(start); block.isValid() && block.position() <= end;
         block = block.next()) {
        QTextBlockFormat format = block.blockFormat();
        // A block outside any quote lacks this property and reads as 0. Nesting sets the indent:
        // level 1 gives a margin of 14, level 2 gives 28.
        const int level = format.property(QTextFormat::BlockQuoteLevel).toInt();
        if (level <= 0) continue;
        format.setBackground(QColor(kQuoteBackground));
        format.setLeftMargin(14.0 * level);
        format.setTopMargin(2);
        format.setBottomMargin(2);
        QTextCursor quote(block);
        quote.setBlockFormat(format);
        quote.select(QTextCursor::BlockUnderCursor);
        QTextCharFormat colour = coloured(kQuoteText);
        colour.setFontItalic(true);
        // Merged rather than set, so inline code inside a quote keeps the background given to it
        // above.
        quote.mergeCharFormat(colour);
    }
    style_tables(document->rootFrame(), start, end);
    cursor.setPosition(end);
}

// Leaves the cursor in the block after the frame, ready for the next part.
void insert_code(QTextCursor& cursor, const MarkdownPart& part, const MarkdownOptions& options) {
    QTextFrameFormat frame;
    frame.setBorder(1);
    frame.setBorderBrush(QColor(kCodeBorder));
    frame.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
    frame.setBackground(QColor(kCodeBackground));
    frame.setPadding(8);
    frame.setTopMargin(6);
    frame.setBottomMargin(6);
    QTextFrame* block = cursor.insertFrame(frame);

    // The head line: the language, then Copy.
    QTextBlockFormat head;
    head.setBottomMargin(4);
    cursor.setBlockFormat(head);
    QTextCharFormat label = coloured(style::kSecondary);
    cursor.insertText(part.language.empty() ? QString("code") : q(part.language), label);
    // The link is optional twice over: without a copy_link callback, or when it returns an empty
    // string, the head line shows the language alone.
    const QString href = options.copy_link ? options.copy_link(part.text) : QString();
    if (!href.isEmpty()) {
        cursor.insertText("    ", label);
        QTextCharFormat copy = coloured(kLinkColour);
        copy.setAnchor(true);
        copy.setAnchorHref(href);
        copy.setToolTip("Copy this code");
        cursor.insertText("Copy", copy);
    }
    // Long lines wrap inside the block instead of widening the whole view.
    QTextBlockFormat line;
    line.setNonBreakableLines(false);
    const QTextCharFormat code = code_format();
    const QString text = q(part.text);
    // Each line becomes its own block under the head line. Empty lines are kept, and empty code
    // still yields one blank row.
    for (const QString& row : text.split('\n')) {
        cursor.insertBlock(line, code);
        cursor.insertText(row, code);
    }
    // lastPosition is still inside the frame; one further is the block behind it.
    cursor.setPosition(block->lastPosition() + 1);
    // The block the frame leaves behind it only separates; as a whole empty line it would push
    // consecutive code blocks apart.
    QTextBlockFormat spacer;
    spacer.setLineHeight(2, QTextBlockFormat::FixedHeight);
    cursor.setBlockFormat(spacer);
}

}  // namespace

// Cuts the source into text and code parts in their order. For the lines "a", a fence marked py,
// "x", the closing fence and "b", the result is text "a\n", code "x" with language "py", and text
// "b".
std::vector<MarkdownPart> split_fences(const std::string& markdown) {
    using Kind = detail::FenceLine::Kind;
    std::vector<MarkdownPart> parts;
    MarkdownPart current;
    bool first_code_line = true;
    auto flush = [&] {
        // Empty text is dropped, but an empty fence still counts as a part. The reset matters
        // because a moved-from part has no dependable content.
        if (current.code || !current.text.empty()) parts.push_back(std::move(current));
        current = MarkdownPart{};
    };
    // Fences are found by the same rule as the vault's links, so a fence in a list item or a
    // quote closes where the link reader sees it close.
    detail::for_each_fence_line(markdown, [&](const detail::FenceLine& piece) {
        std::string_view line = piece.line;
        // Measured before the carriage return is cut off, as offsets refer to the untouched
        // source. It keeps a newline from being added that the source does not end with.
        const bool last = piece.offset + line.size() >= markdown.size();
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        switch (piece.kind) {
        case Kind::Text:
            if (current.code) flush();  // the fence ended with its list item or quote
            current.text += line;
            if (!last) current.text += '\n';
            break;
        case Kind::Opening: {
            // The marker of the list item or quote the fence opens in stays with the text, so
            // the block is seen to belong to it.
            const std::string_view head = line.substr(0, std::min(piece.content, line.size()));
            if (!detail::trim_blanks(head).empty()) {
                current.text += head;
                current.text += '\n';
            }
            flush();
            current.code = true;
            const std::string_view info = piece.info;
            const std::size_t first = info.find_first_not_of(" \t\r");
            if (first != std::string_view::npos) {
                // Keeps only the first word: " py title" gives "py". If no blank follows, the
                // count is huge and substr stops at the end. The carriage return counts as a blank
                // because info is a separate view that was not shortened above.
                current.language = std::string(info.substr(first, info.find_first_of(" \t\r", first) - first));
            }
            first_code_line = true;
            break;
        }
        case Kind::Closing:
            flush();
            break;
        case Kind::Code: {
            // A code line loses its containers' markers and as many leading blanks as the fence had.
            line.remove_prefix(std::min(piece.content, line.size()));
            std::size_t blanks = 0;
            while (blanks < line.size() && blanks < piece.indent && line[blanks] == ' ') ++blanks;
            // The newline goes before each line but the first, so code never gains a trailing one.
            // The flag is needed because empty text cannot tell "no line yet" from an empty first
            // line.
            if (!first_code_line) current.text += '\n';
            current.text += line.substr(blanks);
            first_code_line = false;
            break;
        }
        }
        return false;
    });
    // Emits the text after the last fence, or a fence that is still open where the source ends.
    flush();
    return parts;
}

void insert_markdown(QTextCursor& cursor, const std::string& markdown, const MarkdownOptions& options) {
    bool first = true;
    for (const MarkdownPart& part : split_fences(markdown)) {
        if (part.code) {
            insert_code(cursor, part, options);
        } else {
            // Blank text between two fences is skipped, so it adds no empty paragraph, and it
            // leaves first unchanged.
            if (part.text.find_first_not_of(" \t\r\n") == std::string::npos) continue;
            // Text after a code block starts in the block the frame left behind it.
            if (!first && cursor.block().length() > 1) cursor.insertBlock();
            insert_text(cursor, part.text);
        }
        first = false;
    }
}

}  // namespace tovu::app
