/*
 * Reads a vault's link graph on a worker, then lists its notes, renders one with its links and
 * shows which notes link to it. A read fills a fresh data object that replaces the shown one only
 * when it has succeeded, so the window keeps a whole graph to work with meanwhile. Notes are
 * addressed by their node number within that graph; across reads only the open note's path is kept
 * and looked up again. A request for a note in another vault is held as pending until that vault
 * is the one read. Saving writes the note, shows it again and starts a new read.
 */
#include "app/note_browser.hpp"

#include <QAbstractItemView>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <map>

#include "app/markdown_render.hpp"
#include "app/page_context.hpp"
#include "app/style.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/files.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/sdk.hpp"
#include "tovu_client_sdk/vault/markdown_text.hpp"
#include "tovu_client_sdk/vault/note_links.hpp"

namespace tovu::app {
namespace {

using detail::LinkKind;

// The item data that holds a note's node number, an index into the nodes of the graph in data_; a
// number means nothing in the graph of another read.
constexpr int kNodeRole = Qt::UserRole + 1;
// Marks the links made from wiki links. show_note and follow cut it off with mid(5), its length,
// so a change here must change both.
constexpr const char* kNoteScheme = "note:";
constexpr const char* kMissingColour = "#f87171";

QString q(const std::string& text) { return QString::fromStdString(text); }

// The last part of the path without its ".md": "plans/Garden.md" gives "Garden". A file called
// just ".md" keeps its name, as the size check prevents an empty one.
std::string name_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.size() > 3 && name.ends_with(".md")) name.resize(name.size() - 3);
    return name;
}

// The note's text as valid UTF-8, so that a stray byte shows as one replaced character.
std::string note_text(const fs::path& file) {
    std::string bytes = read_file_bytes(file);
    return is_valid_utf8(bytes) ? bytes : replace_invalid_utf8(bytes);
}

}  // namespace

