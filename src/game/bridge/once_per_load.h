// A value the game integration makes at its first use in a load of the module
// and keeps until unload, made once even when several threads ask at once.
// It lives in the load's record, so the next load starts without it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

template <class T>
struct OncePerLoad {
    std::mutex lock;
    std::atomic<T*> value{nullptr};
    std::unique_ptr<T> made; // written once under the lock, before value

    // The value, made by make() (returning a std::unique_ptr<T>) at the first call.
    template <class Make>
    T& get(Make make) {
        if (T* ready = value.load(std::memory_order_acquire)) return *ready;
        std::lock_guard hold(lock);
        if (!made) {
            made = make();
            value.store(made.get(), std::memory_order_release);
        }
        return *made;
    }
};
