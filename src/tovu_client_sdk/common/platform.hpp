#pragma once
// The one switch for behaviour that differs on Windows (path form, console windows, process lists).

namespace tovu {

#if defined(_WIN32)
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

}  // namespace tovu
