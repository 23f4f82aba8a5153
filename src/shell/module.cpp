#include "shell/module.h"

#include "game/game.h"
#include "settings/settings.h"

#include <memory>

Module* module_create() {
    // What is made before a failure is destroyed again.
    std::unique_ptr<Module, void (*)(Module*)> module(new Module(), module_destroy);
    module->settings = settings_store_create();
    module->game = game_integration_create();
    return module.release();
}

void module_destroy(Module* module) {
    if (module == nullptr) return;
    game_integration_destroy(module->game);
    settings_store_destroy(module->settings);
    delete module;
}
