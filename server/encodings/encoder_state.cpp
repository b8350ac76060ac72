#include "server/encodings/encoder_state.h"

#include <cstdlib>
#include <zlib.h>

namespace rastra {

void releaseEncoderState(rfbClientPtr cl) {
    // each encoder frees what it keeps beyond the fields below
    rfbFreeZrleData(cl);
    rfbFreeUltraData(cl);
    rfbFreeTightData(cl);
    if (cl->zlibStream) {
        if (cl->zlibStreamReady) deflateEnd(cl->zlibStream);
        free(cl->zlibStream);
        cl->zlibStream = nullptr;
    }
    cl->zlibStreamReady = RFB_FALSE;
    for (int i = 0; i < 4; i++) {
        if (cl->tightStreams[i]) {
            if (cl->tightStreamActive[i]) deflateEnd(cl->tightStreams[i]);
            free(cl->tightStreams[i]);
            cl->tightStreams[i] = nullptr;
        }
        cl->tightStreamActive[i] = RFB_FALSE;
    }
    free(cl->lzoWorkMem);
    cl->lzoWorkMem = nullptr;
    free(cl->preEncodeBuf);
    cl->preEncodeBuf = nullptr;
    cl->preEncodeBufSize = 0;
    free(cl->postEncodeBuf);
    cl->postEncodeBuf = nullptr;
    cl->postEncodeBufSize = 0;
}

}  // namespace rastra
