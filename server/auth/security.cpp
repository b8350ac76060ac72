// Security-type negotiation between the version exchange and ClientInit:
// the registry of extra security types, the offer made to each viewer, the
// built-in types None and VNC authentication, and the SecurityResult.
#include <cstdint>
#include <cstring>

#include "protocol/rfbswap.h"
#include "server/core/private.h"

using rastra::wire::put32;

namespace {

// Most recently registered first; linked through the handlers' own next
// fields. Changed only at start-up, so it has no lock.
rfbSecurityHandler* securityHandlers = nullptr;

// The count travels in one byte, and 255 types would leave no room to grow.
constexpr int kMaxOfferedTypes = 254;

struct Offer {
    int count = 0;
    uint8_t types[kMaxOfferedTypes];
};

bool isRegistered(const rfbSecurityHandler* handler) {
    for (const rfbSecurityHandler* h = securityHandlers; h; h = h->next)
        if (h == handler) return true;
    return false;
}

uint8_t builtInType(rfbClientPtr cl) {
    // A reverse connection was opened by us to a viewer the user chose.
    if (!cl->screen->passwordSource || cl->isReverse) return rfbSecurityNone;
    return rfbSecurityVncAuth;
}

bool uses33Style(rfbClientPtr cl) { return cl->peerMajor == 3 && cl->peerMinor <= 6; }

// The same offer is rebuilt when the viewer answers, so what is accepted is
// exactly what was offered.
void buildOffer(rfbClientPtr cl, Offer& offer) {
    offer.types[offer.count++] = builtInType(cl);
    for (const rfbSecurityHandler* h = securityHandlers; h && offer.count < kMaxOfferedTypes; h = h->next) {
        if (!memchr(offer.types, h->type, static_cast<size_t>(offer.count))) offer.types[offer.count++] = h->type;
    }
}

const rfbSecurityHandler* registeredHandlerFor(uint8_t type) {
    for (const rfbSecurityHandler* h = securityHandlers; h; h = h->next)
        if (h->type == type) return h;
    return nullptr;
}

// A challenge serves one check only. Fresh unknown bytes rather than zeros,
// so that nothing could ever be checked again against a predictable value.
void discardChallenge(rfbClientPtr cl) { rfbRandomBytes(cl->challengeBytes); }

bool writeResult(rfbClientPtr cl, uint32_t result) {
    char buf[4];
    put32(buf, result);
    return rfbWriteExact(cl, buf, sizeof buf) >= 0;
}

void sendChallenge(rfbClientPtr cl) {
    rfbRandomBytes(cl->challengeBytes);
    if (rfbWriteExact(cl, reinterpret_cast<const char*>(cl->challengeBytes), CHALLENGESIZE) < 0) {
        rfbLogPerror("rfbAuthNewClient: write");
        discardChallenge(cl);
        rfbCloseClient(cl);
        return;
    }
    cl->state = rfbStateAuthentication;
}

void noneHandler(rfbClientPtr cl) {
    const bool implicitClientInit = cl->peerMinor == 889;
    if (cl->peerMajor == 3 && cl->peerMinor > 7 && !implicitClientInit) {
        rfbLog("rfbProcessClientSecurityType: returning securityResult for client rfb version >= 3.8\n");
        if (!writeResult(cl, rfbVncAuthOK)) {
            rfbLogPerror("rfbAuthProcessClientMessage: write");
            rfbCloseClient(cl);
            return;
        }
    }
    if (implicitClientInit) {
        // Such viewers send no ClientInit after None: act on it at once.
        cl->state = rfbStateInitialisationShared;
        rfbProcessClientMessage(cl);
        return;
    }
    cl->state = rfbStateInitialisation;
}

}  // namespace

