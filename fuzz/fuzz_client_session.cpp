// Plays arbitrary bytes to the client library as the server.  The first
// byte picks where the bytes start: 0 = at the version string (the whole
// handshake through rfbInitClient, as a recorded session file), otherwise
// after the handshake (a record in the connected state, each message
// preceded by its 8-byte time stamp).  Whatever a server sends must end in
// a failed call, never in a crash, a hang or a leak.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <rastra/rfbclient.h>

#include "fuzz_util.h"

namespace {

char* noPassword(rfbClient*) { return strdup("secret"); }

rfbCredential* someCredential(rfbClient*, int) {
    auto* c = static_cast<rfbCredential*>(calloc(1, sizeof(rfbCredential)));
    c->userCredential.username = strdup("user");
    c->userCredential.password = strdup("password");
    return c;
}

void fromHandshake(const uint8_t* data, size_t size) {
    int fd = memfd_create("session", 0);
    if (fd < 0) return;
    std::string file("vncLog0.0");
    file.append(reinterpret_cast<const char*>(data), size);
    if (write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) {
        close(fd);
        return;
    }
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    rfbClient* client = rfbGetClient(8, 3, 4);
    client->AskPassword = noPassword;
    client->AllocateFrameBuffer = fuzzutil::boundedAllocate;
    client->GetCredential = someCredential;
    char arg0[] = "fuzz", arg1[] = "-play";
    std::string pathArg = path;
    char* argv[] = {arg0, arg1, pathArg.data(), nullptr};
    int argc = 3;
    if (rfbInitClient(client, &argc, argv)) {
        client->playback->noDelay = 1;
        for (int i = 0; i < 10000 && HandleRFBServerMessage(client); i++) {
        }
        free(client->frameBuffer);
        rfbClientCleanup(client);
    }
    close(fd);
}

void connected(const uint8_t* data, size_t size, uint8_t mode) {
    static const rfbPixelFormat formats[] = {
        {32, 24, 0, 1, 255, 255, 255, 16, 8, 0, 0, 0},
        {16, 16, 1, 1, 31, 63, 31, 11, 5, 0, 0, 0},
        {8, 8, 0, 1, 7, 7, 3, 0, 3, 6, 0, 0},
    };
    rfbClient* client = fuzzutil::playbackClient(data, size, formats[mode % 3], 97, 67);
    if (client == nullptr) return;
    DefaultSupportedMessagesUltraVNC(client);
    if (client->frameBuffer != nullptr) {
        for (int i = 0; i < 10000 && HandleRFBServerMessage(client); i++) {
        }
    }
    fuzzutil::freePlaybackClient(client);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        rfbClientLog = fuzzutil::quiet;
        rfbClientErr = fuzzutil::quiet;
        return true;
    }();
    (void)once;
    if (size < 1) return 0;
    if (data[0] == 0)
        fromHandshake(data + 1, size - 1);
    else
        connected(data + 1, size - 1, data[0]);
    return 0;
}
