/*
 * rastra-snapshot: connects to an RFB ("VNC") server, waits for the first
 * complete framebuffer and writes it to a PNG file.
 *
 *   rastra-snapshot [options] server[:display|:port] out.png
 *
 *   -passwdfile FILE   the password (VNC authentication, and the Plain
 *                      types with -user): the first line of FILE (without
 *                      its line end); without this option it is asked for
 *                      on the terminal
 *   -user NAME         user name for the Plain types (TLSPlain, X509Plain)
 *   -x509ca FILE       CA certificate(s), PEM, that the server's certificate
 *                      must chain to (required by the X509 types); the
 *                      certificate must also name the host connected to
 *   -x509crl FILE      revocation list, PEM, checked for the server's
 *                      certificate
 *   -x509cert FILE     client certificate, PEM, presented with -x509key
 *   -x509key FILE      the client certificate's private key, PEM
 *   -timeout SECONDS   give up after this long (default 10); time spent at
 *                      the password prompt does not count
 *
 * The picture is the desktop without the pointer: the tool asks for cursor
 * shapes, so a server does not draw the pointer into the pixels.
 *
 * Every other option goes to the library (rfbInitClient): -encodings LIST,
 * -compress N, -quality N, -repeaterdest HOST[:PORT], -play FILE (play back
 * a recorded session instead of connecting), ...  The server may also be
 * the path of a local stream socket.  The output file comes last.
 *
 * Exit status: 0 written, 1 failed (with a message on standard error),
 * 2 usage.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <png.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <rastra/rfbclient.h>

static const char* program = "rastra-snapshot";

/* What the session has drawn so far, kept with the record. */
typedef struct Progress {
    MallocFrameBufferProc allocate; /* the library's allocator */
    GetPasswordProc prompt;         /* the library's terminal prompt */
    uint8_t* frameBuffer;           /* the latest one allocated, ours to free */
    uint8_t* covered;               /* one byte per pixel: drawn at least once */
    size_t coveredCount;
    size_t pixelCount;
    int complete;
    char* password; /* from -passwdfile, or null */
    const char* user; /* -user */
    const char* x509ca, *x509crl, *x509cert, *x509key;
} Progress;

static char progressTag;

static Progress* progressOf(rfbClient* client) { return rfbClientGetClientData(client, &progressTag); }

/* ------------------------------------------------------------------ */
/* Callbacks */

static rfbBool allocate(rfbClient* client) {
    Progress* p = progressOf(client);
    rfbBool allocated = p->allocate(client);
    p->frameBuffer = client->frameBuffer;
    if (!allocated) return 0;
    /* a new size (or the first one) starts the count again */
    free(p->covered);
    p->pixelCount = (size_t)client->frameBufferWidth * (size_t)client->frameBufferHeight;
    p->covered = calloc(p->pixelCount ? p->pixelCount : 1, 1);
    p->coveredCount = 0;
    if (p->covered == NULL) {
        fprintf(stderr, "%s: out of memory\n", program);
        return 0;
    }
    return RFB_TRUE;
}

static void drawn(rfbClient* client, int x, int y, int w, int h) {
    Progress* p = progressOf(client);
    if (p->covered == NULL) return;
    int x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y;
    int x1 = x + w > client->frameBufferWidth ? client->frameBufferWidth : x + w;
    int y1 = y + h > client->frameBufferHeight ? client->frameBufferHeight : y + h;
    for (int row = y0; row < y1; row++) {
        uint8_t* line = p->covered + (size_t)row * (size_t)client->frameBufferWidth;
        for (int col = x0; col < x1; col++) {
            if (!line[col]) {
                line[col] = 1;
                p->coveredCount++;
            }
        }
    }
}

static void updateDone(rfbClient* client) {
    Progress* p = progressOf(client);
    if (p->pixelCount > 0 && p->coveredCount == p->pixelCount) p->complete = 1;
}

static char* passwordFromFile(rfbClient* client) {
    Progress* p = progressOf(client);
    return strdup(p->password);
}

