/*
 * Demo server: a 640x480 desktop that changes every frame.
 *
 *   demo-server [-port N] [-password P [-viewpassword Q]] [-background] [-browser]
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
 *
 * With -browser the demo also serves the noVNC web viewer (Debian's package
 * novnc, from /usr/share/novnc) over HTTP on the RFB port minus 100, and
 * takes noVNC's WebSocket connection on the RFB port, plain (ws://) or inside
 * TLS (wss://).  For TLS it makes a key and a self-signed certificate on its
 * first run and keeps them in $XDG_CONFIG_HOME/rastra (or ~/.config/rastra):
 * demo-key.pem (mode 0600) and demo-cert.pem.  It prints the addresses to
 * open in a browser.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <rastra/rfb.h>

#define NOVNC_DIR "/usr/share/novnc"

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

/* ------------------------------------------------------------------ */
/* The browser path: a key and a self-signed certificate for wss:// */

/* $XDG_CONFIG_HOME/rastra or ~/.config/rastra, made (mode 0700) if missing.
 * Returns a malloc'ed path or NULL. */
static char* configDir(void) {
    const char* xdg = getenv("XDG_CONFIG_HOME");
    const char* home = getenv("HOME");
    char base[4096];
    int n0;
    if (xdg && xdg[0] == '/') {
        n0 = snprintf(base, sizeof base, "%s", xdg);
    } else if (home && home[0] == '/') {
        n0 = snprintf(base, sizeof base, "%s/.config", home);
    } else {
        fprintf(stderr, "demo-server: neither XDG_CONFIG_HOME nor HOME is set to an absolute path\n");
        return NULL;
    }
    if (n0 < 0 || (size_t)n0 >= sizeof base) return NULL;
    /* a missing base directory is made private, as for any user's config */
    if (mkdir(base, 0700) != 0 && errno != EEXIST) {
        fprintf(stderr, "demo-server: cannot make %s: %s\n", base, strerror(errno));
        return NULL;
    }
    size_t n = strlen(base) + sizeof "/rastra";
    char* dir = malloc(n);
    if (!dir) return NULL;
    snprintf(dir, n, "%s/rastra", base);
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
        fprintf(stderr, "demo-server: cannot make %s: %s\n", dir, strerror(errno));
        free(dir);
        return NULL;
    }
    return dir;
}

static char* joinPath(const char* dir, const char* name) {
    size_t n = strlen(dir) + strlen(name) + 2;
    char* p = malloc(n);
    if (p) snprintf(p, n, "%s/%s", dir, name);
    return p;
}

static int addSubjectAltNames(X509* cert) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, NULL, NULL, 0);
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(NULL, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    if (!ext) return 0;
    int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    return ok;
}

/* Writes a new P-256 key (to keyFile, created with mode 0600 so that it is
 * never readable by others, not even for a moment) and a self-signed
 * certificate for localhost valid for a year. */
