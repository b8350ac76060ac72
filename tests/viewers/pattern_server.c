/*
 * Pattern server for the viewer interoperability tests.
 *
 *   pattern_server [-port N] [-size WxH] [-bpp 1|2|4] [-password P]
 *                  [-scroll] [-cursor rich|x] [-blocks] [-dump FILE]
 *                  [-cursor-dump FILE] [-background]
 *                  [-httpdir DIR [-httpport N]] [-tls KEY CERT] [-input]
 *
 * Serves a fixed picture (tiles of many colours with sharp edges, a fine
 * grid and rows of glyph-like bit patterns) on 127.0.0.1 only.  Prints
 * "READY <port>" on stdout once it listens, and further lines the test
 * harness reads:
 *
 *   CURSOR w h hotX hotY     the current cursor shape (after -cursor-dump)
 *   DUMPED FILE              the framebuffer was written to FILE
 *   FORMAT bpp depth be tc rmax gmax bmax rshift gshift bshift
 *                            the pixel format of a viewer, at its first update
 *   UPDATE raw=N copyrect=N richcursor=N ... (rectangles sent per encoding)
 *                            rectangles sent to a viewer so far, on change
 *   SCROLLED                 the scroll of -scroll is done (and dumped)
 *   KEY down|up 0xKEYSYM     a key event from a viewer (with -input)
 *   POINTER mask x y         a pointer event from a viewer (with -input)
 *
 * -httpdir serves that directory over HTTP (on -httpport, by default the
 * RFB port minus 100), for browser viewers such as noVNC; -tls gives the
 * key and certificate files for WebSockets inside TLS on the RFB port.
 *
 * -dump writes the framebuffer as a binary PPM at start, on SIGUSR1 and
 * after the scroll.  Channels narrower than 8 bits are widened with
 * (v * 255 + max / 2) / max, which is how the library itself widens them
 * for a true-colour viewer with 8-bit channels; the PPM carries a comment
 * "# max R G B" with the framebuffer's channel maxima so the harness can
 * get the framebuffer values back exactly.
 *
 * SIGTERM or SIGINT shuts the server down cleanly (exit status 0).
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <rastra/rfb.h>

static volatile sig_atomic_t stopRequested = 0;
static volatile sig_atomic_t dumpRequested = 0;

/* Set by the update hook (possibly on an output thread), read by main. */
static pthread_mutex_t stateLock = PTHREAD_MUTEX_INITIALIZER;
static int firstPixelsSent = 0;
static struct timespec firstPixelsAt;

static int width = 320;
static int height = 200;
static int bytesPerPixel = 4;
static const char* dumpFile = NULL;

static void onSignal(int sig) {
    if (sig == SIGUSR1) {
        dumpRequested = 1;
    } else {
        stopRequested = 1;
    }
}

/* ------------------------------------------------------------------ */
/* The picture */

static uint32_t mix(uint32_t v) {
    v ^= v >> 16;
    v *= 0x7feb352dU;
    v ^= v >> 15;
    v *= 0x846ca68bU;
    v ^= v >> 16;
    return v;
}

/* 8-bit RGB of the picture at (x, y).  phase 1 is the content that scrolls
 * into view, so that it differs from what was there before. */
static void patternRgb(int x, int y, int phase, uint8_t rgb[3]) {
    uint32_t tile = mix((uint32_t)(x / 16) * 7919U + (uint32_t)(y / 16) * 104729U + (uint32_t)phase * 15485863U);
    int r = (int)(tile & 0xFF), g = (int)((tile >> 8) & 0xFF), b = (int)((tile >> 16) & 0xFF);
    /* a gradient inside each tile: many distinct colours */
    r ^= (x & 15) << 3;
    g ^= (y & 15) << 3;
    b ^= ((x + y) & 7) << 4;
    /* a one-pixel grid on every tile edge */
    if (x % 16 == 0 || y % 16 == 0) {
        r = 255 - r;
        g = 255 - g;
        b = 255 - b;
    }
    /* text-like rows: 5x7 glyphs in 6x9 cells in the upper part of every 24-row band */
    int band = y % 24, col = x % 6;
    if (band >= 2 && band < 9 && col < 5) {
        uint32_t seed = (uint32_t)(x / 6) * 31U + (uint32_t)(y / 24) * 977U + (uint32_t)phase * 13U;
        uint64_t glyph = (uint64_t)mix(seed) << 32 | mix(seed ^ 0x5bd1e995U); /* 35 bits used */
        if ((glyph >> ((band - 2) * 5 + col)) & 1U) {
            r = (r >> 3) + 16 * phase;
            g = g >> 3;
            b = (b >> 3) + 8;
        } else {
            r = 224 + (r >> 3);
            g = 224 + (g >> 3);
            b = 224 + (b >> 3);
        }
    }
    rgb[0] = (uint8_t)(r & 0xFF);
    rgb[1] = (uint8_t)(g & 0xFF);
    rgb[2] = (uint8_t)(b & 0xFF);
}

