#include "app/font_warmup.hpp"

#if TOVU_HAVE_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

namespace tovu::app {
namespace {

// The warm-up in progress; only the GUI thread reads or changes it.
FontWarmup* running = nullptr;

}  // namespace

FontWarmup::FontWarmup() {
#if TOVU_HAVE_FONTCONFIG
    // fontconfig installs the configuration it loaded only if no other thread did first, so the
    // toolkit's own calls are safe at any moment.
    thread_ = std::thread([] { FcInit(); });
#endif
    running = this;
}

FontWarmup::~FontWarmup() {
    wait();
    running = nullptr;
}

void FontWarmup::wait() {
    if (running && running->thread_.joinable()) running->thread_.join();
}

}  // namespace tovu::app