// Builds the widgets and their connections but reads no vault: data_ starts as an empty graph, so
// graph() and vault_root() can be called at once. The first reload or open_note fills the vault
// choice and starts the read.
NoteBrowser::NoteBrowser(PageContext& context, Vaults vaults, QWidget* parent)
    : QWidget(parent), context_(context), vaults_(std::move(vaults)), data_(std::make_shared<Data>()) {
    setObjectName("note_browser");
    // Widgets made below without a parent get one when their layout, stack or splitter takes them
    // in, which is also what deletes them.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    auto* bar = new QHBoxLayout;
    vault_choice_ = new QComboBox;
    vault_choice_->setObjectName("note_vault_choice");
    vault_choice_->setAccessibleName("Vault to browse");
    order_ = new QComboBox;
    order_->setObjectName("note_order");
    order_->setAccessibleName("Order of the notes");
    // fill_list goes by these positions: 0 is the tree, 1 sorts by name, 2 by time. A new order
    // inserted between them shifts its cases.
    order_->addItems({"Tree by folder", "By name", "By last change"});
    vault_choice_->view()->setAccessibleName("Vaults");
    order_->view()->setAccessibleName("Orders");
    status_ = new QLabel;
    status_->setObjectName("note_status");
    style::set_secondary(status_);
    bar->addWidget(vault_choice_);
    bar->addWidget(order_);
    bar->addWidget(status_, 1);
    layout->addLayout(bar);

    auto* split = new QSplitter(Qt::Horizontal);
    split->setObjectName("note_split");
    list_ = new QTreeWidget;
    list_->setObjectName("note_list");
    list_->setAccessibleName("Notes");
    list_->setHeaderHidden(true);
    list_->header()->setAccessibleName("Notes header");
    list_->setUniformRowHeights(true);
    split->addWidget(list_);

    auto* reader = new QWidget;
    auto* reader_layout = new QVBoxLayout(reader);
    reader_layout->setContentsMargins(6, 0, 0, 0);
    auto* title_row = new QHBoxLayout;
    title_ = new QLabel("Choose a note on the left.");
    title_->setObjectName("note_title");
    title_->setAccessibleName("Open note");
    title_row->addWidget(title_, 1);
    edit_button_ = guarded_button(context_.prompts, this, "note_edit_button", "Edit", ButtonTone::Accent, [this] { edit(); });
    save_button_ = guarded_button(context_.prompts, this, "note_save_button", "Save", ButtonTone::Accent, [this] { save(); });
    edit_button_->setAccessibleName("Edit the note");
    save_button_->setAccessibleName("Save the note");
    // Nothing is open yet, so there is nothing to edit; show_note enables the button. From then on
    // Edit and Save take turns being visible.
    edit_button_->setEnabled(false);
    save_button_->hide();
    title_row->addWidget(edit_button_);
    title_row->addWidget(save_button_);
    reader_layout->addLayout(title_row);
    pages_ = new QStackedWidget;
    view_ = new QTextBrowser;
    view_->setObjectName("note_view");
    view_->setAccessibleName("Note, read-only");
    // Keeps the view from loading a clicked address itself, which would replace the rendered note;
    // the click arrives as anchorClicked and follow decides.
    view_->setOpenLinks(false);
    editor_ = new QPlainTextEdit;
    editor_->setObjectName("note_editor");
    editor_->setAccessibleName("Note text");
    pages_->addWidget(view_);
    pages_->addWidget(editor_);
    reader_layout->addWidget(pages_, 3);
    auto* linked_label = new QLabel("Linked from");
    style::set_secondary(linked_label);
    reader_layout->addWidget(linked_label);
    linked_from_ = new QListWidget;
    linked_from_->setObjectName("note_linked_from");
    linked_from_->setAccessibleName("Linked from");
    linked_from_->setWordWrap(true);
    reader_layout->addWidget(linked_from_, 1);
    split->addWidget(reader);
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 2);
    // The sizes give the first division, one third to two thirds; the stretch factors keep about
    // that ratio when the window is resized.
    split->setSizes({320, 640});
    layout->addWidget(split, 1);

    connect(view_, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
        run_guarded(context_.prompts, window(), [&] { follow(url.toString(QUrl::FullyEncoded)); });
    });
    connect(list_, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* item) {
        // Folder rows carry no node number, so their data is invalid and activating them opens
        // nothing. Without this check toUInt would give 0, which is the first note.
        const QVariant node = item->data(0, kNodeRole);
        if (node.isValid()) run_guarded(context_.prompts, window(), [&] { show_note(node.toUInt()); });
    });
    // Hands a click on as an activation, so one handler serves both the mouse and the keyboard.
    connect(list_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) { emit list_->itemActivated(item, 0); });
    connect(linked_from_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
        run_guarded(context_.prompts, window(), [&] { show_note(item->data(kNodeRole).toUInt()); });
    });
    connect(linked_from_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { emit linked_from_->itemActivated(item); });
    // Connected after the orders were added, since adding the first entry changes the index and
    // would run fill_list during construction.
    connect(order_, &QComboBox::currentIndexChanged, this, [this] { fill_list(); });
    // activated comes only from the user's choice, unlike currentIndexChanged. So fill_choices and
    // open_note can set the index without starting a read.
    connect(vault_choice_, &QComboBox::activated, this, [this] { reload(); });
    // The browser may be made after the window has set up its own boxes.
    style::pass_tab_on(this);
}

// Each entry's data is the vault's canonical path as text, the same form open_note searches for,
// so two spellings of one folder match.
void NoteBrowser::fill_choices() {
    const QString chosen = vault_choice_->currentData().toString();
    vault_choice_->clear();
    for (const auto& [label, root] : vaults_()) vault_choice_->addItem(q(label), q(path_text(canonical_or_absolute(root))));
    // findData gives -1 when the former choice is gone or there was none; max turns that into 0,
    // the first vault.
    vault_choice_->setCurrentIndex(std::max(0, vault_choice_->findData(chosen)));
}

