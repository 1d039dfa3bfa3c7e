// tovu scan PATH [--local [--max-files N] [--max-file-size-kb N] [--max-depth N]]
// tovu tree PATH [--entries N] [--depth N]
#include "cli/cli_support.hpp"
#include "orvix_module/pc_context.hpp"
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
void print_scan(const Json& scan) {
    print_json(scan);
    if (scan.is_object() && scan.contains("error")) set_exit_code(1);
}

GroupRegistrar reg(70, [](CLI::App& app) {
    auto* scan = app.add_subcommand("scan", "Describe a project folder: through the local bridge, else locally");
    static std::string scan_path;
    static bool local = false;
    static ScanOptions limits;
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
    scan->callback([] {
        if (local) {
            print_scan(collect_project_context(scan_path, limits));
        } else {
            print_scan(get_sdk().projects->scan_project(scan_path));
        }
    });

    auto* tree = app.add_subcommand("tree", "List a project folder's names, up to three levels deep");
    static std::string tree_path;
    static DirectoryContentsOptions tree_options;
    tree->add_option("PATH", tree_path, "Project folder")->required();
    tree->add_option("--entries", tree_options.max_entries, "Top-level names listed (default 500)")
        ->check(kCount);
    tree->add_option("--depth", tree_options.depth, "Levels listed, 3 at most (default 3)")->check(kCount);
    tree->callback([] {
        Json lines = Json::array();
        for (auto& line : get_project_directory_contents(tree_path, tree_options)) lines.push_back(std::move(line));
        print_json(lines);
    });
});

}  // namespace
}  // namespace tovu::cli
