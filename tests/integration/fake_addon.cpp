// A minimal addon whose record carries the API version it was built with.
#include "shell/addon.h"

namespace {
void fake_load(HostApi*) {}
void fake_unload() {}
AddonRecord record;
} // namespace

extern "C" __attribute__((visibility("default"))) AddonRecord* GetAddonDef() {
    record.signature = 0x46414B45;
    record.api_version = FAKE_API_VERSION;
    record.name = "Fake";
    record.version = {1, 0, 0, 0};
    record.author = "Tests";
    record.description = "An addon for another host.";
    record.load = fake_load;
    record.unload = fake_unload;
    record.flags = 0;
    record.update_provider = 0;
    record.update_link = nullptr;
    return &record;
}
