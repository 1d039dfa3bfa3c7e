#pragma once
// The migration scripts built into the library (cmake/EmbedMigrations.cmake makes their source from
// store/migrations/*.sql), so that a program linking it sets a database up wherever it runs.
#include <string_view>
#include <vector>

namespace tovu::detail {

struct EmbeddedMigration {
    std::string_view name;    // the script's file name, e.g. "001_initial.sql"
    std::string_view script;  // its text
};

// Every script, in file-name order.
const std::vector<EmbeddedMigration>& embedded_migrations();

}  // namespace tovu::detail
