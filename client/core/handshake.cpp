// Connecting, the version exchange, security and initialisation.
#include <sys/random.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "client/core/private.h"

using rastra::wire::get32;
using rastra::wire::put32;

namespace {

// Names and reasons are short in practice; a bound keeps a hostile server
// from making us allocate gigabytes it never sends.
constexpr uint32_t kMaxTextLength = 1u << 20;

// Reads and logs the text a server sends when it refuses the connection. The result tells whether
// a text was logged; callers ignore it, as they are about to fail in either case. The extra byte
// is for the terminator, which the wire format does not carry.
bool readReason(rfbClient* client) {
    uint32_t length;
    if (!rastra::client::readU32(client, &length)) return false;
    if (length > kMaxTextLength) {
        rfbClientLog("VNC connection failed: reason of %u bytes refused\n", length);
        return false;
    }
    char* reason = static_cast<char*>(malloc(size_t{length} + 1));
    if (reason == nullptr) return false;
    if (!ReadFromRFBServer(client, reason, length)) {
        free(reason);
        return false;
    }
    reason[length] = '\0';
    rfbClientLog("VNC connection failed: %s\n", reason);
    free(reason);
    return true;
}

bool isVersion38(const rfbClient* client) {
    return (client->serverMajorVersion == 3 && client->serverMinorVersion > 7) || client->serverMajorVersion > 3;
}

// Opens serverSocket to a host or, if the name is the path of an existing Unix socket, to that
// socket; the port is then ignored. The last argument is the message for a failed connection, so
// that servers and repeaters can share this code.
bool connectSocket(rfbClient* client, const char* host, int port, const char* unreachable) {
    struct stat st;
    if (stat(host, &st) == 0 && S_ISSOCK(st.st_mode)) {
        client->serverSocket = ConnectClientToUnixSock(host);
    } else {
        unsigned int addr;
        if (!StringToIPAddr(host, &addr)) {
            rfbClientLog("Couldn't convert '%s' to host address\n", host);
            return false;
        }
        client->serverSocket = ConnectClientToTcpAddr(addr, port);
    }
    if (client->serverSocket < 0) {
        rfbClientLog("%s", unreachable);
        return false;
    }
    return true;
}

// Reads the 3.7+ list of security types and answers with the first one we
// accept.  In sub-authentication mode (inside anonymous TLS) the
// application's list is not consulted and TLS is not offered again.
bool readSecurityList(rfbClient* client, bool subAuth, uint32_t* chosen) {
    // A single byte holds the count, so at most 255 types follow and the array of 256 is large
    // enough.
    uint8_t count;
    if (!ReadFromRFBServer(client, reinterpret_cast<char*>(&count), 1)) return false;
    rfbClientLog("We have %d security types to read\n", count);
    if (count == 0) {
        rfbClientLog("List of security types is ZERO, expecting an error to follow\n");
        // An empty list is how the server refuses at this stage, and the reason text follows it.
        readReason(client);
        return false;
    }
    uint32_t types[256];
    bool found = false;
    int position = 0;
    for (int i = 0; i < count; i++) {
        uint8_t type;
        if (!ReadFromRFBServer(client, reinterpret_cast<char*>(&type), 1)) return false;
        types[i] = type;
        rfbClientLog("%d) Received security type %d\n", i, type);
        // Reading goes on after a match, because the whole list has to leave the stream before the
        // answer is sent. The server's order decides: for the list 2, 1 with both accepted, 2 is
        // chosen.
        if (found) continue;
        uint32_t t = types[i];
        bool acceptable = t == rfbSecurityNone || t == rfbSecurityVncAuth || t == rfbSecurityVeNCrypt ||
                          (t == rfbSecurityARD && client->GetCredential != nullptr) ||
                          (t == rfbSecurityTLS && !subAuth);
        // The application's list can narrow the choice but not widen it: a type must already be
        // acceptable to reach this test, and then also appear in the zero-terminated list.
        if (acceptable && !subAuth && client->clientSecurityTypes != nullptr) {
            acceptable = false;
            for (const uint32_t* p = client->clientSecurityTypes; *p != 0; p++)
                if (*p == t) acceptable = true;
        }
        if (acceptable) {
            found = true;
            position = i;
            *chosen = t;
        }
    }
    if (!found) {
        char list[501];
        rastra::client::joinNumbers(types, count, list);
        rfbClientLog("Unknown authentication scheme from VNC server: %s\n", list);
        return false;
    }
    rfbClientLog("Selecting security type %d (%d/%d in the list)\n", *chosen, position, count);
    // The answer is one byte, which loses nothing because the chosen value was itself read as one
    // byte.
    uint8_t answer = static_cast<uint8_t>(*chosen);
    return WriteToRFBServer(client, reinterpret_cast<char*>(&answer), 1);
}

// Classic challenge and response: the server sends random bytes, the client returns them encrypted
// with the password, and the password itself does not travel. The application's string is
// shortened in place and freed here, so AskPassword must return writable memory from malloc.
bool vncAuthenticate(rfbClient* client) {
    uint8_t challenge[CHALLENGESIZE];
    if (!ReadFromRFBServer(client, reinterpret_cast<char*>(challenge), CHALLENGESIZE)) return false;
    // In a replayed session nobody is there to check an answer. The recorded challenge has been
    // consumed and the recorded result comes next, so no password is asked for.
    if (client->serverPortNumber == -1) return rfbHandleAuthResult(client);
    char* password = client->AskPassword != nullptr ? client->AskPassword(client) : nullptr;
    if (password == nullptr || password[0] == '\0') {
        rfbClientLog("Reading password failed\n");
        free(password);
        return false;
    }
    // This scheme uses eight characters of the password, so the rest is cut off before it serves
    // as the key.
    if (strlen(password) > 8) password[8] = '\0';
    rfbClientEncryptBytes(challenge, password);
    // the password must not linger in freed memory
    explicit_bzero(password, strlen(password) + 1);
    free(password);
    if (!WriteToRFBServer(client, reinterpret_cast<char*>(challenge), CHALLENGESIZE)) return false;
    return rfbHandleAuthResult(client);
}

// MSLogon arithmetic modulo m on 64-bit numbers; the operand order matters
// whenever an addition wraps, and must match the server's.
uint64_t addMod(uint64_t u, uint64_t v, uint64_t m) {
    uint64_t s = u + v;
    // m must not be zero. The sum may have wrapped past 64 bits, in which case this remainder
    // lacks the lost 2^64.
    uint64_t w = s % m;
    // A sum smaller than an operand shows the wrap, and 2^64 mod m is added back. With m 10,
    // UINT64_MAX plus 5 wraps to 4; 2^64 mod 10 is 6, so the result is 10. It is congruent to the
    // true sum but not reduced again, so callers cannot count on a value below m.
    if (s < u) return w + (UINT64_MAX % m + 1) % m;
    return w;
}

// Multiplies by doubling and adding, from the lowest bit of b upwards, so that no product wider
// than 64 bits is needed. For 5 times 6 mod 7, x goes 5, 3, 6 and the two set bits add 3 and 6,
// giving 2.
uint64_t mulMod(uint64_t a, uint64_t b, uint64_t m) {
    uint64_t r = 0, x = a;
    while (b != 0) {
        if (b & 1) r = addMod(r, x, m);
        x = addMod(x, x, m);
        b >>= 1;
    }
    return r;
}

// Raises g to e by squaring, one step per bit of e. For 3 to the 5th mod 7, the base goes 3, 2, 4;
// bits 0 and 2 are set, so r becomes 3 and then 12 mod 7 = 5. An exponent of zero gives 1.
uint64_t powMod(uint64_t g, uint64_t e, uint64_t m) {
    uint64_t r = 1, b = g;
    while (e != 0) {
        if (e & 1) r = mulMod(b, r, m);
        b = mulMod(b, b, m);
        e >>= 1;
    }
    return r;
}

// Eight bytes with the high word first; put64 writes the same order, so the two are inverses.
uint64_t get64(const uint8_t* p) { return (uint64_t{get32(p)} << 32) | get32(p + 4); }
void put64(uint8_t* p, uint64_t v) {
    put32(p, static_cast<uint32_t>(v >> 32));
    put32(p + 4, static_cast<uint32_t>(v));
}

// A Diffie-Hellman exchange on 64-bit numbers, followed by the credentials encrypted with the
// agreed key. The server sends the generator, the modulus and its public number; the client
// answers with its own public number and two fixed-size blocks.
bool msLogon(rfbClient* client) {
    uint8_t numbers[24];
    if (!ReadFromRFBServer(client, reinterpret_cast<char*>(numbers), sizeof numbers)) return false;
    uint64_t g = get64(numbers), p = get64(numbers + 8), s = get64(numbers + 16);
    if (client->GetCredential == nullptr) {
        rfbClientLog("GetCredential callback is not set.\n");
        return false;
    }
    rfbClientLog(
        "WARNING! MSLogon security type has very low password encryption! Use it only with SSH tunnel or "
        "trusted network.\n");
    // The arithmetic takes remainders by p, and a division by zero would crash. The test comes
    // before the application is asked, so no credentials need releasing here.
    if (p == 0) {
        rfbClientLog("MSLogon: server sent a zero modulus\n");
        return false;
    }
    rfbCredential* cred = client->GetCredential(client, rfbCredentialTypeUser);
    if (cred == nullptr) {
        rfbClientLog("Reading credential failed\n");
        return false;
    }
    // Zeroed first, so a short or missing name or password is padded with zeros and the blocks
    // have the same size whatever they hold.
    uint8_t user[256] = {0}, password[64] = {0};
    // cut at the block size; no terminator is needed
    auto copyInto = [](uint8_t* block, size_t size, const char* text) {
        if (text != nullptr) memcpy(block, text, strnlen(text, size));
    };
    copyInto(user, sizeof user, cred->userCredential.username);
    copyInto(password, sizeof password, cred->userCredential.password);
    // The strings have been copied into the blocks, so the application's copies are wiped and
    // freed before the failures that can still follow.
    rastra::client::freeCredential(cred, rfbCredentialTypeUser);

    // the private number must be unpredictable
    uint64_t x;
    // A short count is treated like an error, because a partly filled x would be partly
    // uninitialised.
    if (getrandom(&x, sizeof x, 0) != static_cast<ssize_t>(sizeof x)) {
        rfbClientLog("MSLogon: no random numbers from the operating system\n");
        explicit_bzero(password, sizeof password);
        return false;
    }
    // y is the client's public number, which the server needs; k is the shared secret, since
    // raising the server's public number to x gives the same value as the server raising y to its
    // own private number.
    uint64_t y = powMod(g, x, p);
    uint64_t k = powMod(s, x, p);
    uint8_t key[8];
    put64(key, k);
    // Both blocks are encrypted in place, so this must come after the strings are copied in and
    // before the message is put together.
    rfbClientEncryptBytes2(user, sizeof user, key);
    rfbClientEncryptBytes2(password, sizeof password, key);
    // The layout is fixed at 328 bytes: the public number at 0, the user name at 8 and the
    // password at 264.
    uint8_t message[8 + 256 + 64];
    put64(message, y);
    memcpy(message + 8, user, sizeof user);
    memcpy(message + 8 + 256, password, sizeof password);
    explicit_bzero(key, sizeof key);
    bool sent = WriteToRFBServer(client, reinterpret_cast<char*>(message), sizeof message);
    if (!sent) return false;
    return rfbHandleAuthResult(client);
}

// Sends the name and password as they are, so it is used solely for the VeNCrypt types whose
// tunnel is already up. Both lengths go first, then the two texts without terminators. A null
// string counts as empty.
bool sendPlainCredentials(rfbClient* client) {
    if (client->GetCredential == nullptr) {
        rfbClientLog("GetCredential callback is not set.\n");
        return false;
    }
    rfbCredential* cred = client->GetCredential(client, rfbCredentialTypeUser);
    if (cred == nullptr) {
        rfbClientLog("Reading credential failed\n");
        return false;
    }
    const char* user = cred->userCredential.username;
    const char* password = cred->userCredential.password;
    uint32_t userLength = user != nullptr ? static_cast<uint32_t>(strlen(user)) : 0;
    uint32_t passwordLength = password != nullptr ? static_cast<uint32_t>(strlen(password)) : 0;
    uint8_t header[8];
    put32(header, userLength);
    put32(header + 4, passwordLength);
    // The writes run in order and stop at the first failure. Empty texts are left out, as their
    // zero length in the header already describes them.
    bool ok = WriteToRFBServer(client, reinterpret_cast<char*>(header), sizeof header) &&
              (userLength == 0 || WriteToRFBServer(client, user, userLength)) &&
              (passwordLength == 0 || WriteToRFBServer(client, password, passwordLength));
    // Released before the result is looked at, so success and failure both wipe the strings.
    rastra::client::freeCredential(cred, rfbCredentialTypeUser);
    if (!ok) return false;
    return rfbHandleAuthResult(client);
}

// Version 3.8 sends a result here too, and it must be read, or its four bytes would be taken for
// the start of the server's initialisation. Earlier versions send nothing, and waiting for a
// result would hang.
bool noAuthentication(rfbClient* client) {
    rfbClientLog("No authentication needed\n");
    if (isVersion38(client)) return rfbHandleAuthResult(client);
    return true;
}

// Settles the security type and runs it to its final result. From 3.7 on the client chooses from a
// list; before that the server dictates a 32-bit type and expects no answer. On success the stream
// stands at the start of the initialisation phase.
bool negotiateSecurity(rfbClient* client) {
    uint32_t type = 0;
    if (client->serverMajorVersion == 3 && client->serverMinorVersion > 6) {
        if (!readSecurityList(client, false, &type)) return false;
    } else if (client->serverMajorVersion > 3) {
        if (!readSecurityList(client, false, &type)) return false;
    } else {
        if (!rastra::client::readU32(client, &type)) return false;
    }
    rfbClientLog("Selected Security Scheme %d\n", type);
    client->securityType = type;
    switch (type) {
    case rfbSecurityInvalid:
        // The list reader does not accept this value, so it comes from the older 32-bit form,
        // where it means refusal with a reason text.
        readReason(client);
        return false;
    case rfbSecurityNone:
        return noAuthentication(client);
    case rfbSecurityVncAuth:
        return vncAuthenticate(client);
    case rfbSecurityTLS: {
        // The tunnel must be up before the second list is read, since that list and the
        // authentication after it travel inside it.
        if (!HandleAnonTLSAuth(client)) return false;
        uint32_t sub = 0;
        if (!readSecurityList(client, true, &sub)) return false;
        client->securitySubType = sub;
        switch (sub) {
        case rfbSecurityNone:
            rfbClientLog("No sub authentication needed\n");
            if (isVersion38(client)) return rfbHandleAuthResult(client);
            return true;
        case rfbSecurityVncAuth:
            return vncAuthenticate(client);
        case rfbSecurityInvalid:
            readReason(client);
            return false;
        default:
            rfbClientLog("Unknown sub authentication scheme from VNC server: %d\n", sub);
            return false;
        }
    }
    case rfbSecurityVeNCrypt:
        if (!HandleVeNCryptAuth(client)) return false;
        // HandleVeNCryptAuth has set up the tunnel and left the agreed subtype in securitySubType.
        // The subtypes differ in certificates, which no longer matter here, and in the
        // authentication that follows, which is what this switch looks at.
        switch (client->securitySubType) {
        case rfbVeNCryptTLSNone:
        case rfbVeNCryptX509None:
            rfbClientLog("No sub authentication needed\n");
            return rfbHandleAuthResult(client);
        case rfbVeNCryptTLSVNC:
        case rfbVeNCryptX509VNC:
            return vncAuthenticate(client);
        case rfbVeNCryptTLSPlain:
        case rfbVeNCryptX509Plain:
            return sendPlainCredentials(client);
        default:
            rfbClientLog("Unknown sub authentication scheme from VNC server: %d\n", client->securitySubType);
            return false;
        }
    case rfbSecurityARD:
        rfbClientLog("GCrypt support was not compiled in\n");
        return false;
    case static_cast<uint32_t>(rfbSecurityMSLogon):
        // MSLogon is not among the types accepted from a list, so this case is reached through the
        // 32-bit type of servers older than 3.7.
        return msLogon(client);
    default:
        rfbClientLog("Unknown authentication scheme from VNC server: %d\n", type);
        return false;
    }
}

// Reads the server's version, settles the one to use and sends it back. The stored version steers
// the security phase, so it is brought within 3.8 here. In m the minor number is kept for
// detecting particular servers, which announce themselves through unusual values.
bool exchangeVersions(rfbClient* client) {
    char version[sz_rfbProtocolVersionMsg + 1];
    // In listen mode a peer that connects and leaves at once is not worth an error message. The
    // flag is global, so each way out after this point sets it back.
    if (client->listenMode) errorMessageOnReadFailure = 0;
    if (!ReadFromRFBServer(client, version, sz_rfbProtocolVersionMsg)) {
        errorMessageOnReadFailure = RFB_TRUE;
        return false;
    }
    version[sz_rfbProtocolVersionMsg] = '\0';
    int major, minor;
    if (sscanf(version, rfbProtocolVersionFormat, &major, &minor) != 2) {
        rfbClientLog("Not a valid VNC server (%s)\n", version);
        errorMessageOnReadFailure = RFB_TRUE;
        return false;
    }
    errorMessageOnReadFailure = RFB_TRUE;
    // The basic message sets must be in place before the branches below add those of a particular
    // server.
    DefaultSupportedMessages(client);
    client->serverMajorVersion = major;
    client->serverMinorVersion = minor;
    int m = minor;
    if (major == 3) {
        // m keeps the announced number for the tests that follow, while the stored one is capped.
        // A server announcing 3.889 matches none of the special numbers and ends up as 3.8.
        if (m > 8) client->serverMinorVersion = 8;
        if (m == 4 || m == 6) {
            rfbClientLog("UltraVNC server detected, enabling UltraVNC specific messages\n");
            DefaultSupportedMessagesUltraVNC(client);
        }
        if (m == 14 || m == 16) {
            // These servers add 10 to the usual number. A minor of 16 was capped to 8 above, and
            // is now stored as 6, so the security phase uses the older 32-bit form.
            m -= 10;
            client->serverMinorVersion = m;
            rfbClientLog("UltraVNC Single Click server detected, enabling UltraVNC specific messages\n");
            DefaultSupportedMessagesUltraVNC(client);
        }
        if (m == 5) {
            rfbClientLog("TightVNC server detected, enabling TightVNC specific messages\n");
            DefaultSupportedMessagesTightVNC(client);
        }
        if (m > 8) {
            client->serverMajorVersion = 3;
            client->serverMinorVersion = 8;
        }
    } else if (major > 3) {
        client->serverMajorVersion = 3;
        client->serverMinorVersion = 8;
    }
    rfbClientLog("VNC server supports protocol version %d.%d (viewer %d.%d)\n", major, m, 3, 8);
    // a hostile major or minor must not make the answer longer than 12 bytes
    char answer[32];
    auto threeDigits = [](int v) { return v < 0 ? 0 : v > 999 ? 999 : v; };
    // The format pads to three digits, so with both numbers limited to 0 to 999 the text is
    // exactly the 12 bytes written below.
    snprintf(answer, sizeof answer, rfbProtocolVersionFormat, threeDigits(client->serverMajorVersion),
             threeDigits(client->serverMinorVersion));
    return WriteToRFBServer(client, answer, sz_rfbProtocolVersionMsg);
}

// Sends the shared flag, then reads the server's size, pixel format and name. It must run after
// the security phase has succeeded, because the server waits for this flag before it sends its
// part.
bool initialise(rfbClient* client) {
    uint8_t shared = client->requestShared ? 1 : 0;
    if (!WriteToRFBServer(client, reinterpret_cast<char*>(&shared), 1)) return false;
    uint8_t init[sz_rfbServerInitMsg];
    if (!ReadFromRFBServer(client, reinterpret_cast<char*>(init), sizeof init)) return false;
    rfbServerInitMsg& si = client->serverInit;
    si.framebufferWidth = rastra::wire::get16(init);
    si.framebufferHeight = rastra::wire::get16(init + 2);
    memcpy(&si.format, init + 4, sz_rfbPixelFormat);
    // The block copy above brought the three maxima in wire order. They are read again from the
    // message in host order: on a little-endian machine the bytes 00 FF would otherwise be 65280
    // instead of 255.
    si.format.redMax = rastra::wire::get16(init + 8);
    si.format.greenMax = rastra::wire::get16(init + 10);
    si.format.blueMax = rastra::wire::get16(init + 12);
    si.nameLength = get32(init + 20);

    free(client->desktopTitle);
    client->desktopTitle = nullptr;
    // A name over the limit is not allocated, so the title stays null and takes the same way out
    // as a failed malloc.
    if (si.nameLength <= kMaxTextLength) client->desktopTitle = static_cast<char*>(malloc(size_t{si.nameLength} + 1));
    if (client->desktopTitle == nullptr) {
        rfbClientLog("Error allocating memory for desktop name, %lu bytes\n", static_cast<unsigned long>(si.nameLength));
        return false;
    }
    if (!ReadFromRFBServer(client, client->desktopTitle, si.nameLength)) return false;
    client->desktopTitle[si.nameLength] = '\0';
    rfbClientLog("Desktop name \"%s\"\n", client->desktopTitle);
    rfbClientLog("Connected to VNC server, using protocol version %d.%d\n", client->serverMajorVersion,
                 client->serverMinorVersion);
    rfbClientLog("VNC server default format:\n");
    PrintPixelFormat(&si.format);
    return true;
}

}  // namespace

