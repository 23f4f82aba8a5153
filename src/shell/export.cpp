// The module's one export. MURMELO_EXPORT comes from the build, per system.
#include "shell/addon.h"

// It fills a static record with constants: nothing in it can throw.
extern "C" MURMELO_EXPORT AddonRecord* GetAddonDef() noexcept {
    return addon_record();
}
