// Declarations shared between the server library's own modules.
#ifndef RASTRA_SERVER_CORE_PRIVATE_H
#define RASTRA_SERVER_CORE_PRIVATE_H

#include <sys/select.h>

#include <rastra/rfb.h>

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

// True when fd can be put into an fd_set; logs and returns false otherwise.
bool fdFitsSelectSet(int fd, const char* where);

// Body of a session's input thread in the background mode.
void* sessionInputThread(void* client);

// Milliseconds to wait for a viewer's data on this session.
int clientTimeoutMs(rfbClientPtr client);

// Handles one message of a session whose socket is readable, and the
// further ones its transport already holds.
void processClientInput(rfbClientPtr cl);

}  // namespace rastra

// Adds the HTTP server's sockets to a select() set (writable while a reply
// is going out); returns the new highest descriptor.
extern "C" int rastraHttpAddFds(rfbScreen* screen, fd_set* readable, fd_set* writable, int maxFd);

// Seams of the WebSockets layer (a connection without a WebSockets context
// never reaches decode/encode).
extern "C" rfbBool webSocketsCheck(rfbClientPtr client);
extern "C" int webSocketsDecode(rfbClientPtr client, char* dst, int len);
extern "C" int webSocketsEncode(rfbClientPtr client, const char* src, int len, char** dst);
// True when the WebSockets peer has closed (the session is then closed).
extern "C" rfbBool webSocketCheckDisconnect(rfbClientPtr client);

// Seams of the TLS layer (a connection without a TLS context never reaches them).
extern "C" int rfbssl_read(rfbClientPtr client, char* buf, int bufsize);
extern "C" int rfbssl_peek(rfbClientPtr client, char* buf, int bufsize);
extern "C" int rfbssl_write(rfbClientPtr client, const char* buf, int bufsize);
extern "C" int rfbssl_pending(rfbClientPtr client);
extern "C" void rfbssl_destroy(rfbClientPtr client);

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
