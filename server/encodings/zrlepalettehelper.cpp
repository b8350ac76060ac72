// Colour table of one ZRLE tile (see zrlepalettehelper.h).
#include "server/encodings/zrlepalettehelper.h"

#include <cstring>

extern "C" {

// Must run before the first insert or lookup. Filling slotIndex with 255 marks each slot empty;
// stored positions run from 0 to 126, so none can be mistaken for that marker.
void zrlePaletteHelperInit(zrlePaletteHelper* helper) {
    memset(helper->colours, 0, sizeof helper->colours);
    memset(helper->slotIndex, 255, sizeof helper->slotIndex);
    memset(helper->slotKey, 0, sizeof helper->slotKey);
    helper->count = 0;
}

void zrlePaletteHelperInsert(zrlePaletteHelper* helper, uint32_t pixel) { rastra::zrle::paletteInsert(helper, pixel); }

int zrlePaletteHelperLookup(zrlePaletteHelper* helper, uint32_t pixel) {
    return rastra::zrle::paletteLookup(helper, pixel);
}

}  // extern "C"