// Starts a read of the chosen vault unless one is running or no vault is offered. `then` runs only
// after a read that succeeded, not after a stopped or failed one.
void NoteBrowser::reload(std::function<void()> then) {
    if (job_.running()) return;
    fill_choices();
    if (vault_choice_->count() == 0) return;
    const fs::path root = path_from_text(vault_choice_->currentData().toString().toStdString());
    // Shared by the work function and the finish handler below. The worker fills this object and
    // touches neither data_ nor a widget, so the window can go on using the old graph.
    auto read = std::make_shared<Data>();
    read->root = root;
    job_.start(
        this,
        [read](const VaultRead& watch) {
            read->graph = LinkGraph::of_vault(read->root, watch);
            for (const auto& node : read->graph.nodes()) {
                // Notes come before all other nodes, so the first other node ends the loop and
                // mtimes has one entry per note, at the note's own node number.
                if (!node.note()) break;
                std::error_code ec;
                const auto when = fs::last_write_time(read->root / path_from_text(node.name), ec);
                // A time that can't be read still gets an entry; skipping it would shift the times
                // of all later notes by one.
                read->mtimes.push_back(ec ? 0 : static_cast<std::int64_t>(when.time_since_epoch().count()));
            }
        },
        [this](const QString& progress) { status_->setText(progress); },
        [this, read, then = std::move(then)](const JobOutcome& outcome) {
            status_->clear();
            if (outcome.stopped) return;
            if (!outcome.error.empty()) {
                status_->setText(q(outcome.error));
                return;
            }
            // From here on node numbers mean the new graph, so the list is refilled before
            // anything else uses them.
            data_ = read;
            std::size_t notes = 0;
            for (const auto& node : data_->graph.nodes()) notes += node.note();
            status_->setText(q(std::to_string(notes) + " notes"));
            fill_list();
            // The open note is found again by its path, as its number may have changed. If it is
            // no longer in the vault, the view is left as it was.
            if (!open_.empty()) {
                if (const auto node = node_of(open_)) show_note(*node);
            }
            if (then) then();
            if (pending_ && pending_->first != path_text(canonical_or_absolute(data_->root))) {
                // Another vault was asked for while this one was read.
                const int index = vault_choice_->findData(q(pending_->first));
                if (index >= 0) {
                    vault_choice_->setCurrentIndex(index);
                    // The finish handler of this next read reaches open_pending once the wanted
                    // vault is in data_.
                    reload();
                }
                return;
            }
            open_pending();
        });
}

void NoteBrowser::fill_list() {
    list_->clear();
    const auto& nodes = data_->graph.nodes();
    std::vector<std::uint32_t> notes;
    // The list starts in node order, which the tree keeps as it is; the stable sorts below keep it
    // among notes with equal names or times.
    for (std::uint32_t n = 0; n < nodes.size() && nodes[n].note(); ++n) notes.push_back(n);
    const int order = order_->currentIndex();
    if (order == 2) {
        // Newest first; a and b are node numbers and index mtimes directly.
        std::stable_sort(notes.begin(), notes.end(), [&](auto a, auto b) { return data_->mtimes[a] > data_->mtimes[b]; });
    } else if (order == 1) {
        std::stable_sort(notes.begin(), notes.end(), [&](auto a, auto b) {
            return QString::compare(q(name_of(nodes[a].name)), q(name_of(nodes[b].name)), Qt::CaseInsensitive) < 0;
        });
    }
    std::map<std::string, QTreeWidgetItem*> folders;
    // Finds or makes the row of a folder, parents first. For "a/b" it calls itself with "a", makes
    // "a/" at the top level, then "b/" under it. The map keeps a folder from getting a second row,
    // and nullptr stands for the top level. The lambda gets itself as a parameter because it can't
    // name itself.
    const auto folder_item = [&](const std::string& folder, auto& self) -> QTreeWidgetItem* {
        if (folder.empty()) return nullptr;
        if (auto it = folders.find(folder); it != folders.end()) return it->second;
        const std::size_t slash = folder.rfind('/');
        QTreeWidgetItem* parent = self(slash == std::string::npos ? std::string() : folder.substr(0, slash), self);
        auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(list_);
        item->setText(0, q(slash == std::string::npos ? folder : folder.substr(slash + 1)) + "/");
        folders.emplace(folder, item);
        return item;
    };
    // Holds back repainting until all rows are in, instead of drawing the list anew as it grows.
    list_->setUpdatesEnabled(false);
    for (const std::uint32_t n : notes) {
        const std::string& path = nodes[n].name;
        const std::size_t slash = path.rfind('/');
        QTreeWidgetItem* parent =
            order == 0 && slash != std::string::npos ? folder_item(path.substr(0, slash), folder_item) : nullptr;
        auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(list_);
        // In the flat orders the whole path is shown, since no folder rows tell apart notes of the
        // same name.
        item->setText(0, q(order == 0 ? name_of(path) : path));
        item->setToolTip(0, q(path));
        item->setData(0, kNodeRole, n);
    }
    list_->setUpdatesEnabled(true);
}

// Binary search by path, which relies on the notes standing first in the graph, sorted by name.
// The range ends at the first node that is no note, so the path of an attachment gives nullopt, as
// does an unknown one.
std::optional<std::uint32_t> NoteBrowser::node_of(const std::string& rel_path) const {
    const auto& nodes = data_->graph.nodes();
    const auto end = std::find_if(nodes.begin(), nodes.end(), [](const auto& node) { return !node.note(); });
    const auto it = std::lower_bound(nodes.begin(), end, rel_path,
                                     [](const LinkGraph::Node& node, const std::string& path) { return node.name < path; });
    if (it == end || it->name != rel_path) return std::nullopt;
    return static_cast<std::uint32_t>(it - nodes.begin());
}

