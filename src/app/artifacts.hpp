#pragma once
// Artifacts: numbered snapshots of the chat, and the two export forms of a run's artifacts.
#include <string>

#include "tovu_client_sdk/common/json.hpp"

namespace tovu::app {

// "&", "<", ">", the double and the single quote as entities, in that order.
std::string html_escape(const std::string& text);

// Artifacts are maps with "title" and "content", in creation order. The HTML form declares UTF-8.
std::string artifacts_markdown(const Json& artifacts);
std::string artifacts_html(const Json& artifacts);

}  // namespace tovu::app
