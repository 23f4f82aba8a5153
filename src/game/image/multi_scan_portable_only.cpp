// Where the build is not for x86-64, the scan has its portable kernel alone.
#include "game/image/scan_tables.h"

bool scan_avx2_available() {
    return false;
}

size_t scan_avx2_candidates(const ScanTables&, bool, const uint8_t*, uint32_t, uint32_t, uint32_t&,
                            uint32_t, ScanCandidate*) {
    return 0;
}