std::string NoteBrowser::with_followable_links(const std::string& text) {
    // Only what the vault reads as links: a "[[...]]" in code or in a comment stays as written.
    std::string out;
    // The end of the source already dealt with. Text between links is copied from here unchanged,
    // so a text without wiki links comes back as it was.
    std::size_t copied = 0;
    detail::for_each_note_link_at(text, [&](const detail::LinkAt& link) {
        if (link.kind != LinkKind::Wiki || link.at < copied) return;
        // Takes in the "!" of an embed "![[x]]"; left in place, it would turn the new Markdown
        // link into an image.
        const std::size_t start = link.at > 0 && text[link.at - 1] == '!' ? link.at - 1 : link.at;
        out.append(text, copied, start - copied);
        // The link's length counts its brackets, two on each side. For "[[a/b|B]]" at 0 the length
        // is 9 and the inner text "a/b|B"; the label is "B" and, with the target "a/b", the result
        // is "[B](note:a%2Fb)".
        const std::string_view inner = std::string_view(text).substr(link.at + 2, link.length - 4);
        const std::size_t bar = inner.find('|');
        std::string label(bar == std::string_view::npos ? inner : inner.substr(bar + 1));
        for (char& c : label) {
            // A square bracket in the label could end the Markdown link text too early.
            if (c == '[' || c == ']') c = ' ';
        }
        // Percent encoding also covers blanks and parentheses, which would otherwise break the
        // link's destination; show_note and follow decode it again.
        out += "[" + label + "](" + kNoteScheme + QUrl::toPercentEncoding(q(std::string(link.target))).toStdString() + ")";
        copied = link.at + link.length;
    });
    out.append(text, copied);
    return out;
}

void NoteBrowser::open_note(const fs::path& vault_root, const std::string& rel_path) {
    const std::string wanted = path_text(canonical_or_absolute(vault_root));
    fill_choices();
    const int index = vault_choice_->findData(q(wanted));
    // A vault that isn't offered leaves everything as it was, an earlier pending request included.
    if (index < 0) return;
    // Opened once that vault is read: now when it is the one shown, else after the read.
    pending_ = std::pair{wanted, rel_path};
    // The finish handler of the running read takes up pending_, so a later request simply replaces
    // an earlier one.
    if (job_.running()) return;
    // The check for nodes sends a vault that hasn't been read yet, or that was empty, to the read
    // below.
    if (path_text(canonical_or_absolute(data_->root)) == wanted && !data_->graph.nodes().empty()) {
        open_pending();
        return;
    }
    vault_choice_->setCurrentIndex(index);
    reload();
}

void NoteBrowser::open_pending() {
    if (!pending_ || path_text(canonical_or_absolute(data_->root)) != pending_->first) return;
    // Copied and cleared before the note is shown, as reset destroys the string, and so that a
    // request is tried once even if showing the note throws.
    const std::string rel_path = pending_->second;
    pending_.reset();
    if (const auto node = node_of(rel_path)) show_note(*node);
}

