#pragma once
// Letter case ignored the way Unicode defines it, so that names compare alike whatever their
// script ("Заметка" and "заметка"). Simple folding maps one character to one, so "ß" and "ss"
// stay apart.
#include <string>
#include <string_view>

namespace tovu {

// The text with every code point replaced by its simple case folding; undecodable bytes are kept
// as they are, so distinct texts of bytes stay distinct.
std::string fold_case(std::string_view text);

}  // namespace tovu
