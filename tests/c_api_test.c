/*
 * The public headers compile as C11, and a C program can create a screen,
 * serve it in the foreground and in the background, and shut it down.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <rastra/rfb.h>
#include <rastra/rfbclient.h>
#include <rastra/rfbproto.h>
#include <rastra/rfbregion.h>

/* The do/while (0) wrapper makes the macro a single statement, so it can stand unbraced after an
   if, as in the client loop of main. The first failure ends the whole process with status 1. */
#define CHECK(cond)                                                          \
    do {                                                                     \
        if (!(cond)) {                                                       \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            exit(1);                                                         \
        }                                                                    \
    } while (0)

/* Binding with sin_port left at 0 makes the kernel pick an unused port, which getsockname then
   reads back. The socket is closed before returning so that the server can bind the same number. */
static int freePort(void) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CHECK(bind(s, (struct sockaddr*)&a, sizeof a) == 0);
    socklen_t len = sizeof a;
    CHECK(getsockname(s, (struct sockaddr*)&a, &len) == 0);
    close(s);
    return ntohs(a.sin_port);
}

static int connectTo(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CHECK(connect(s, (struct sockaddr*)&a, sizeof a) == 0);
    /* With a ten second limit, a server that stays silent makes read return -1 instead of hanging
       the test. */
    struct timeval tv = {10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

/* TCP may deliver the 12 bytes in pieces, so this reads until all have come. The 13th byte of buf
   stays zero and ends the string for strcmp. */
static void expectGreeting(int s) {
    char buf[13] = {0};
    size_t got = 0;
    while (got < 12) {
        ssize_t n = read(s, buf + got, 12 - got);
        CHECK(n > 0);
        got += (size_t)n;
    }
    CHECK(strcmp(buf, "RFB 003.008\n") == 0);
}

static int countSessions(rfbScreen* screen) {
    int n = 0;
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    while (rfbClientIteratorNext(it)) n++;
    rfbReleaseClientIterator(it);
    return n;
}

/* The caller keeps ownership of fb, which must hold 64 * 48 * 4 = 12288 bytes and outlive the
   screen. */
static rfbScreen* newScreen(char* fb) {
    int argc = 1;
    char prog[] = "c_api_test";
    char* argv[] = {prog, NULL};
    rfbScreen* screen = rfbGetScreen(&argc, argv, 64, 48, 8, 3, 4);
    CHECK(screen != NULL);
    screen->frameBuffer = fb;
    screen->port = freePort();
    screen->bindAddress = htonl(INADDR_LOOPBACK);
    return screen;
}

int main(void) {
    static char fb[64 * 48 * 4];
    rfbLogEnable(0);

    /* foreground: the caller's thread accepts and serves */
    rfbScreen* screen = newScreen(fb);
    CHECK(screen->screenFormat.bitsPerPixel == 32);
    rfbInitServer(screen);
    CHECK(screen->listenFd >= 0);
    int s = connectTo(screen->port);
    /* connect succeeds once the kernel has queued the connection, so the session appears only
       after this thread processes events. Fifty rounds of 10000 microseconds bound the wait to
       about half a second when idle. */
    for (int i = 0; i < 50 && countSessions(screen) == 0; i++) rfbProcessEvents(screen, 10000);
    CHECK(countSessions(screen) == 1);
    expectGreeting(s);
    close(s);
    /* The server learns that the viewer has gone only while processing events, so the loop runs
       until the session is unlinked. */
    for (int i = 0; i < 50 && screen->sessionList != NULL; i++) rfbProcessEvents(screen, 10000);
    CHECK(screen->sessionList == NULL);
    rfbShutdownServer(screen, RFB_TRUE);
    CHECK(!rfbIsActive(screen));
    rfbRunEventLoop(screen, -1, RFB_FALSE); /* returns at once: nothing is active */
    rfbScreenCleanup(screen);

    /* background: the library's threads accept and serve */
    screen = newScreen(fb);
    rfbInitServer(screen);
    CHECK(screen->listenFd >= 0);
    rfbRunEventLoop(screen, -1, RFB_TRUE);
    CHECK(screen->runsInBackground);
    s = connectTo(screen->port);
    expectGreeting(s);
    int s2 = connectTo(screen->port);
    expectGreeting(s2);
    rfbShutdownServer(screen, RFB_TRUE);
    CHECK(screen->sessionList == NULL);
    /* the server closed both connections */
    char c;
    /* An orderly close reads as 0 and a reset as -1, so both are accepted. */
    CHECK(read(s, &c, 1) <= 0);
    CHECK(read(s2, &c, 1) <= 0);
    close(s);
    close(s2);
    rfbScreenCleanup(screen);

    /* a C client of the client library gets the server's pixels */
    for (int i = 0; i < 64 * 48 * 4; i++) fb[i] = (char)(i * 7);
    screen = newScreen(fb);
    screen->cursor = NULL;
    rfbInitServer(screen);
    rfbRunEventLoop(screen, -1, RFB_TRUE);
    rfbEnableClientLogging = 0;
    rfbClient* client = rfbGetClient(8, 3, 4);
    CHECK(client != NULL);
    client->encodingNames = "raw";
    client->requestCursorShapes = 1; /* so the cursor is not drawn into the pixels */
    char address[32];
    snprintf(address, sizeof address, "127.0.0.1:%d", screen->port);
    char prog[] = "c_api_test";
    char* cargv[] = {prog, address, NULL};
    int cargc = 2;
    CHECK(rfbInitClient(client, &cargc, cargv));
    CHECK(client->frameBufferWidth == 64 && client->frameBufferHeight == 48);
    int same = 0;
    /* The picture may arrive over several messages, so it is compared again after each wait, up to
       100 times. same starts each round at 1 and the first differing pixel clears it. */
    for (int i = 0; i < 100 && !same; i++) {
        if (WaitForMessage(client, 100000) > 0) CHECK(HandleRFBServerMessage(client));
        same = 1;
        for (int p = 0; p < 64 * 48 && same; p++) /* the fourth byte of a pixel is padding */
            same = memcmp(client->frameBuffer + 4 * p, fb + 4 * p, 3) == 0;
    }
    CHECK(same);
    /* The pointer is stored in the client record, so the buffer has to be freed before the record
       is cleaned up. */
    free(client->frameBuffer);
    rfbClientCleanup(client);
    rfbShutdownServer(screen, RFB_TRUE);
    rfbScreenCleanup(screen);

    puts("c_api_test: 1 passed, 0 failed");
    return 0;
}
