#include "tovu_client_sdk/common/case_fold.hpp"

#include <unicode/uchar.h>

#include <string>

#include "tovu_client_sdk/common/code_points.hpp"
#include "tovu_client_sdk/common/errors.hpp"

#if !defined(_WIN32)
#include "tovu_client_sdk/common/loaded_library.hpp"
#endif

namespace tovu {
namespace {

using FoldFunction = UChar32 (*)(UChar32, uint32_t);

#if defined(_WIN32)

FoldFunction fold_function() { return &::u_foldCase; }

#else

// ICU's text of u_foldCase as the library exports it: its headers rename every function after the
// library's version (u_foldCase_72), unless the build turned the renaming off.
#define TOVU_SYMBOL_TEXT(name) #name
#define TOVU_EXPORTED_NAME(name) TOVU_SYMBOL_TEXT(name)

// Opened at the first letter outside ASCII rather than linked: ICU and its data are mapped and
// relocated at every start otherwise, a good part of each `tovu` command's time, though most
// commands never fold a name. Never closed, as the process may fold again at any time.
FoldFunction load_fold_function() {
    FoldFunction fold = nullptr;
    detail::LoadedLibrary<Error>(TOVU_ICU_UC_SONAME, "ICU").look_up(TOVU_EXPORTED_NAME(u_foldCase), fold);
    return fold;
}

FoldFunction fold_function() {
    static const FoldFunction loaded = load_fold_function();
    return loaded;
}

#endif

}  // namespace

std::string fold_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    FoldFunction fold = nullptr;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            out += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte);
            ++i;
            continue;
        }
        std::size_t length = 1;
        const std::uint32_t cp = decode_code_point(text, i, length);
        if (cp == kInvalidCodePoint) {
            out += text[i];
        } else {
            if (!fold) fold = fold_function();
            append_utf8(out, static_cast<std::uint32_t>(fold(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT)));
        }
        i += length;
    }
    return out;
}

}  // namespace tovu
