#pragma once
// Binding optional values to prepared statements: an absent text is stored as NULL.
#include <SQLiteCpp/Statement.h>

#include <optional>
#include <string>

namespace tovu::detail {

inline void bind_optional(SQLite::Statement& statement, int index, const std::optional<std::string>& value) {
    if (value) {
        statement.bind(index, *value);
    } else {
        statement.bind(index);
    }
}

}  // namespace tovu::detail