static void onAlarm(int sig) {
    (void)sig;
    static const char text[] = "rastra-snapshot: timed out\n";
    ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
    (void)ignored;
    _exit(1);
}

/* The prompt may wait for a person; the time-out pauses meanwhile. */
static char* promptPassword(rfbClient* client) {
    unsigned left = alarm(0);
    char* text = progressOf(client)->prompt(client);
    if (left > 0) alarm(left);
    return text;
}

static void wipe(char* text) {
    if (text == NULL) return;
    volatile char* v = text;
    while (*v) *v++ = '\0';
    free(text);
}

/* The library's prompt keeps only what VNC authentication uses (eight
 * characters); a Plain password is asked for here in full. */
static char* promptLine(const char* what) {
    unsigned left = alarm(0);
    char line[256];
    size_t kept = 0;
    struct termios saved, quiet;
    int restore = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (restore) {
        quiet = saved;
        quiet.c_lflag &= ~(tcflag_t)ECHO;
        restore = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    fprintf(stderr, "%s: ", what);
    fflush(stderr);
    for (;;) {
        int c = fgetc(stdin);
        if (c == EOF || c == '\n') break;
        if (kept + 1 < sizeof line) line[kept++] = (char)c;
    }
    line[kept] = '\0';
    if (restore) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    fputs("\n", stderr);
    char* text = strdup(line);
    for (volatile char* v = line; v < line + sizeof line; v++) *v = '\0';
    if (left > 0) alarm(left);
    return text;
}

/* NULL stays NULL; false only when a copy could not be made. */
static int copyText(char** to, const char* from) {
    *to = from != NULL ? strdup(from) : NULL;
    return from == NULL || *to != NULL;
}

/* The library frees the record and every text in it. */
static rfbCredential* credential(rfbClient* client, int type) {
    Progress* p = progressOf(client);
    rfbCredential* c = calloc(1, sizeof *c);
    if (c == NULL) {
        fprintf(stderr, "%s: out of memory\n", program);
        return NULL;
    }
    if (type == rfbCredentialTypeX509) {
        if (p->x509ca == NULL) {
            fprintf(stderr, "%s: the server's certificate needs checking: give -x509ca FILE\n", program);
            free(c);
            return NULL;
        }
        if (!copyText(&c->x509Credential.x509CACertFile, p->x509ca) ||
            !copyText(&c->x509Credential.x509CACrlFile, p->x509crl) ||
            !copyText(&c->x509Credential.x509ClientCertFile, p->x509cert) ||
            !copyText(&c->x509Credential.x509ClientKeyFile, p->x509key)) {
            fprintf(stderr, "%s: out of memory\n", program);
            free(c->x509Credential.x509CACertFile);
            free(c->x509Credential.x509CACrlFile);
            free(c->x509Credential.x509ClientCertFile);
            free(c->x509Credential.x509ClientKeyFile);
            free(c);
            return NULL;
        }
        c->x509Credential.x509CrlVerifyMode = p->x509crl != NULL ? rfbX509CrlVerifyClient : rfbX509CrlVerifyNone;
        return c;
    }
    if (type == rfbCredentialTypeUser) {
        if (p->user == NULL) {
            fprintf(stderr, "%s: the server asks for a user name: give -user NAME\n", program);
            free(c);
            return NULL;
        }
        c->userCredential.username = strdup(p->user);
        c->userCredential.password = p->password != NULL ? strdup(p->password) : promptLine("Password");
        if (c->userCredential.username == NULL || c->userCredential.password == NULL) {
            fprintf(stderr, "%s: out of memory\n", program);
            free(c->userCredential.username);
            wipe(c->userCredential.password);
            free(c);
            return NULL;
        }
        return c;
    }
    fprintf(stderr, "%s: the server asks for an unknown kind of credential (%d)\n", program, type);
    free(c);
    return NULL;
}

/* ------------------------------------------------------------------ */

/* The first line of the file, without its line end; null on failure. */
static char* readPasswordFile(const char* path) {
    FILE* f = fopen(path, "r");
    if (f == NULL) {
        fprintf(stderr, "%s: %s: %s\n", program, path, strerror(errno));
        return NULL;
    }
    char line[256];
    char* text = NULL;
    if (fgets(line, sizeof line, f) != NULL) {
        line[strcspn(line, "\r\n")] = '\0';
        text = strdup(line);
    } else {
        fprintf(stderr, "%s: %s: empty file\n", program, path);
    }
    memset(line, 0, sizeof line);
    fclose(f);
    return text;
}

/* Channel value scaled to 0..255. */
static uint8_t channel(uint32_t pixel, int shift, unsigned max) {
    if (max == 0) return 0;
    uint32_t v = (pixel >> shift) & max;
    return max == 255 ? (uint8_t)v : (uint8_t)((v * 255U + max / 2) / max);
}

/* Writes the framebuffer as 8-bit RGB, converting through the record's
 * pixel format so that byte order and channel layout do not matter. */
static int writePng(rfbClient* client, const char* path) {
    const rfbPixelFormat* pf = &client->pixelFormat;
    const int w = client->frameBufferWidth, h = client->frameBufferHeight;
    const int bytes = pf->bitsPerPixel / 8;
    if (!pf->trueColour || (bytes != 1 && bytes != 2 && bytes != 4)) {
        fprintf(stderr, "%s: unsupported pixel format\n", program);
        return 0;
    }
    FILE* f = fopen(path, "wb");
    if (f == NULL) {
        fprintf(stderr, "%s: %s: %s\n", program, path, strerror(errno));
        return 0;
    }
    uint8_t* volatile row = malloc((size_t)w * 3 + 1);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
    png_infop info = png ? png_create_info_struct(png) : NULL;
    if (row == NULL || png == NULL || info == NULL) {
        png_destroy_write_struct(&png, &info);
        free(row);
        fclose(f);
        fprintf(stderr, "%s: out of memory\n", program);
        return 0;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        free(row);
        fclose(f);
        fprintf(stderr, "%s: %s: writing the PNG failed\n", program, path);
        return 0;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, (png_uint_32)w, (png_uint_32)h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < h; y++) {
        const uint8_t* src = client->frameBuffer + (size_t)y * (size_t)w * (size_t)bytes;
        for (int x = 0; x < w; x++, src += bytes) {
            uint32_t v = 0;
            for (int b = 0; b < bytes; b++) v |= (uint32_t)src[b] << (8 * (pf->bigEndian ? bytes - 1 - b : b));
            row[3 * x] = channel(v, pf->redShift, pf->redMax);
            row[3 * x + 1] = channel(v, pf->greenShift, pf->greenMax);
            row[3 * x + 2] = channel(v, pf->blueShift, pf->blueMax);
        }
        png_write_row(png, row);
    }
    png_write_end(png, NULL);
    png_destroy_write_struct(&png, &info);
    free(row);
    if (fclose(f) != 0) {
        fprintf(stderr, "%s: %s: %s\n", program, path, strerror(errno));
        return 0;
    }
    return 1;
}

static int usage(void) {
    fprintf(stderr,
            "usage: %s [-passwdfile FILE] [-user NAME] [-x509ca FILE] [-x509crl FILE]\n"
            "       [-x509cert FILE -x509key FILE] [-timeout SECONDS] [library options]\n"
            "       server[:display|:port] out.png\n"
            "       %s [options] -play session.vncrec out.png\n",
            program, program);
    return 2;
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    const char* passwdFile = NULL;
    const char *user = NULL, *x509ca = NULL, *x509crl = NULL, *x509cert = NULL, *x509key = NULL;
    long timeout = 10;

    /* Our own options out, the rest (and argv[0]) for the library. */
    char** args = calloc((size_t)argc + 1, sizeof *args);
    if (args == NULL) return 1;
    int count = 0;
    args[count++] = argv[0];
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-passwdfile") == 0 && i + 1 < argc) {
            passwdFile = argv[++i];
        } else if (strcmp(argv[i], "-user") == 0 && i + 1 < argc) {
            user = argv[++i];
        } else if (strcmp(argv[i], "-x509ca") == 0 && i + 1 < argc) {
            x509ca = argv[++i];
        } else if (strcmp(argv[i], "-x509crl") == 0 && i + 1 < argc) {
            x509crl = argv[++i];
        } else if (strcmp(argv[i], "-x509cert") == 0 && i + 1 < argc) {
            x509cert = argv[++i];
        } else if (strcmp(argv[i], "-x509key") == 0 && i + 1 < argc) {
            x509key = argv[++i];
        } else if (strcmp(argv[i], "-timeout") == 0 && i + 1 < argc) {
            char* end;
            timeout = strtol(argv[++i], &end, 10);
            if (*end != '\0' || timeout <= 0 || timeout > 86400) {
                free(args);
                return usage();
            }
        } else if (strcmp(argv[i], "-help") == 0 || strcmp(argv[i], "--help") == 0) {
            free(args);
            return usage();
        } else {
            args[count++] = argv[i];
        }
    }
    /* the library presents a client certificate only with its key */
    if (count < 3 || (x509cert == NULL) != (x509key == NULL)) {
        free(args);
        return usage();
    }
    const char* outFile = args[--count];
    args[count] = NULL;

    signal(SIGPIPE, SIG_IGN);

    Progress progress;
    memset(&progress, 0, sizeof progress);
    progress.user = user;
    progress.x509ca = x509ca;
    progress.x509crl = x509crl;
    progress.x509cert = x509cert;
    progress.x509key = x509key;
    if (passwdFile != NULL) {
        progress.password = readPasswordFile(passwdFile);
        if (progress.password == NULL) {
            free(args);
            return 1;
        }
    }

    rfbClient* client = rfbGetClient(8, 3, 4);
    if (client == NULL) {
        wipe(progress.password);
        free(args);
        return 1;
    }
    rfbClientSetClientData(client, &progressTag, &progress);
    progress.allocate = client->AllocateFrameBuffer;
    progress.prompt = client->AskPassword;
    client->AllocateFrameBuffer = allocate;
    client->FrameBufferUpdated = drawn;
    client->UpdateCompleted = updateDone;
    client->AskPassword = progress.password != NULL ? passwordFromFile : promptPassword;
    client->GetCredential = credential;
    /* with cursor shapes the server leaves the pointer out of the pixels,
     * so the picture is the desktop itself, as a screenshot shows it */
    client->requestCursorShapes = RFB_TRUE;

    /* A server that stops answering in the middle of the handshake would
     * otherwise keep us forever. */
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onAlarm;
    sigaction(SIGALRM, &sa, NULL);
    alarm((unsigned)timeout);

    if (!rfbInitClient(client, &count, args)) {
        alarm(0);
        /* the record is gone, but a framebuffer it got stays ours */
        fprintf(stderr, "%s: could not connect\n", program);
        free(progress.frameBuffer);
        free(progress.covered);
        wipe(progress.password);
        free(args);
        return 1;
    }
    unsigned left = alarm(0);
    if (left == 0) left = 1;
    const double deadline = now() + left;
    /* backstop for a server that stalls in the middle of a message */
    alarm(left + 2);

    int ok = 0;
    const char* failure = NULL;
    while (!progress.complete) {
        if (now() >= deadline) {
            failure = "timed out waiting for a complete framebuffer";
            break;
        }
        int r = WaitForMessage(client, 100000);
        if (r < 0) {
            failure = "waiting for the server failed";
            break;
        }
        if (r == 0) continue;
        if (!HandleRFBServerMessage(client)) {
            failure = "the connection ended before a complete framebuffer arrived";
            break;
        }
    }
    alarm(0);
    if (progress.complete) {
        ok = writePng(client, outFile);
    } else {
        fprintf(stderr, "%s: %s\n", program, failure);
    }

    free(client->frameBuffer);
    rfbClientCleanup(client);
    free(progress.covered);
    wipe(progress.password);
    free(args);
    return ok ? 0 : 1;
}