static uint32_t narrow(uint8_t v, int max) {
    return ((uint32_t)v * (uint32_t)max + 127U) / 255U;
}

static uint8_t widen(uint32_t v, int max) {
    return (uint8_t)((v * 255U + (uint32_t)max / 2U) / (uint32_t)max);
}

static uint32_t packPixel(const rfbPixelFormat* f, const uint8_t rgb[3]) {
    return narrow(rgb[0], f->redMax) << f->redShift | narrow(rgb[1], f->greenMax) << f->greenShift |
           narrow(rgb[2], f->blueMax) << f->blueShift;
}

static void storePixel(char* at, int bpp, uint32_t v) {
    if (bpp == 1) {
        *(uint8_t*)at = (uint8_t)v;
    } else if (bpp == 2) {
        uint16_t s = (uint16_t)v;
        memcpy(at, &s, 2);
    } else {
        memcpy(at, &v, 4);
    }
}

static uint32_t loadPixel(const char* at, int bpp) {
    if (bpp == 1) return *(const uint8_t*)at;
    if (bpp == 2) {
        uint16_t s;
        memcpy(&s, at, 2);
        return s;
    }
    uint32_t v;
    memcpy(&v, at, 4);
    return v;
}

/* -blocks: large flat areas of a few colours, where run-length encodings
 * beat raw pixels */
static int flatBlocks = 0;

static void blockRgb(int x, int y, int phase, uint8_t rgb[3]) {
    static const uint8_t palette[7][3] = {{250, 250, 250}, {20, 20, 30},  {200, 40, 40}, {40, 160, 60},
                                          {30, 60, 200},   {230, 200, 40}, {120, 120, 120}};
    int i = (x / 23 + (y / 17) * 3 + phase) % 7;
    if ((x / 7 + y / 5) % 11 == 0) i = (i + 3) % 7; /* small spots inside the blocks */
    memcpy(rgb, palette[i], 3);
}

static void paintRect(rfbScreen* screen, int x1, int y1, int x2, int y2, int phase) {
    for (int y = y1; y < y2; y++) {
        for (int x = x1; x < x2; x++) {
            uint8_t rgb[3];
            if (flatBlocks)
                blockRgb(x, y, phase, rgb);
            else
                patternRgb(x, y, phase, rgb);
            storePixel(screen->frameBuffer + (size_t)y * screen->bytesPerRow + (size_t)x * bytesPerPixel,
                       bytesPerPixel, packPixel(&screen->screenFormat, rgb));
        }
    }
}

static void unpackPixel(const rfbPixelFormat* f, uint32_t v, uint8_t rgb[3]) {
    rgb[0] = widen((v >> f->redShift) & f->redMax, f->redMax);
    rgb[1] = widen((v >> f->greenShift) & f->greenMax, f->greenMax);
    rgb[2] = widen((v >> f->blueShift) & f->blueMax, f->blueMax);
}

/* ------------------------------------------------------------------ */
/* Dumps */

static int writeFileAtomically(const char* file, const unsigned char* head, size_t headLen,
                               const unsigned char* body, size_t bodyLen) {
    size_t n = strlen(file) + 8;
    char* tmp = malloc(n);
    if (!tmp) return -1;
    snprintf(tmp, n, "%s.tmp", file);
    FILE* out = fopen(tmp, "wb");
    if (!out) {
        free(tmp);
        return -1;
    }
    int ok = fwrite(head, 1, headLen, out) == headLen && fwrite(body, 1, bodyLen, out) == bodyLen;
    ok = (fclose(out) == 0) && ok;
    if (ok) ok = rename(tmp, file) == 0;
    if (!ok) unlink(tmp);
    free(tmp);
    return ok ? 0 : -1;
}

