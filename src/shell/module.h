// The module record's making and ending: every subsystem's record, made in
// load order and destroyed in reverse.
#pragma once

#include "base/module.h"

// A module with a fresh record for every subsystem that keeps one.
Module* module_create();
// Destroys what module_create made; the module must no longer be current.
void module_destroy(Module* module);
