// Cursor records.
#include <cstdlib>

#include "server/core/private.h"

extern "C" void rfbFreeCursor(rfbCursor* cursor) {
    if (!cursor) return;
    if (cursor->ownsRichPixels) {
        free(cursor->richPixels);
        free(cursor->alphaChannel);
        cursor->richPixels = nullptr;
        cursor->alphaChannel = nullptr;
    }
    if (cursor->ownsShapeBits) {
        free(cursor->shapeBits);
        cursor->shapeBits = nullptr;
    }
    if (cursor->ownsMaskBits) {
        free(cursor->maskBits);
        cursor->maskBits = nullptr;
    }
    if (cursor->ownsRecord) free(cursor);
}