static void dumpFramebuffer(rfbScreen* screen) {
    if (!dumpFile) return;
    size_t size = (size_t)width * height * 3;
    unsigned char* body = malloc(size);
    if (!body) return;
    const rfbPixelFormat* f = &screen->screenFormat;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            uint32_t v = loadPixel(screen->frameBuffer + (size_t)y * screen->bytesPerRow + (size_t)x * bytesPerPixel,
                                   bytesPerPixel);
            unpackPixel(f, v, body + ((size_t)y * width + x) * 3);
        }
    }
    char head[128];
    int headLen = snprintf(head, sizeof head, "P6\n# max %d %d %d\n%d %d\n255\n", f->redMax, f->greenMax,
                           f->blueMax, width, height);
    if (writeFileAtomically(dumpFile, (unsigned char*)head, (size_t)headLen, body, size) == 0) {
        printf("DUMPED %s\n", dumpFile);
    } else {
        fprintf(stderr, "pattern_server: cannot write %s: %s\n", dumpFile, strerror(errno));
    }
    fflush(stdout);
    free(body);
}

/* Writes the cursor as a PAM with alpha 255 where the mask is set, in the
 * colours a 24-bit viewer is to show: the rich pixels when the cursor has
 * them, else the two colours (high byte of each 16-bit value) of the
 * bitmap form. */
static void dumpCursor(rfbScreen* screen, const char* file) {
    rfbCursor* c = screen->cursor;
    if (!c || !file) return;
    int w = c->width, h = c->height, rowBytes = (w + 7) / 8;
    size_t size = (size_t)w * h * 4;
    unsigned char* body = calloc(size ? size : 1, 1);
    if (!body) return;
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            unsigned char* p = body + ((size_t)y * w + x) * 4;
            int bit = 0x80 >> (x % 8);
            int inMask = c->maskBits && (c->maskBits[y * rowBytes + x / 8] & bit);
            if (c->richPixels) {
                uint32_t v = loadPixel((const char*)c->richPixels + ((size_t)y * w + x) * bytesPerPixel, bytesPerPixel);
                unpackPixel(&screen->screenFormat, v, p);
            } else if (c->shapeBits && (c->shapeBits[y * rowBytes + x / 8] & bit)) {
                p[0] = (unsigned char)(c->fgRed >> 8);
                p[1] = (unsigned char)(c->fgGreen >> 8);
                p[2] = (unsigned char)(c->fgBlue >> 8);
            } else {
                p[0] = (unsigned char)(c->bgRed >> 8);
                p[1] = (unsigned char)(c->bgGreen >> 8);
                p[2] = (unsigned char)(c->bgBlue >> 8);
            }
            p[3] = inMask ? 255 : 0;
        }
    }
    char head[160];
    int headLen = snprintf(head, sizeof head, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
                           w, h);
    if (writeFileAtomically(file, (unsigned char*)head, (size_t)headLen, body, size) == 0) {
        printf("CURSOR %d %d %d %d\n", w, h, c->hotX, c->hotY);
    } else {
        fprintf(stderr, "pattern_server: cannot write %s: %s\n", file, strerror(errno));
    }
    fflush(stdout);
    free(body);
}

/* ------------------------------------------------------------------ */
/* Cursors */

#define RICH_W 19
#define RICH_H 21

/* A colourful arrow-like shape, 19 pixels wide so that mask rows carry
 * padding bits. */
