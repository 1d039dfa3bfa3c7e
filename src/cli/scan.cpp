// tovu scan PATH [--local [--max-files N] [--max-file-size-kb N] [--max-depth N]]
// tovu tree PATH [--entries N] [--depth N]
#include "cli/cli_support.hpp"
#include "cli/command_table.hpp"
#include "orvix_module/pc_context.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::cli {
namespace {

// A count: digits only, so that "-1" and "x" are refused with a plain message, and few enough of
// them that the number fits (a larger one would silently become the largest).
const CLI::Validator kCount(
    [](std::string& text) -> std::string {
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
            return "must be a whole number, 0 or more: " + text;
        }
        if (text.size() > 18) return "too large: " + text;
        return "";
    },
    "N");

// A scan map reports its failure in "error" rather than in a status.
void print_scan(CommandContext& context, const Json& scan) {
    if (scan.is_object() && scan.contains("error")) {
        const Json& error = scan["error"];
        context.print_failure(scan, error.is_string() ? error.get<std::string>() : error.dump());
    } else {
        context.print_json(scan);
    }
}

}  // namespace

void add_scan_commands(CLI::App& app, CommandContext& context) {
    auto* scan = app.add_subcommand("scan", "Describe a project folder: through the local bridge, else locally");
    struct ScanArgs {
        std::string path;
        bool local = false;
        ScanOptions limits;
    };
    auto scan_args = std::make_shared<ScanArgs>();
    auto& [scan_path, local, limits] = *scan_args;
    scan->add_option("PATH", scan_path, "Project folder")->required();
    auto* local_flag = scan->add_flag("--local", local, "Scan here, without asking the local bridge");
    scan->add_option("--max-files", limits.max_files, "Files listed at most (default 80)")
        ->check(kCount)
        ->needs(local_flag);
    scan->add_option("--max-file-size-kb", limits.max_file_size_kb, "Contents only for files up to this size (default 128)")
        ->check(kCount)
        ->needs(local_flag);
    scan->add_option("--max-depth", limits.max_depth, "Deepest folder level listed (default 4)")
        ->check(kCount)
        ->needs(local_flag);
    scan->callback([&context, scan_args] {
        const auto& [scan_path, local, limits] = *scan_args;
        if (local) {
            print_scan(context, collect_project_context(path_text(path_argument(scan_path)), limits));
        } else {
            // The bridge's scan needs no store: a folder that is not set up stays as it is.
            const ServiceAddresses addresses = context.addresses();
            ProjectManager projects(context.config_dir(), nullptr, context.reading_auth(), addresses.local_bridge_url,
                                    {.allow_remote = addresses.allow_remote_bridge});
            print_scan(context, projects.scan_project(path_text(path_argument(scan_path))));
        }
    });

    auto* tree = app.add_subcommand("tree", "List a project folder's names, up to three levels deep");
    struct TreeArgs {
        std::string path;
        DirectoryContentsOptions options;
    };
    auto tree_args = std::make_shared<TreeArgs>();
    auto& [tree_path, tree_options] = *tree_args;
    tree->add_option("PATH", tree_path, "Project folder")->required();
    tree->add_option("--entries", tree_options.max_entries, "Top-level names listed (default 500)")
        ->check(kCount);
    tree->add_option("--depth", tree_options.depth, "Levels listed, 3 at most (default 3)")->check(kCount);
    tree->callback([&context, tree_args] {
        const auto& [tree_path, tree_options] = *tree_args;
        std::error_code ec;
        const fs::path folder = path_argument(tree_path);
        if (!fs::is_directory(folder, ec)) throw Error("no folder " + path_text(folder));
        Json lines = Json::array();
        for (auto& line : get_project_directory_contents(path_text(folder), tree_options)) lines.push_back(std::move(line));
        context.print_json(lines);
    });
}

}  // namespace tovu::cli
