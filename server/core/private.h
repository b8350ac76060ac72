// Declarations shared between the server library's own modules.
#ifndef RASTRA_SERVER_CORE_PRIVATE_H
#define RASTRA_SERVER_CORE_PRIVATE_H

#include <sys/select.h>

#include <rastra/rfb.h>

// what the core may use of the transport layer
#include "server/transport/transport.h"

#include <sys/time.h>

struct rfbScreenPrivate {
    // Background listener: joined by rfbShutdownServer, woken through the pipe.
    pthread_t listenerThread;
    bool listenerRunning = false;
    int wakePipe[2] = {-1, -1};
    // Sessions served by their own threads; shutdown waits for them to end.
    pthread_mutex_t threadLock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t threadCond = PTHREAD_COND_INITIALIZER;
    int sessionThreads = 0;
    // Listeners left alone while the process is out of descriptors.
    rastra::AcceptPause acceptPause{};
};

struct rfbClientIterator {
    rfbScreen* screen;
    rfbClientPtr next;
    rfbBool closedToo;
};

namespace rastra {

// Process-wide client-list lock (links and sessionList of every screen).
void lockClientList();
void unlockClientList();

// Log lock; the default logger and rfbGetScreen create it on first use.
void initLogLock();

// Body of a session's input thread in the background mode.
void* sessionInputThread(void* client);

// Handles one message of a session whose socket is readable, and the
// further ones its transport already holds.
void processClientInput(rfbClientPtr cl);

}  // namespace rastra

// Internal steps of the session state machine.
void rfbProcessClientProtocolVersion(rfbClientPtr client);
void rfbProcessClientInitMessage(rfbClientPtr client);
extern "C" void rfbProcessClientNormalMessage(rfbClientPtr client);
extern "C" void rfbProcessClientSecurityType(rfbClientPtr client);
extern "C" void rfbAuthProcessClientMessage(rfbClientPtr client);

// Default password check installed by rfbGetScreen: reads the password file
// named by passwordSource.
rfbBool rfbDefaultPasswordCheck(rfbClientPtr client, const char* response, int length);

#endif
