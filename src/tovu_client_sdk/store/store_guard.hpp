#pragma once
// Database errors reach callers of the library as StoreError, keeping SQLite's message.
#include <SQLiteCpp/Exception.h>

#include "tovu_client_sdk/common/errors.hpp"

namespace tovu::detail {

template <class F>
auto store_guarded(F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const SQLite::Exception& e) {
        throw StoreError(e.what());
    }
}

}  // namespace tovu::detail
