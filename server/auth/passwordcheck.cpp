// The two password checks of VNC authentication: the default one reads the
// obscured password file, rfbCheckPasswordByList tries a list of plain
// passwords of which the later ones may grant view-only access.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "server/core/private.h"

namespace {

// The response is at most one challenge long; anything else cannot match.
bool usableLength(int length) { return length > 0 && length <= CHALLENGESIZE; }

void logFailure(rfbClientPtr client) {
    rfbErr("authProcessClientMessage: authentication failed from %s\n", client->host ? client->host : "");
}

}  // namespace

rfbBool rfbDefaultPasswordCheck(rfbClientPtr client, const char* response, int length) {
    const char* file = static_cast<const char*>(client->screen->passwordSource);
    char* passwd = file ? rfbDecryptPasswdFromFile(file) : nullptr;
    if (!passwd) {
        rfbErr("Couldn't read password file: %s\n", file ? file : "");
        return RFB_FALSE;
    }

    // Encrypting in place also uses the challenge up.
    rfbEncryptBytes(client->challengeBytes, passwd);
    OPENSSL_cleanse(passwd, 9);  // the whole allocation, padding included
    free(passwd);

    if (!usableLength(length) || CRYPTO_memcmp(client->challengeBytes, response, static_cast<size_t>(length)) != 0) {
        logFailure(client);
        return RFB_FALSE;
    }
    return RFB_TRUE;
}

extern "C" rfbBool rfbCheckPasswordByList(rfbClientPtr client, const char* response, int length) {
    const auto* const* passwords = static_cast<const char* const*>(client->screen->passwordSource);
    if (passwords && usableLength(length)) {
        for (int i = 0; passwords[i]; i++) {
            unsigned char expected[CHALLENGESIZE];
            memcpy(expected, client->challengeBytes, sizeof expected);
            rfbEncryptBytes(expected, passwords[i]);
            const bool match = CRYPTO_memcmp(expected, response, static_cast<size_t>(length)) == 0;
            OPENSSL_cleanse(expected, sizeof expected);
            if (match) {
                if (i >= client->screen->firstViewOnlyPassword) client->viewOnly = RFB_TRUE;
                return RFB_TRUE;
            }
        }
    }
    logFailure(client);
    return RFB_FALSE;
}