static int makeCertificate(const char* keyFile, const char* certFile) {
    int ok = 0;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    FILE* out = NULL;
    unsigned char serial[16];
    BIGNUM* bn = NULL;
    if (!key || !cert || RAND_bytes(serial, sizeof serial) != 1) goto done;
    serial[0] &= 0x7F; /* a positive serial number */
    bn = BN_bin2bn(serial, sizeof serial, NULL);
    if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert))) goto done;
    X509_NAME* name = X509_get_subject_name(cert);
    if (!X509_set_version(cert, 2) || !X509_gmtime_adj(X509_getm_notBefore(cert), -60) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 24 * 3600) || !X509_set_pubkey(cert, key) ||
        !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)"localhost", -1, -1, 0) ||
        !X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, (const unsigned char*)"Rastra demo", -1, -1, 0) ||
        !X509_set_issuer_name(cert, name) || !addSubjectAltNames(cert) || !X509_sign(cert, key, EVP_sha256()))
        goto done;

    unlink(keyFile);
    int fd = open(keyFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0 || !(out = fdopen(fd, "w"))) {
        fprintf(stderr, "demo-server: cannot write %s: %s\n", keyFile, strerror(errno));
        if (fd >= 0) close(fd);
        goto done;
    }
    ok = PEM_write_PrivateKey(out, key, NULL, NULL, 0, NULL, NULL) == 1;
    ok = (fclose(out) == 0) && ok;
    out = NULL;
    if (!ok) goto done;

    unlink(certFile);
    fd = open(certFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    ok = 0;
    if (fd < 0 || !(out = fdopen(fd, "w"))) {
        fprintf(stderr, "demo-server: cannot write %s: %s\n", certFile, strerror(errno));
        if (fd >= 0) close(fd);
        goto done;
    }
    ok = PEM_write_X509(out, cert) == 1;
    ok = (fclose(out) == 0) && ok;
    out = NULL;
done:
    if (!ok) fprintf(stderr, "demo-server: could not make a key and certificate\n");
    BN_free(bn);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

/* Prints the SHA-256 fingerprint of the certificate, to compare with what
 * the browser shows. */
static void printFingerprint(const char* certFile) {
    FILE* in = fopen(certFile, "r");
    if (!in) return;
    X509* cert = PEM_read_X509(in, NULL, NULL, NULL);
    fclose(in);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (cert && X509_digest(cert, EVP_sha256(), md, &len)) {
        printf("demo-server: certificate %s, SHA-256 fingerprint ", certFile);
        for (unsigned int i = 0; i < len; i++) printf("%02X%s", md[i], i + 1 < len ? ":" : "\n");
    }
    X509_free(cert);
}

/* Finds or makes the demo's key and certificate. */
static int browserCredentials(char** keyFile, char** certFile) {
    char* dir = configDir();
    if (!dir) return 0;
    *keyFile = joinPath(dir, "demo-key.pem");
    *certFile = joinPath(dir, "demo-cert.pem");
    free(dir);
    if (!*keyFile || !*certFile) return 0;
    struct stat k, c;
    if (stat(*keyFile, &k) == 0 && stat(*certFile, &c) == 0) {
        if (k.st_mode & 077)
            fprintf(stderr, "demo-server: warning: %s is readable by others (chmod 600 it)\n", *keyFile);
        return 1;
    }
    printf("demo-server: making a key and a self-signed certificate in %s\n", *certFile);
    return makeCertificate(*keyFile, *certFile);
}

int main(int argc, char** argv) {
    int port = 0;
    rfbBool background = RFB_FALSE;
    rfbBool browser = RFB_FALSE;
    char* keyFile = NULL;
    char* certFile = NULL;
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
        } else if (strcmp(argv[i], "-browser") == 0) {
            browser = RFB_TRUE;
        } else {
            fprintf(stderr, "usage: %s [-port N] [-password P [-viewpassword Q]] [-background] [-browser]\n",
                    argv[0]);
            rfbScreenCleanup(screen);
            return 2;
        }
    }

    static char novncDir[] = NOVNC_DIR;
    if (browser) {
        if (access(NOVNC_DIR "/vnc.html", R_OK) != 0) {
            fprintf(stderr, "demo-server: -browser needs noVNC in %s (Debian's package novnc; "
                            "scripts/install-browser.sh installs it)\n", NOVNC_DIR);
            rfbScreenCleanup(screen);
            return 1;
        }
        if (!browserCredentials(&keyFile, &certFile)) {
            rfbScreenCleanup(screen);
            free(keyFile);
            free(certFile);
            return 1;
        }
        /* the HTTP server goes on the RFB port minus 100; WebSockets, plain
         * or inside TLS, are told apart on the RFB port itself */
        screen->httpDir = novncDir;
        screen->sslKeyFile = keyFile;
        screen->sslCertFile = certFile;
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
    if (screen->listenFd < 0 || (browser && screen->httpListenFd < 0)) {
        if (screen->listenFd < 0)
            fprintf(stderr, "demo-server: could not listen\n");
        else
            fprintf(stderr, "demo-server: could not listen for HTTP on port %d\n", screen->httpPort);
        rfbShutdownServer(screen, RFB_TRUE);
        rfbScreenCleanup(screen);
        free(fb);
        free(keyFile);
        free(certFile);
        return 1;
    }
    printf("demo-server: serving %dx%d on port %d (%s mode%s)\n", WIDTH, HEIGHT, screen->port,
           background ? "background" : "foreground", password ? ", password required" : "");
    if (browser) {
        /* noVNC's page takes the RFB port from the address; localhost stands
         * for this machine, any of its names works from elsewhere */
        const char* query = "autoconnect=true&resize=scale";
        printf("demo-server: noVNC on http://localhost:%d/ - open in a browser:\n", screen->httpPort);
        printf("  plain:    http://localhost:%d/vnc.html?host=localhost&port=%d&%s\n", screen->httpPort,
               screen->port, query);
        printf("  with TLS: http://localhost:%d/vnc.html?host=localhost&port=%d&encrypt=1&%s\n", screen->httpPort,
               screen->port, query);
        printf("  (for TLS, first open https://localhost:%d/ and accept the self-signed certificate;\n"
               "   that page itself then shows an error, which is expected)\n",
               screen->port);
        printFingerprint(certFile);
    }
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
    free(keyFile);
    free(certFile);
    return 0;
}
