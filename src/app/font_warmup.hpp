#pragma once
// FontWarmup: loads the system's font configuration on a thread of its own while the program
// opens its database and vault, so that the window's first text does not wait for it. Reading the
// configuration's files takes about as long as everything else before the window is built. Where
// the toolkit finds its fonts without fontconfig (Windows, macOS), it does nothing.
#include <thread>

namespace tovu::app {

class FontWarmup {
public:
    // Starts the load; a program makes one, on its GUI thread, before its first window.
    FontWarmup();
    ~FontWarmup();
    FontWarmup(const FontWarmup&) = delete;
    FontWarmup& operator=(const FontWarmup&) = delete;

    // Waits until the load of the warm-up in progress has ended (at once when there is none): the
    // first use of a font would otherwise load the whole configuration a second time beside it.
    static void wait();

private:
    std::thread thread_;
};

}  // namespace tovu::app
