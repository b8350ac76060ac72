/*
 * rastra-record: records a session with an RFB ("VNC") server into a
 * vncrec file that the library (and rastra-snapshot -play) can play back.
 *
 *   rastra-record [options] server[:display|:port] out.vncrec [-seconds N]
 *
 *   -seconds N         record for N seconds (default 5), or until the server
 *                      closes the connection
 *   -passwdfile FILE   password for VNC authentication: the first line of
 *                      FILE (without its line end); without this option the
 *                      library asks on the terminal
 *
 * Every other option goes to the library (rfbInitClient): -encodings LIST,
 * -compress N, -quality N, -repeaterdest HOST[:PORT], ...  The output file
 * is the last argument that is not one of our options.  SIGINT or SIGTERM
 * ends the recording early, leaving a complete file.
 *
 * Exit status: 0 recorded, 1 failed (with a message on standard error),
 * 2 usage.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <stdint.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <rastra/rfbclient.h>

static const char* program = "rastra-record";
static volatile sig_atomic_t stopRequested = 0;
static char* password = NULL;
static MallocFrameBufferProc libraryAllocate;
static uint8_t* frameBuffer; /* the latest one allocated, ours to free */

static rfbBool allocate(rfbClient* client) {
    rfbBool ok = libraryAllocate(client);
    frameBuffer = client->frameBuffer;
    return ok;
}

static void onSignal(int sig) {
    (void)sig;
    stopRequested = 1;
}

static char* passwordFromFile(rfbClient* client) {
    (void)client;
    return strdup(password);
}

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

static void wipe(char* text) {
    if (text == NULL) return;
    volatile char* v = text;
    while (*v) *v++ = '\0';
    free(text);
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int usage(void) {
    fprintf(stderr,
            "usage: %s [-passwdfile FILE] [library options] server[:display|:port] out.vncrec [-seconds N]\n",
            program);
    return 2;
}

int main(int argc, char** argv) {
    const char* passwdFile = NULL;
    double seconds = 5;

    char** args = calloc((size_t)argc + 1, sizeof *args);
    if (args == NULL) return 1;
    int count = 0;
    args[count++] = argv[0];
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-seconds") == 0 && i + 1 < argc) {
            char* end;
            seconds = strtod(argv[++i], &end);
            if (*end != '\0' || !(seconds > 0) || seconds > 86400 * 365.0) {
                free(args);
                return usage();
            }
        } else if (strcmp(argv[i], "-passwdfile") == 0 && i + 1 < argc) {
            passwdFile = argv[++i];
        } else if (strcmp(argv[i], "-help") == 0 || strcmp(argv[i], "--help") == 0) {
            free(args);
            return usage();
        } else {
            args[count++] = argv[i];
        }
    }
    if (count < 3) {
        free(args);
        return usage();
    }
    const char* outFile = args[--count];
    args[count] = NULL;

    signal(SIGPIPE, SIG_IGN);
    if (passwdFile != NULL && (password = readPasswordFile(passwdFile)) == NULL) {
        free(args);
        return 1;
    }

    rfbClient* client = rfbGetClient(8, 3, 4);
    if (client == NULL) {
        wipe(password);
        free(args);
        return 1;
    }
    if (password != NULL) client->AskPassword = passwordFromFile;
    /* the pointer as shapes, not drawn into the recorded pixels */
    client->requestCursorShapes = RFB_TRUE;
    libraryAllocate = client->AllocateFrameBuffer;
    client->AllocateFrameBuffer = allocate;
    /* before rfbInitClient, so that the file holds the handshake too */
    if (!rfbClientRecordSession(client, outFile)) {
        rfbClientCleanup(client);
        wipe(password);
        free(args);
        return 1;
    }
    if (!rfbInitClient(client, &count, args)) {
        /* the record is gone, but a framebuffer it got stays ours */
        fprintf(stderr, "%s: could not connect\n", program);
        free(frameBuffer);
        wipe(password);
        free(args);
        return 1;
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);

    const double end = now() + seconds;
    int ok = 1;
    long messages = 0;
    while (!stopRequested) {
        double left = end - now();
        if (left <= 0) break;
        unsigned usecs = left < 0.1 ? (unsigned)(left * 1e6) + 1 : 100000;
        int r = WaitForMessage(client, usecs);
        if (r < 0) {
            if (errno == EINTR) continue;
            fprintf(stderr, "%s: waiting for the server failed\n", program);
            ok = 0;
            break;
        }
        if (r == 0) continue;
        if (!HandleRFBServerMessage(client)) {
            /* the server went (or sent what we cannot read): what came
             * before is a complete recording */
            fprintf(stderr, "%s: the session ended\n", program);
            break;
        }
        messages++;
    }
    fprintf(stderr, "%s: %ld messages recorded to %s\n", program, messages, outFile);

    free(client->frameBuffer);
    rfbClientCleanup(client); /* closes the file */
    wipe(password);
    free(args);
    return ok ? 0 : 1;
}
