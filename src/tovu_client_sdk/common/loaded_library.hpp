#pragma once
// A library opened at its first use rather than linked, so that a start that never needs it does
// not map and relocate it (POSIX only; Windows links such libraries as usual). Never closed: what
// it hands out may be used for the rest of the process.
//
// May be used from any thread; a caller keeps the one instance in a function-local static.
#if !defined(_WIN32)

#include <dlfcn.h>

#include <string>

namespace tovu::detail {

// Failure is the error the caller reports (an Error of the program's hierarchy).
template <typename Failure>
class LoadedLibrary {
public:
    // soname: the name the library's package installs it under; what: its name in messages.
    LoadedLibrary(const char* soname, const char* what) : soname_(soname), what_(what) {
        handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (!handle_) {
            const char* why = ::dlerror();
            throw Failure("cannot load " + label() + ": " + (why ? why : "not found"));
        }
    }

    // Sets `into` to the library's function `name`; `missing` ends the message when it has none.
    template <typename Function>
    void look_up(const char* name, Function& into, const std::string& missing = "") const {
        void* found = ::dlsym(handle_, name);
        if (!found) throw Failure(label() + " has no " + name + missing);
        into = reinterpret_cast<Function>(found);
    }

private:
    std::string label() const { return std::string(what_) + " (" + soname_ + ")"; }

    const char* soname_;
    const char* what_;
    void* handle_ = nullptr;
};

}  // namespace tovu::detail

#endif
