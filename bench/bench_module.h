// A fresh module record for a benchmark, current while it lives, as a load
// of the module makes it.
#pragma once

#include "shell/module.h"

struct BenchModule {
    Module* module = module_create();
    BenchModule() { set_current_module(module); }
    ~BenchModule() {
        set_current_module(nullptr);
        module_destroy(module);
    }
    BenchModule(const BenchModule&) = delete;
    BenchModule& operator=(const BenchModule&) = delete;
};
