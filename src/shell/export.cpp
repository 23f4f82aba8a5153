// The module's one export. MURMELO_EXPORT comes from the build, per system.
#include "shell/addon.h"

extern "C" MURMELO_EXPORT AddonRecord* GetAddonDef() {
    return addon_record();
}