namespace rastra::client {

// Joins numbers with commas for a log line and leaves the text terminated even when count is zero.
// The array reference in the signature fixes the buffer at 501 bytes, so sizeof gives its true
// size.
void joinNumbers(const uint32_t* values, int count, char (&out)[501]) {
    size_t used = 0;
    out[0] = '\0';
    for (int i = 0; i < count; i++) {
        int wrote = snprintf(out + used, sizeof out - used, "%s%u", i == 0 ? "" : ", ", values[i]);
        // snprintf returns the length it wanted, not what it wrote, so the total is checked before
        // it becomes the next offset. A hundred three-digit numbers need 498 characters and fit;
        // one more would make 503 and ends the loop.
        if (wrote < 0 || used + static_cast<size_t>(wrote) >= sizeof out - 1) break;
        used += static_cast<size_t>(wrote);
    }
}

// Frees a credential handed over by the application. The kind must be the one it was requested
// with, because both forms share the same storage and the wrong one would free unrelated pointers.
// A null credential is accepted.
void freeCredential(rfbCredential* cred, int kind) {
    if (cred == nullptr) return;
    if (kind == rfbCredentialTypeUser) {
        for (char* text : {cred->userCredential.username, cred->userCredential.password}) {
            if (text == nullptr) continue;
            // The wipe must precede free, and explicit_bzero is used because a plain memset before
            // free may be optimised away.
            explicit_bzero(text, strlen(text));
            free(text);
        }
    } else {
        free(cred->x509Credential.x509CACertFile);
        free(cred->x509Credential.x509CACrlFile);
        free(cred->x509Credential.x509ClientCertFile);
        free(cred->x509Credential.x509ClientKeyFile);
    }
    free(cred);
}

}  // namespace rastra::client

