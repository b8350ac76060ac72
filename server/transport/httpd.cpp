// HTTP server on the RFB port minus 100.
//
// Not built yet: a screen with httpDir set is told so once, and nothing
// listens.  Shutting down still closes whatever descriptors the record holds.
#include <unistd.h>

#include "server/core/private.h"

extern "C" {

void rfbHttpInitSockets(rfbScreen* screen) {
    if (screen->httpReady) return;
    screen->httpReady = RFB_TRUE;
    if (!screen->httpDir) return;
    rfbErr("rfbHttpInitSockets: this RastraServer has no HTTP server yet; not serving %s\n", screen->httpDir);
}

void rfbHttpCheckFds(rfbScreen*) {}

void rfbHttpShutdownSockets(rfbScreen* screen) {
    int* fds[] = {&screen->httpConnFd, &screen->httpListenFd, &screen->httpListenFd6};
    for (int* fd : fds) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

}  // extern "C"