static rfbCursor* makeRichCursor(rfbScreen* screen) {
    int rowBytes = (RICH_W + 7) / 8;
    rfbCursor* c = calloc(1, sizeof *c);
    unsigned char* mask = calloc((size_t)rowBytes * RICH_H, 1);
    unsigned char* pixels = calloc((size_t)RICH_W * RICH_H, (size_t)bytesPerPixel);
    if (!c || !mask || !pixels) {
        free(c);
        free(mask);
        free(pixels);
        return NULL;
    }
    for (int y = 0; y < RICH_H; y++) {
        for (int x = 0; x < RICH_W; x++) {
            /* a wedge from the hot spot, with a notch */
            int inside = x <= y && !(y > 14 && x < 4) && !(x > 9 && y > 16);
            if (inside) mask[y * rowBytes + x / 8] |= (unsigned char)(0x80 >> (x % 8));
            uint8_t rgb[3] = {(uint8_t)(40 + x * 11), (uint8_t)(250 - y * 10), (uint8_t)((x * y * 7) & 0xFF)};
            if (x == y || x == 0) rgb[0] = rgb[1] = rgb[2] = 0; /* a dark outline */
            storePixel((char*)pixels + ((size_t)y * RICH_W + x) * bytesPerPixel, bytesPerPixel,
                       packPixel(&screen->screenFormat, rgb));
        }
    }
    c->ownsRecord = c->ownsMaskBits = c->ownsRichPixels = RFB_TRUE;
    c->width = RICH_W;
    c->height = RICH_H;
    c->hotX = 1;
    c->hotY = 2;
    c->maskBits = mask;
    c->richPixels = pixels;
    return c;
}

static rfbCursor* makeXCursor(void) {
    static char picture[] =
        "xx              "
        "x x             "
        "x  x            "
        "x   x           "
        "x    x          "
        "x     x         "
        "x      x        "
        "x       x       "
        "x        x      "
        "x         x     "
        "x      xxxxx    "
        "x   x  x        "
        "x  x x  x       "
        "x x  x  x       "
        "xx    x  x      "
        "      xxxx      ";
    static char mask[] =
        "xx              "
        "xxx             "
        "xxxx            "
        "xxxxx           "
        "xxxxxx          "
        "xxxxxxx         "
        "xxxxxxxx        "
        "xxxxxxxxx       "
        "xxxxxxxxxx      "
        "xxxxxxxxxxx     "
        "xxxxxxxxxxxx    "
        "xxxxxxxx        "
        "xxxx xxxx       "
        "xxx  xxxx       "
        "xx    xxxx      "
        "      xxxx      ";
    rfbCursor* c = rfbMakeXCursor(16, 16, picture, mask);
    if (c) {
        /* dark red on pale yellow, distinct from black and white; each value
         * is a byte times 0x101, so the high byte and the scaled value agree */
        c->fgRed = 0x9999;
        c->fgGreen = 0x1111;
        c->fgBlue = 0x2222;
        c->bgRed = 0xFFFF;
        c->bgGreen = 0xEEEE;
        c->bgBlue = 0x8888;
        c->hotX = 0;
        c->hotY = 0;
    }
    return c;
}

/* ------------------------------------------------------------------ */
/* Update observation */

/* Rectangles sent per encoding, by display name. */
static const struct {
    const char* name;
    int encoding;
    int pixels; /* carries framebuffer pixels */
} observed[] = {
    {"raw", rfbEncodingRaw, 1},         {"copyrect", rfbEncodingCopyRect, 0},
    {"richcursor", rfbEncodingRichCursor, 0}, {"xcursor", rfbEncodingXCursor, 0},
    {"pointerpos", rfbEncodingPointerPos, 0}, {"rre", rfbEncodingRRE, 1},
    {"corre", rfbEncodingCoRRE, 1},     {"hextile", rfbEncodingHextile, 1},
    {"zlib", rfbEncodingZlib, 1},       {"tight", rfbEncodingTight, 1},
    {"tightpng", rfbEncodingTightPng, 1}, {"ultra", rfbEncodingUltra, 1},
    {"zrle", rfbEncodingZRLE, 1},       {"zywrle", rfbEncodingZYWRLE, 1},
};
#define OBSERVED (int)(sizeof observed / sizeof observed[0])

