#include "shell/module.h"

Module* module_create() {
    return new Module();
}

void module_destroy(Module* module) {
    delete module;
}
