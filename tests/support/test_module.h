// A fresh module record for one test, current while it lives: every
// subsystem's record made afresh, as a new load makes them, and destroyed
// with it. A test that gives the clock gets exact timing.
#pragma once

#include "base/module.h"

struct TestModule {
    explicit TestModule(ClockFunction clock = nullptr);
    ~TestModule();
    TestModule(const TestModule&) = delete;
    TestModule& operator=(const TestModule&) = delete;

    Module* operator->() const { return module; }

    Module* module = nullptr;
};