static void afterUpdate(rfbClientPtr client, int result) {
    (void)result;
    static int last[OBSERVED];
    static int lastShown = 0;
    static int formatShown = 0;
    int now[OBSERVED];
    int pixelRects = 0;
    for (int i = 0; i < OBSERVED; i++) {
        now[i] = rfbStatGetEncodingCountSent(client, observed[i].encoding);
        if (observed[i].pixels) pixelRects += now[i];
    }
    pthread_mutex_lock(&stateLock);
    if (pixelRects > 0 && !formatShown) {
        const rfbPixelFormat* f = &client->format;
        printf("FORMAT %d %d %d %d %d %d %d %d %d %d\n", f->bitsPerPixel, f->depth, f->bigEndian ? 1 : 0,
               f->trueColour ? 1 : 0, f->redMax, f->greenMax, f->blueMax, f->redShift, f->greenShift,
               f->blueShift);
        formatShown = 1;
    }
    if (!lastShown || memcmp(now, last, sizeof now) != 0) {
        printf("UPDATE");
        for (int i = 0; i < OBSERVED; i++) printf(" %s=%d", observed[i].name, now[i]);
        printf("\n");
        memcpy(last, now, sizeof now);
        lastShown = 1;
    }
    fflush(stdout);
    if (pixelRects > 0 && !firstPixelsSent) {
        firstPixelsSent = 1;
        clock_gettime(CLOCK_MONOTONIC, &firstPixelsAt);
    }
    pthread_mutex_unlock(&stateLock);
}

static double secondsSince(const struct timespec* t) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - t->tv_sec) + (double)(now.tv_nsec - t->tv_nsec) / 1e9;
}

/* Moves a block up and to the left with a copy, paints fresh content into
 * the strips it uncovers and marks them. */
static void scroll(rfbScreen* screen) {
    const int x1 = 16, y1 = 24, x2 = width - 16, y2 = height - 24, dx = -6, dy = -10;
    rfbDoCopyRect(screen, x1, y1, x2 + dx, y2 + dy, dx, dy);
    paintRect(screen, x2 + dx, y1, x2, y2, 1);
    paintRect(screen, x1, y2 + dy, x2 + dx, y2, 1);
    rfbMarkRectAsModified(screen, x2 + dx, y1, x2, y2);
    rfbMarkRectAsModified(screen, x1, y2 + dy, x2 + dx, y2);
}

/* ------------------------------------------------------------------ */
/* Input, logged for the harness */

static void onKey(rfbBool down, uint32_t keySym, rfbClientPtr client) {
    (void)client;
    printf("KEY %s 0x%x\n", down ? "down" : "up", (unsigned)keySym);
    fflush(stdout);
}

static void onPointer(int buttonMask, int x, int y, rfbClientPtr client) {
    printf("POINTER %d %d %d\n", buttonMask, x, y);
    fflush(stdout);
    rfbDefaultPtrAddEvent(buttonMask, x, y, client);
}

/* ------------------------------------------------------------------ */

static int usage(const char* self) {
    fprintf(stderr,
            "usage: %s [-port N] [-size WxH] [-bpp 1|2|4] [-password P] [-scroll]\n"
            "          [-cursor rich|x] [-blocks] [-dump FILE] [-cursor-dump FILE] [-background]\n"
            "          [-httpdir DIR [-httpport N]] [-tls KEY CERT] [-input]\n",
            self);
    return 2;
}

