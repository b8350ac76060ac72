// Logging and the protocol-extension registry.
#include "common/scoped_lock.h"
#include "server/core/private.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

// Writes time-stamped log lines to stderr and tracks protocol extensions at two levels. One
// registry, linked through the extensions' own next fields, serves the whole process and is
// guarded by extensionLock; each client separately has a list of slots pairing an enabled
// extension with its data. Walking the registry starts with rfbGetExtensionIterator and must end
// with rfbReleaseExtensionIterator, because the lock stays held in between. The per-client
// functions take no lock.
int logEnabled = 1;
// Plain pthread mutexes with static initialisers: usable from any thread at
// any time, including before main() and while the process is shutting down.
pthread_mutex_t logLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t extensionLock = PTHREAD_MUTEX_INITIALIZER;
rfbProtocolExtension* extensionRegistry = nullptr;

void defaultLog(const char* format, ...) {
    if (!logEnabled) return;
    rastra::ScopedLock lock(logLock);
    char stamp[256];
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    strftime(stamp, sizeof stamp - 1, "%d/%m/%Y %X ", &tmv);
    fputs(stamp, stderr);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fflush(stderr);
}

// Compares addresses, not contents. The caller must hold extensionLock.
bool isRegistered(rfbProtocolExtension* e) {
    for (rfbProtocolExtension* p = extensionRegistry; p; p = p->next)
        if (p == e) return true;
    return false;
}

}  // namespace

extern "C" {
rfbLogProc rfbLog = defaultLog;
// Starts out as the same function as rfbLog, so rfbLogEnable(0) silences errors too while the
// defaults are in place.
rfbLogProc rfbErr = defaultLog;

void rfbLogEnable(int enabled) { logEnabled = enabled; }

void rfbLogPerror(const char* text) {
    char buf[256];
    // The GNU strerror_r returns the message, which may lie outside buf, so use msg rather than
    // buf.
    const char* msg = strerror_r(errno, buf, sizeof buf);
    rfbErr("%s: %s\n", text, msg);
}

void rfbRegisterProtocolExtension(rfbProtocolExtension* extension) {
    rastra::ScopedLock lock(extensionLock);
    while (extension) {
        // registration reuses next as the registry link, so read it first
        rfbProtocolExtension* following = extension->next;
        if (!isRegistered(extension)) {
            extension->next = extensionRegistry;
            extensionRegistry = extension;
        }
        extension = following;
    }
}

void rfbUnregisterProtocolExtension(rfbProtocolExtension* extension) {
    rastra::ScopedLock lock(extensionLock);
    while (extension) {
        rfbProtocolExtension* following = extension->next;
        if (extensionRegistry == extension) {
            extensionRegistry = following;
        } else {
            for (rfbProtocolExtension* p = extensionRegistry; p; p = p->next) {
                if (p->next == extension) {
                    p->next = following;
                    break;
                }
            }
        }
        extension = following;
    }
}

rfbProtocolExtension* rfbGetExtensionIterator(void) {
    // Stays locked on return, even when the result is null. Registering or unregistering before
    // the release would block on this same mutex.
    pthread_mutex_lock(&extensionLock);
    return extensionRegistry;
}

void rfbReleaseExtensionIterator(void) { pthread_mutex_unlock(&extensionLock); }

rfbBool rfbEnableExtension(rfbClientPtr client, rfbProtocolExtension* extension, void* data) {
    // On either false return, duplicate or failed allocation, data is not stored and remains the
    // caller's.
    for (rfbExtensionSlot* s = client->enabledExtensions; s; s = s->next)
        if (s->extension == extension) return RFB_FALSE;
    auto* slot = static_cast<rfbExtensionSlot*>(calloc(1, sizeof(rfbExtensionSlot)));
    if (!slot) return RFB_FALSE;
    slot->extension = extension;
    slot->data = data;
    slot->next = client->enabledExtensions;
    client->enabledExtensions = slot;
    return RFB_TRUE;
}

rfbBool rfbDisableExtension(rfbClientPtr client, rfbProtocolExtension* extension) {
    rfbExtensionSlot** link = &client->enabledExtensions;
    while (*link) {
        rfbExtensionSlot* s = *link;
        if (s->extension == extension) {
            *link = s->next;
            // The slot owns its data, so what was passed to rfbEnableExtension must be null or
            // come from malloc.
            free(s->data);
            free(s);
            return RFB_TRUE;
        }
        link = &s->next;
    }
    return RFB_FALSE;
}

void* rfbGetExtensionClientData(rfbClientPtr client, rfbProtocolExtension* extension) {
    // An extension enabled with null data also yields null, but without the log line.
    for (rfbExtensionSlot* s = client->enabledExtensions; s; s = s->next)
        if (s->extension == extension) return s->data;
    rfbLog("Extension is not enabled !\n");
    return nullptr;
}
}  // extern "C"

namespace rastra {
// The locks above are statically initialised; kept so callers that must make
// sure the logger is ready have one name to call.
void initLogLock() {}
}  // namespace rastra