// The node must be a note's number in the present graph; it is not checked here.
void NoteBrowser::show_note(std::uint32_t node) {
    const auto& graph = data_->graph;
    const std::string& path = graph.nodes()[node].name;
    // Read before any member or widget changes, so if the file can't be read the former note stays
    // on screen and in open_.
    const std::string text = note_text(data_->root / path_from_text(path));
    open_ = path;
    title_->setText(q(path));
    edit_button_->setEnabled(true);
    save_button_->hide();
    edit_button_->show();
    pages_->setCurrentWidget(view_);

    view_->clear();
    QTextCursor cursor(view_->document());
    insert_markdown(cursor, with_followable_links(text));
    // Each link says where it goes; one that names nothing looks different and says so.
    for (QTextBlock block = view_->document()->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.isValid() || !fragment.charFormat().isAnchor()) continue;
            const QString href = fragment.charFormat().anchorHref();
            std::optional<std::pair<LinkKind, std::string>> link;
            if (href.startsWith(kNoteScheme)) {
                link = std::pair{LinkKind::Wiki, QUrl::fromPercentEncoding(href.mid(5).toUtf8()).toStdString()};
            } else {
                link = detail::markdown_link_target(href.toStdString());
            }
            // No vault link, such as a web address: it keeps the look the renderer gave it.
            if (!link) continue;
            // Resolved from the shown note, as follow does, so the look of a link agrees with what
            // a click on it finds.
            const auto target = graph.find_target(node, link->first, link->second);
            QTextCharFormat format = fragment.charFormat();
            if (target) {
                format.setToolTip(q(graph.nodes()[*target].name));
            } else {
                format.setForeground(QColor(kMissingColour));
                format.setUnderlineStyle(QTextCharFormat::DashUnderline);
                format.setToolTip(q("No such note: " + link->second));
            }
            QTextCursor mark(view_->document());
            mark.setPosition(fragment.position());
            mark.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
            mark.setCharFormat(format);
        }
    }
    // Brings the view back to the top of the note.
    view_->moveCursor(QTextCursor::Start);

    linked_from_->clear();
    for (const auto& [from, to] : graph.links()) {
        // A note's links to itself are left out of the pane.
        if (to != node || from == node) continue;
        const std::string& from_path = graph.nodes()[from].name;
        std::string around;
        try {
            const std::string from_text = note_text(data_->root / path_from_text(from_path));
            for (std::string_view line : detail::split_lines(from_text)) {
                bool here = false;
                detail::for_each_note_link(line, [&](LinkKind kind, std::string_view target) {
                    // The target is resolved from the linking note, not the shown one. An
                    // unresolved target is an empty optional, which equals no node, so it never
                    // counts as a hit.
                    here = here || graph.find_target(from, kind, target) == node;
                });
                if (here) {
                    around = trim(std::string(line));
                    break;
                }
            }
        } catch (const Error&) {
            // A note gone since the vault was read still links here as the graph says.
        }
        // Where no line was found, or the file couldn't be read, the path stands alone; a long
        // line is cut short.
        auto* item = new QListWidgetItem(q(from_path + (around.empty() ? "" : "\n    " + utf8_prefix(around, 200))));
        item->setData(kNodeRole, from);
        linked_from_->addItem(item);
    }
    if (linked_from_->count() == 0) linked_from_->addItem("No note links here.");
    emit note_opened(q(path));
}

// Resolves the link from the open note and opens the note it names. For everything else it only
// writes to the status line: an outside address, a missing note and an attachment are named, not
// opened.
void NoteBrowser::follow(const QString& href) {
    if (open_.empty()) return;
    const auto from = node_of(open_);
    if (!from) return;
    std::optional<std::pair<LinkKind, std::string>> link;
    if (href.startsWith(kNoteScheme)) {
        link = std::pair{LinkKind::Wiki, QUrl::fromPercentEncoding(href.mid(5).toUtf8()).toStdString()};
    } else {
        // The view's click handler passes the address fully encoded, so "my%20note.md" must become
        // "my note.md" before it is matched with a path.
        link = detail::markdown_link_target(QUrl::fromPercentEncoding(href.toUtf8()).toStdString());
    }
    if (!link) {
        status_->setText("Opens outside the vault: " + href);
        return;
    }
    const auto target = data_->graph.find_target(*from, link->first, link->second);
    if (!target) {
        status_->setText(q("No such note: " + link->second));
        return;
    }
    const auto& node = data_->graph.nodes()[*target];
    if (!node.note()) {
        status_->setText(q("Attachment: " + node.name));
        return;
    }
    show_note(*target);
}

// The page on show is the only record of the mode, so whatever changes the page also changes what
// save will accept.
bool NoteBrowser::editing() const { return pages_->currentWidget() == editor_; }

void NoteBrowser::edit() {
    if (open_.empty()) return;
    // The source is read afresh from the file, since the view holds only its rendered form with
    // rewritten links.
    editor_->setPlainText(q(note_text(data_->root / path_from_text(open_))));
    pages_->setCurrentWidget(editor_);
    edit_button_->hide();
    save_button_->show();
    editor_->setFocus();
}

void NoteBrowser::save() {
    if (!editing() || open_.empty()) return;
    // Comes first: if the write throws, nothing below runs and the editor stays open with its
    // text.
    context_.sdk.vault->write_page(data_->root, open_, editor_->toPlainText().toStdString());
    context_.show_status("Saved " + open_ + ".");
    status_->setText(q("Saved " + open_ + "."));
    // Its links may have changed: the vault is read again, and the note shown anew from it.
    if (const auto node = node_of(open_)) show_note(*node);
    reload();
}

}  // namespace tovu::app