int main(int argc, char** argv) {
    int port = 5900;
    const char* password = NULL;
    const char* cursorKind = NULL;
    const char* cursorDump = NULL;
    int doScroll = 0;
    rfbBool background = RFB_FALSE;
    char* httpDir = NULL;
    int httpPort = 0;
    char* tlsKey = NULL;
    char* tlsCert = NULL;
    int logInput = 0;

    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        int hasValue = i + 1 < argc;
        if (strcmp(a, "-port") == 0 && hasValue) {
            port = atoi(argv[++i]);
        } else if (strcmp(a, "-size") == 0 && hasValue) {
            if (sscanf(argv[++i], "%dx%d", &width, &height) != 2 || width < 64 || height < 64 || width > 2000 ||
                height > 2000)
                return usage(argv[0]);
        } else if (strcmp(a, "-bpp") == 0 && hasValue) {
            bytesPerPixel = atoi(argv[++i]);
            if (bytesPerPixel != 1 && bytesPerPixel != 2 && bytesPerPixel != 4) return usage(argv[0]);
        } else if (strcmp(a, "-password") == 0 && hasValue) {
            password = argv[++i];
        } else if (strcmp(a, "-blocks") == 0) {
            flatBlocks = 1;
        } else if (strcmp(a, "-scroll") == 0) {
            doScroll = 1;
        } else if (strcmp(a, "-cursor") == 0 && hasValue) {
            cursorKind = argv[++i];
            if (strcmp(cursorKind, "rich") != 0 && strcmp(cursorKind, "x") != 0) return usage(argv[0]);
        } else if (strcmp(a, "-dump") == 0 && hasValue) {
            dumpFile = argv[++i];
        } else if (strcmp(a, "-cursor-dump") == 0 && hasValue) {
            cursorDump = argv[++i];
        } else if (strcmp(a, "-background") == 0) {
            background = RFB_TRUE;
        } else if (strcmp(a, "-httpdir") == 0 && hasValue) {
            httpDir = argv[++i];
        } else if (strcmp(a, "-httpport") == 0 && hasValue) {
            httpPort = atoi(argv[++i]);
        } else if (strcmp(a, "-tls") == 0 && i + 2 < argc) {
            tlsKey = argv[++i];
            tlsCert = argv[++i];
        } else if (strcmp(a, "-input") == 0) {
            logInput = 1;
        } else {
            return usage(argv[0]);
        }
    }

    /* The library sees no options of ours. */
    int libArgc = 1;
    char* libArgv[] = {argv[0], NULL};
    int bitsPerSample = bytesPerPixel == 2 ? 5 : 8;
    rfbScreen* screen = rfbGetScreen(&libArgc, libArgv, width, height, bitsPerSample, 3, bytesPerPixel);
    if (!screen) return 1;
    char* fb = calloc((size_t)width * height, (size_t)bytesPerPixel);
    if (!fb) return 1;
    screen->frameBuffer = fb;
    screen->desktopName = "Rastra pattern";
    screen->port = port;
    screen->bindAddress = inet_addr("127.0.0.1");
    screen->afterUpdate = afterUpdate;
    screen->httpDir = httpDir;
    screen->httpPort = httpPort;
    screen->sslKeyFile = tlsKey;
    screen->sslCertFile = tlsCert;
    if (logInput) {
        screen->onKeyEvent = onKey;
        screen->onPointerEvent = onPointer;
    }
    const char* passwords[] = {password, NULL};
    if (password) {
        screen->passwordSource = (void*)passwords;
        screen->checkPassword = rfbCheckPasswordByList;
    }
    paintRect(screen, 0, 0, width, height, 0);

    if (cursorKind) {
        rfbCursor* c = strcmp(cursorKind, "rich") == 0 ? makeRichCursor(screen) : makeXCursor();
        if (!c) return 1;
        rfbSetCursor(screen, c);
    }
    dumpCursor(screen, cursorDump);
    dumpFramebuffer(screen);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGUSR1, &sa, NULL);

    rfbInitServer(screen);
    if (screen->listenFd < 0) {
        fprintf(stderr, "pattern_server: could not listen on port %d\n", port);
        rfbScreenCleanup(screen);
        free(fb);
        return 3;
    }
    printf("READY %d\n", screen->port);
    fflush(stdout);

    if (background) rfbRunEventLoop(screen, -1, RFB_TRUE);
    int scrolled = 0;
    while (!stopRequested) {
        if (background) {
            struct timespec pause = {0, 10 * 1000 * 1000};
            nanosleep(&pause, NULL);
        } else {
            rfbProcessEvents(screen, 10000);
        }
        if (dumpRequested) {
            dumpRequested = 0;
            dumpFramebuffer(screen);
        }
        if (doScroll && !scrolled) {
            /* scroll a little after the first pixels went out, so the
             * viewer shows the first picture and then gets a copy */
            pthread_mutex_lock(&stateLock);
            int due = firstPixelsSent && secondsSince(&firstPixelsAt) > 0.3;
            pthread_mutex_unlock(&stateLock);
            if (due) {
                scroll(screen);
                scrolled = 1;
                dumpFramebuffer(screen);
                printf("SCROLLED\n");
                fflush(stdout);
            }
        }
    }

    rfbShutdownServer(screen, RFB_TRUE);
    rfbScreenCleanup(screen);
    free(fb);
    return 0;
}
