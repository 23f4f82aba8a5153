/*
 * Makes a new module current; the destructor unsets it only if still current, then destroys it.
 */
#include "test_module.h"

#include "shell/module.h"

TestModule::TestModule(ClockFunction clock) : module(module_create()) {
    module->clock = clock;
    set_current_module(module);
}

TestModule::~TestModule() {
    if (current_module() == module) set_current_module(nullptr);
    module_destroy(module);
}
