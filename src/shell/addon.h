// The addon record the host reads, load and unload, and the key-bind handlers;
// the transient flags they share with the frame tick and the options panel are
// the shell record's (shell_state.h).
#pragma once

#include "shell/host.h"

#include <cstdint>

struct AddonVersion {
    int16_t major, minor, build, revision;
};

// Read by the host (API version 6); little-endian, natural alignment.
struct AddonRecord {
    int32_t signature;
    int32_t api_version;
    const char* name;
    AddonVersion version;
    const char* author;
    const char* description;
    void (*load)(HostApi* api);
    void (*unload)();
    uint32_t flags;
    uint32_t update_provider;
    const char* update_link;
};
static_assert(offsetof(AddonRecord, api_version) == 4);
static_assert(offsetof(AddonRecord, name) == 8);
static_assert(offsetof(AddonRecord, version) == 16);
static_assert(offsetof(AddonRecord, author) == 24);
static_assert(offsetof(AddonRecord, description) == 32);
static_assert(offsetof(AddonRecord, load) == 40);
static_assert(offsetof(AddonRecord, unload) == 48);
static_assert(offsetof(AddonRecord, flags) == 56);
static_assert(offsetof(AddonRecord, update_provider) == 60);
static_assert(offsetof(AddonRecord, update_link) == 64);

constexpr int32_t host_api_version = 6;

// Fills the static record (same values every call) and returns it.
AddonRecord* addon_record() noexcept;
// Brings every subsystem up in order and registers with the host. Neither
// load nor unload, nor a callback they register, lets an exception out: a
// subsystem that fails is logged once and stays off.
void addon_load(HostApi* api);
// Deregisters and takes every subsystem down; joins every thread.
void addon_unload();
// The options-window callback's panel, over the live subsystems (render thread).
void draw_options();

// Key-bind handlers: the host calls them with (identifier, is_release); they
// touch only the three atomics of the current module's shell record.
void on_talk_key(const char* identifier, bool is_release) noexcept;
void on_mute_key(const char* identifier, bool is_release) noexcept;
void on_deafen_key(const char* identifier, bool is_release) noexcept;