extern "C" {

// Opens the connection but exchanges no protocol bytes yet. With port -1 a recorded session is
// opened instead and the host name is not looked at, so it may be null.
rfbBool ConnectToRFBServer(rfbClient* client, const char* hostname, int port) {
    if (client->serverPortNumber == -1) return rastra::client::openSessionFile(client) ? RFB_TRUE : 0;
    if (hostname == nullptr) return 0;
    if (!connectSocket(client, hostname, port, "Unable to connect to VNC server\n")) return 0;
    if (client->qosDscp != 0 && !SetDSCP(client->serverSocket, client->qosDscp)) return 0;
    return SetNonBlocking(client->serverSocket);
}

// Connects through a repeater, which speaks first and announces version 0.0. After the destination
// has been sent, the same socket carries the real server's conversation, so the normal version
// exchange comes next.
rfbBool ConnectToRFBRepeater(rfbClient* client, const char* repeaterHost, int repeaterPort, const char* destHost,
                             int destPort) {
    if (repeaterHost == nullptr || destHost == nullptr) return 0;
    if (!connectSocket(client, repeaterHost, repeaterPort, "Unable to connect to VNC repeater\n")) return 0;
    if (!SetNonBlocking(client->serverSocket)) return 0;
    char version[sz_rfbProtocolVersionMsg + 1];
    if (!ReadFromRFBServer(client, version, sz_rfbProtocolVersionMsg)) return 0;
    version[sz_rfbProtocolVersionMsg] = '\0';
    int major, minor;
    if (sscanf(version, rfbProtocolVersionFormat, &major, &minor) != 2 || major != 0 || minor != 0) {
        rfbClientLog("Not a valid VNC repeater (%s)\n", version);
        return 0;
    }
    rfbClientLog("Connected to VNC repeater, using protocol version %d.%d\n", 0, 0);
    char block[250];
    // The repeater expects a block of fixed size, so all 250 bytes are sent. Clearing it first
    // makes the rest zeros: "vnchost:5900" fills 12 bytes and 238 zeros follow.
    memset(block, 0, sizeof block);
    snprintf(block, sizeof block, "%s:%d", destHost, destPort);
    return WriteToRFBServer(client, block, sizeof block);
}

void listenForIncomingConnections(rfbClient*) {
    rfbClientErr("listenForIncomingConnections on EMX/kLibc NOT IMPLEMENTED\n");
}

// Waits for a server to connect to this client. The result is negative on an error, 0 when the
// time runs out and positive once serverSocket is connected. After a timeout the listening sockets
// stay open, so the caller can simply call again.
int listenForIncomingConnectionsNoFork(rfbClient* client, int timeout) {
    client->listenMode = RFB_TRUE;
    // The socket is opened on the first call and reused later, which lets a caller poll with short
    // timeouts without missing connections in between.
    if (client->listenSocket < 0) {
        client->listenSocket = ListenAtTcpPortAndAddress(client->listenPortNumber, client->listenAddress);
        if (client->listenSocket < 0) return -1;
        rfbClientLog("%s -listennofork: Listening on port %d\n", client->applicationName, client->listenPortNumber);
        rfbClientLog("%s -listennofork: Command line errors are not reported until a connection comes in.\n",
                     client->applicationName);
    }
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(client->listenSocket, &fds);
    int highest = client->listenSocket;
    if (client->listenSocket6 >= 0) {
        FD_SET(client->listenSocket6, &fds);
        if (client->listenSocket6 > highest) highest = client->listenSocket6;
    }
    struct timeval tv;
    struct timeval* wait = nullptr;
    // The timeout is in microseconds: 2500000 becomes 2 seconds and 500000 microseconds. A
    // negative value leaves the pointer null, and select then waits without limit.
    if (timeout >= 0) {
        tv.tv_sec = timeout / 1000000;
        tv.tv_usec = timeout % 1000000;
        wait = &tv;
    }
    int result = select(highest + 1, &fds, nullptr, nullptr, wait);
    if (result <= 0) return result;
    // If both sockets are ready, the first one wins. Otherwise a positive result means the second
    // must be the ready one.
    int from = FD_ISSET(client->listenSocket, &fds) ? client->listenSocket : client->listenSocket6;
    client->serverSocket = AcceptTcpConnection(from);
    if (client->serverSocket < 0 || !SetNonBlocking(client->serverSocket)) return -1;
    // One connection is all this client takes, so listening ends here. Setting both fields to -1
    // makes a later call open a new socket instead of using a closed one.
    close(client->listenSocket);
    client->listenSocket = -1;
    if (client->listenSocket6 >= 0) close(client->listenSocket6);
    client->listenSocket6 = -1;
    return result;
}

// The order is fixed by the protocol and by shared state: the security phase depends on the
// version stored by the first step, and the initialisation depends on both. The first failure
// stops the sequence.
rfbBool InitialiseRFBConnection(rfbClient* client) {
    if (!exchangeVersions(client)) return 0;
    if (!negotiateSecurity(client)) return 0;
    return initialise(client) ? RFB_TRUE : 0;
}

// Replaces the list that readSecurityList filters by. The values are copied, so the caller keeps
// its own array. A null pointer removes the filter, while a size of 0 with a valid pointer stores
// an empty list, which rejects each type at the top level.
void SetClientAuthSchemes(rfbClient* client, const uint32_t* authSchemes, int size) {
    free(client->clientSecurityTypes);
    client->clientSecurityTypes = nullptr;
    if (authSchemes == nullptr) return;
    size_t count = 0;
    // A negative size means the array ends with a zero, which is searched for; the array must then
    // really contain one.
    if (size < 0) {
        while (authSchemes[count] != 0) count++;
    } else {
        count = static_cast<size_t>(size);
    }
    auto* list = static_cast<uint32_t*>(malloc((count + 1) * sizeof(uint32_t)));
    if (list == nullptr) return;
    for (size_t i = 0; i < count; i++) list[i] = authSchemes[i];
    // The stored list carries no length, so this zero is what stops the loop in readSecurityList.
    list[count] = 0;
    client->clientSecurityTypes = list;
}

// Reads the 32-bit verdict that closes the security phase; just 0 counts as success.
rfbBool rfbHandleAuthResult(rfbClient* client) {
    uint32_t result;
    if (!rastra::client::readU32(client, &result)) return 0;
    switch (result) {
    case 0:
        rfbClientLog("VNC authentication succeeded\n");
        return RFB_TRUE;
    case 1:
        // From version 3.8 on a failure is followed by a reason text, which is read and logged.
        // Older servers send none, and trying to read one would wait for bytes that do not come.
        if (client->serverMajorVersion == 3 && client->serverMinorVersion > 7) {
            readReason(client);
            return 0;
        }
        rfbClientLog("VNC authentication failed\n");
        return 0;
    case 2:
        rfbClientLog("VNC authentication failed - too many tries\n");
        return 0;
    default:
        rfbClientLog("Unknown VNC authentication result: %d\n", result);
        return 0;
    }
}

// Logs a pixel format for diagnosis. The maxima must already be in host order, which is why
// initialise converts them before calling this.
void PrintPixelFormat(rfbPixelFormat* format) {
    if (format->bitsPerPixel == 1) {
        rfbClientLog("  Single bit per pixel.\n");
        rfbClientLog("  %s significant bit in each byte is leftmost on the screen.\n",
                     format->bigEndian ? "Most" : "Least");
        return;
    }
    rfbClientLog("  %d bits per pixel.\n", format->bitsPerPixel);
    // Byte order has no meaning for pixels of a single byte, so it is left out for 8 bits.
    if (format->bitsPerPixel != 8)
        rfbClientLog("  %s significant byte first in each pixel.\n", format->bigEndian ? "Most" : "Least");
    if (format->trueColour)
        rfbClientLog("  TRUE colour: max red %d green %d blue %d, shift red %d green %d blue %d\n", format->redMax,
                     format->greenMax, format->blueMax, format->redShift, format->greenShift, format->blueShift);
    else
        rfbClientLog("  Colour map (not true colour).\n");
}

}  // extern "C"
