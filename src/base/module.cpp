#include "base/module.h"

namespace {
// Set and cleared on the host's render thread, read by every thread the
// module starts and by the host's and the game's threads in its callbacks.
std::atomic<Module*> current{nullptr};
} // namespace

Module* current_module() {
    return current.load(std::memory_order_acquire);
}

void set_current_module(Module* module) {
    current.store(module, std::memory_order_release);
}
