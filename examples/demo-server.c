/*
 * Demo server: a 640x480 desktop that changes every frame.
 *
 *   demo-server [-port N] [-password P] [-background]
 *
 * - the top band is a colour wave that moves every frame;
 * - the panel at the bottom scrolls up two rows per frame (sent to viewers
 *   as a copy) with fresh stripes appearing at its lower edge;
 * - the pointer moves a cross-shaped cursor, and holding a button paints;
 * - every key press switches the colour theme.
 *
 * Listens on port 5900 (or the first free port above it) unless -port is
 * given.  With -password, viewers authenticate with that password; a second
 * -viewpassword Q gives view-only access.  With -background the library
 * serves viewers on threads of its own and this program only draws.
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
#define WAVE_H 200
#define PANEL_Y 280
#define PANEL_H 200

static volatile sig_atomic_t stopRequested = 0;
static volatile int theme = 0;
static uint32_t* fb;
static rfbScreen* screen;

static void onSignal(int sig) {
    (void)sig;
    stopRequested = 1;
}

static uint32_t rgb(unsigned r, unsigned g, unsigned b) {
    const rfbPixelFormat* f = &screen->screenFormat;
    return ((r & 0xFF) << f->redShift) | ((g & 0xFF) << f->greenShift) | ((b & 0xFF) << f->blueShift);
}

static void drawWave(int frame) {
    for (int y = 0; y < WAVE_H; y++) {
        for (int x = 0; x < WIDTH; x++) {
            unsigned a = (unsigned)(x + frame * 4), b = (unsigned)(y + frame * 2);
            unsigned r = a, g = b, bl = (a + b) / 2;
            if (theme % 3 == 1) {
                r = b;
                g = bl;
                bl = a;
            } else if (theme % 3 == 2) {
                r = g = bl = (a ^ b);
            }
            fb[y * WIDTH + x] = rgb(r, g, bl);
        }
    }
    rfbMarkRectAsModified(screen, 0, 0, WIDTH, WAVE_H);
}

/* Scrolls the panel up by two rows and draws the two new rows. */
static void scrollPanel(int frame) {
    rfbDoCopyRect(screen, 0, PANEL_Y, WIDTH, PANEL_Y + PANEL_H - 2, 0, -2);
    for (int y = PANEL_Y + PANEL_H - 2; y < PANEL_Y + PANEL_H; y++) {
        int stripe = (frame / 8) % 6;
        for (int x = 0; x < WIDTH; x++) {
            int lit = ((x / 40) + stripe) % 2;
            fb[y * WIDTH + x] = lit ? rgb(40 * stripe, 200, 255 - 40 * stripe) : rgb(20, 20, 30);
        }
    }
    rfbMarkRectAsModified(screen, 0, PANEL_Y + PANEL_H - 2, WIDTH, PANEL_Y + PANEL_H);
}

static void onPointer(int buttonMask, int x, int y, rfbClientPtr client) {
    if (buttonMask && x >= 2 && y >= WAVE_H + 2 && x < WIDTH - 2 && y < PANEL_Y - 2) {
        for (int dy = -2; dy <= 2; dy++)
            for (int dx = -2; dx <= 2; dx++) fb[(y + dy) * WIDTH + x + dx] = rgb(255, 255, 0);
        rfbMarkRectAsModified(screen, x - 2, y - 2, x + 3, y + 3);
    }
    rfbDefaultPtrAddEvent(buttonMask, x, y, client);
}

static void onKey(rfbBool down, uint32_t keySym, rfbClientPtr client) {
    (void)client;
    if (down) {
        theme++;
        printf("demo-server: key 0x%x, theme %d\n", (unsigned)keySym, theme % 3);
        fflush(stdout);
    }
}

int main(int argc, char** argv) {
    int port = 0;
    rfbBool background = RFB_FALSE;
    const char* password = NULL;
    const char* viewPassword = NULL;
    screen = rfbGetScreen(&argc, argv, WIDTH, HEIGHT, 8, 3, 4);
    if (!screen) return 1;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-port") == 0 && i + 1 < argc) {
            port = atoi(argv[++i]);
        } else if (strcmp(argv[i], "-password") == 0 && i + 1 < argc) {
            password = argv[++i];
        } else if (strcmp(argv[i], "-viewpassword") == 0 && i + 1 < argc) {
            viewPassword = argv[++i];
        } else if (strcmp(argv[i], "-background") == 0) {
            background = RFB_TRUE;
        } else {
            fprintf(stderr, "usage: %s [-port N] [-password P [-viewpassword Q]] [-background]\n", argv[0]);
            rfbScreenCleanup(screen);
            return 2;
        }
    }

    fb = calloc((size_t)WIDTH * HEIGHT, sizeof *fb);
    if (!fb) return 1;
    screen->frameBuffer = (char*)fb;
    screen->desktopName = "Rastra demo";
    screen->onPointerEvent = onPointer;
    screen->onKeyEvent = onKey;
    if (port > 0) {
        screen->port = port;
    } else {
        screen->probePort = RFB_TRUE;
    }
    static const char* passwords[3];
    if (password) {
        passwords[0] = password;
        passwords[1] = viewPassword;
        passwords[2] = NULL;
        screen->passwordSource = (void*)passwords;
        screen->checkPassword = rfbCheckPasswordByList;
    }

    static char crossShape[] =
        "       x       "
        "       x       "
        "       x       "
        "       x       "
        "       x       "
        "       x       "
        "               "
        "xxxxxx   xxxxxx"
        "               "
        "       x       "
        "       x       "
        "       x       "
        "       x       "
        "       x       "
        "       x       ";
    rfbCursor* cross = rfbMakeXCursor(15, 15, crossShape, NULL);
    if (cross) {
        cross->hotX = 7;
        cross->hotY = 7;
        cross->fgRed = 0xFFFF;
        cross->fgGreen = cross->fgBlue = 0;
        rfbSetCursor(screen, cross);
    }

    for (int y = WAVE_H; y < HEIGHT; y++)
        for (int x = 0; x < WIDTH; x++) fb[y * WIDTH + x] = y < PANEL_Y ? rgb(60, 60, 70) : rgb(20, 20, 30);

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
    printf("demo-server: serving %dx%d on port %d (%s mode%s)\n", WIDTH, HEIGHT, screen->port,
           background ? "background" : "foreground", password ? ", password required" : "");
    fflush(stdout);

    if (background) rfbRunEventLoop(screen, -1, RFB_TRUE);
    for (int frame = 0; !stopRequested && rfbIsActive(screen); frame++) {
        drawWave(frame);
        scrollPanel(frame);
        if (background) {
            struct timespec ts = {0, 40 * 1000 * 1000};
            nanosleep(&ts, NULL);
        } else {
            /* serve for one frame's time */
            struct timespec start, now;
            clock_gettime(CLOCK_MONOTONIC, &start);
            do {
                rfbProcessEvents(screen, 10000);
                clock_gettime(CLOCK_MONOTONIC, &now);
            } while ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) < 40000000L);
        }
    }

    rfbShutdownServer(screen, RFB_TRUE);
    rfbScreenCleanup(screen);
    free(fb);
    return 0;
}
