#include "shell/module.h"

#include "audio/audio.h"
#include "game/game.h"
#include "relay/relay.h"
#include "settings/settings.h"
#include "shell/shell_state.h"
#include "ui/options.h"

#include <memory>

Module* module_create() {
    // What is made before a failure is destroyed again.
    std::unique_ptr<Module, void (*)(Module*)> module(new Module(), module_destroy);
    module->settings = settings_store_create();
    // The relay's threads hand voice to the engine: it is made before the
    // relay's client and destroyed after it.
    module->audio = audio_engine_create();
    module->relay = relay_client_create();
    module->game = game_integration_create();
    module->panel = panel_state_create();
    module->shell = new ShellState();
    return module.release();
}

void module_destroy(Module* module) {
    if (module == nullptr) return;
    delete module->shell;
    panel_state_destroy(module->panel);
    game_integration_destroy(module->game);
    relay_client_destroy(module->relay);
    audio_engine_destroy(module->audio);
    settings_store_destroy(module->settings);
    delete module;
}
