/*
 * Demo server: serves a 640x480 picture that changes every frame.
 *
 *   demo-server [-port N] [-background]
 *
 * Listens on port 5900 (or the first free port from 5900 up when the
 * default is taken), or on the port given.  With -background the library
 * runs its own threads and this program only draws.
 */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <rastra/rfb.h>

#define WIDTH 640
#define HEIGHT 480

static volatile sig_atomic_t stopRequested = 0;

static void onSignal(int sig) {
    (void)sig;
    stopRequested = 1;
}

/* A diagonal colour gradient that drifts by one step per frame. */
static void drawFrame(uint32_t* fb, const rfbPixelFormat* f, int frame) {
    for (int y = 0; y < HEIGHT; y++) {
        for (int x = 0; x < WIDTH; x++) {
            uint32_t r = (uint32_t)(x + frame) & 0xFF;
            uint32_t g = (uint32_t)(y + frame) & 0xFF;
            uint32_t b = (uint32_t)(x + y) & 0xFF;
            fb[y * WIDTH + x] = (r << f->redShift) | (g << f->greenShift) | (b << f->blueShift);
        }
    }
}

int main(int argc, char** argv) {
    int port = 0;
    rfbBool background = RFB_FALSE;
    rfbScreen* screen = rfbGetScreen(&argc, argv, WIDTH, HEIGHT, 8, 3, 4);
    if (!screen) return 1;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-port") == 0 && i + 1 < argc) {
            port = atoi(argv[++i]);
        } else if (strcmp(argv[i], "-background") == 0) {
            background = RFB_TRUE;
        } else {
            fprintf(stderr, "usage: %s [-port N] [-background]\n", argv[0]);
            rfbScreenCleanup(screen);
            return 2;
        }
    }

    uint32_t* fb = calloc((size_t)WIDTH * HEIGHT, sizeof *fb);
    if (!fb) return 1;
    screen->frameBuffer = (char*)fb;
    screen->desktopName = "Rastra demo";
    if (port > 0) {
        screen->port = port;
    } else {
        screen->probePort = RFB_TRUE;
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);

    rfbInitServer(screen);
    if (screen->listenFd < 0) {
        fprintf(stderr, "demo-server: could not listen\n");
        rfbScreenCleanup(screen);
        free(fb);
        return 1;
    }
    printf("demo-server: serving %dx%d on port %d (%s mode)\n", WIDTH, HEIGHT, screen->port,
           background ? "background" : "foreground");
    fflush(stdout);

    if (background) rfbRunEventLoop(screen, -1, RFB_TRUE);
    for (int frame = 0; !stopRequested && rfbIsActive(screen); frame++) {
        drawFrame(fb, &screen->screenFormat, frame);
        if (background) {
            struct timespec ts = {0, 40 * 1000 * 1000};
            nanosleep(&ts, NULL);
        } else {
            rfbProcessEvents(screen, 40000);
        }
    }

    rfbShutdownServer(screen, RFB_TRUE);
    rfbScreenCleanup(screen);
    free(fb);
    return 0;
}
