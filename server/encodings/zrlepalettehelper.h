// Colour table of one ZRLE tile: up to 127 colours in order of first
// appearance, found again through a small hash table.
#ifndef RASTRA_SERVER_ENCODINGS_ZRLEPALETTEHELPER_H
#define RASTRA_SERVER_ENCODINGS_ZRLEPALETTEHELPER_H

#include <cstdint>

#define ZRLE_PALETTE_MAX_SIZE 127

struct zrlePaletteHelper {
    uint32_t colours[ZRLE_PALETTE_MAX_SIZE];
    uint8_t slotIndex[4096 + ZRLE_PALETTE_MAX_SIZE];  // 255: empty
    uint32_t slotKey[4096 + ZRLE_PALETTE_MAX_SIZE];
    // colours inserted; beyond 127 every insertion only counts, so 128 or
    // more means the tile has too many colours for a palette
    int count;
};

extern "C" {
void zrlePaletteHelperInit(zrlePaletteHelper* helper);
void zrlePaletteHelperInsert(zrlePaletteHelper* helper, uint32_t pixel);
// The colour's position in colours, -1 when it is not held.
int zrlePaletteHelperLookup(zrlePaletteHelper* helper, uint32_t pixel);
}

namespace rastra::zrle {

inline unsigned paletteHash(uint32_t p) { return (p ^ (p >> 17)) & 4095; }

// The tile coder's copies, inlined into its loops.
inline void paletteInsert(zrlePaletteHelper* ph, uint32_t p) {
    if (ph->count < ZRLE_PALETTE_MAX_SIZE) {
        unsigned i = paletteHash(p);
        while (ph->slotIndex[i] != 255) {
            if (ph->slotKey[i] == p) return;
            i++;
        }
        ph->slotIndex[i] = static_cast<uint8_t>(ph->count);
        ph->slotKey[i] = p;
        ph->colours[ph->count] = p;
    }
    ph->count++;
}

// At most 127 colours are held, so a probe always ends at an empty slot
// before the table's end.
inline int paletteLookup(const zrlePaletteHelper* ph, uint32_t p) {
    unsigned i = paletteHash(p);
    while (ph->slotIndex[i] != 255) {
        if (ph->slotKey[i] == p) return ph->slotIndex[i];
        i++;
    }
    return -1;
}

}  // namespace rastra::zrle

#endif
