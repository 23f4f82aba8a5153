// The module's one export.
#include "shell/addon.h"

extern "C" __attribute__((visibility("default"))) AddonRecord* GetAddonDef() {
    return addon_record();
}