extern "C" {

void rfbRegisterSecurityHandler(rfbSecurityHandler* handler) {
    while (handler) {
        rfbSecurityHandler* following = handler->next;  // relinking below overwrites it
        if (!isRegistered(handler)) {
            handler->next = securityHandlers;
            securityHandlers = handler;
        }
        handler = following;
    }
}

void rfbUnregisterSecurityHandler(rfbSecurityHandler* handler) {
    while (handler) {
        rfbSecurityHandler* following = handler->next;
        for (rfbSecurityHandler** link = &securityHandlers; *link; link = &(*link)->next) {
            if (*link == handler) {
                *link = handler->next;
                handler->next = nullptr;
                break;
            }
        }
        handler = following;
    }
}

void rfbAuthNewClient(rfbClientPtr cl) {
    if (uses33Style(cl)) {
        // The server decides alone: no list, and no SecurityResult for None.
        const uint8_t type = builtInType(cl);
        if (!writeResult(cl, type)) {
            rfbLogPerror("rfbSendSecurityType: write");
            rfbCloseClient(cl);
            return;
        }
        if (type == rfbSecurityVncAuth)
            sendChallenge(cl);
        else
            cl->state = rfbStateInitialisation;
        return;
    }

    // The built-in type is always in the list, so it is never empty.
    Offer offer;
    buildOffer(cl, offer);
    char buf[1 + kMaxOfferedTypes];
    buf[0] = static_cast<char>(offer.count);
    memcpy(buf + 1, offer.types, static_cast<size_t>(offer.count));
    if (rfbWriteExact(cl, buf, 1 + offer.count) < 0) {
        rfbLogPerror("rfbSendSecurityTypeList: write");
        rfbCloseClient(cl);
        return;
    }
    cl->state = rfbStateSecurityType;
}

void rfbProcessClientSecurityType(rfbClientPtr cl) {
    uint8_t chosen = 0;
    const int n = rfbReadExact(cl, reinterpret_cast<char*>(&chosen), 1);
    if (n <= 0) {
        if (n == 0)
            rfbLog("rfbProcessClientSecurityType: client gone\n");
        else
            rfbLogPerror("rfbProcessClientSecurityType: read");
        rfbCloseClient(cl);
        return;
    }

    Offer offer;
    buildOffer(cl, offer);
    if (!memchr(offer.types, chosen, static_cast<size_t>(offer.count))) {
        rfbLog("rfbProcessClientSecurityType: wrong security type (%d) requested\n", chosen);
        rfbCloseClient(cl);
        return;
    }
    rfbLog("rfbProcessClientSecurityType: executing handler for type %d\n", chosen);
    if (chosen == offer.types[0]) {
        if (chosen == rfbSecurityVncAuth)
            sendChallenge(cl);
        else
            noneHandler(cl);
        return;
    }
    registeredHandlerFor(chosen)->handler(cl);
}

void rfbAuthProcessClientMessage(rfbClientPtr cl) {
    char response[CHALLENGESIZE];
    const int n = rfbReadExact(cl, response, CHALLENGESIZE);
    if (n <= 0) {
        if (n < 0) rfbLogPerror("rfbAuthProcessClientMessage: read");
        discardChallenge(cl);
        rfbCloseClient(cl);
        return;
    }

    // Without a check installed nobody can be let in.
    rfbPasswordCheckProc check = cl->screen->checkPassword;
    const bool passed = check && check(cl, response, CHALLENGESIZE);
    discardChallenge(cl);

    if (!passed) {
        rfbErr("rfbAuthProcessClientMessage: password check failed\n");
        if (!writeResult(cl, rfbVncAuthFailed)) rfbLogPerror("rfbAuthProcessClientMessage: write");
        if (cl->peerMinor > 7)
            rfbClientSendString(cl, "password check failed!");
        else
            rfbCloseClient(cl);
        return;
    }
    if (!writeResult(cl, rfbVncAuthOK)) {
        rfbLogPerror("rfbAuthProcessClientMessage: write");
        rfbCloseClient(cl);
        return;
    }
    cl->state = rfbStateInitialisation;
}

}  // extern "C"
