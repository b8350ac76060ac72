// Per-session message and encoding counters, their printed tables, and the
// display names of message types and encodings.
#include <rastra/rfb.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include "common/scoped_lock.h"
#include "server/encodings/encoders.h"

namespace {

// In background mode a session's input thread records what it receives
// while its output thread (and the application, for bells and cut text)
// records what is sent, often into the same list and even the same entry
// (type 0 is both SetPixelFormat and FramebufferUpdate).  One process-wide
// lock keeps the lists and counters consistent; it is held only for a list
// walk and a few additions.
pthread_mutex_t statsLock = PTHREAD_MUTEX_INITIALIZER;

struct StatsGuard : rastra::ScopedLock {
    StatsGuard() : rastra::ScopedLock(statsLock) {}
};

// Callers pass byte figures as int; the counters wrap modulo 2^32 like the
// 32-bit fields they are.
inline uint32_t u32(int v) { return static_cast<uint32_t>(v); }

// Counters and sums are reported as int: the modulo-2^32 value read as a
// signed number (well defined in C++20), never an overflowing int addition.
inline int asInt(uint32_t v) { return static_cast<int>(v); }

// Returns the entry for a type, adding a zeroed one at the head when there is none: adding 7 to
// the list 5, 0 gives 7, 5, 0. Returns null when memory runs out, which callers must handle. The
// caller holds statsLock, otherwise two threads could add the same type twice.
rfbStatEntry* findOrAdd(rfbStatEntry** list, uint32_t type) {
    for (rfbStatEntry* e = *list; e; e = e->next)
        if (e->type == type) return e;
    auto* e = static_cast<rfbStatEntry*>(calloc(1, sizeof(rfbStatEntry)));
    if (!e) return nullptr;
    e->type = type;
    e->next = *list;
    *list = e;
    return e;
}

// Lookup for queries: it adds nothing, so asking for the count of an unused type leaves the list
// unchanged.
const rfbStatEntry* find(const rfbStatEntry* list, uint32_t type) {
    for (; list; list = list->next)
        if (list->type == type) return list;
    return nullptr;
}

void freeList(rfbStatEntry** list) {
    rfbStatEntry* e = *list;
    while (e) {
        // Read before the entry is freed, since the pointer lives inside it.
        rfbStatEntry* following = e->next;
        free(e);
        e = following;
    }
    *list = nullptr;
}

enum class Direction { Sent, Rcvd };
enum class Field { Bytes, RawBytes };

// Adds up one column of one list modulo 2^32: 4294967290 plus 10 gives 4. The caller holds
// statsLock.
uint32_t sumList(const rfbStatEntry* e, Direction dir, Field field) {
    uint32_t sum = 0;
    for (; e; e = e->next) {
        if (dir == Direction::Sent)
            sum += field == Field::Bytes ? e->bytesOut : e->rawBytesOut;
        else
            sum += field == Field::Bytes ? e->bytesIn : e->rawBytesIn;
    }
    return sum;
}

// Messages and encodings are added under one guard, so the total is a consistent snapshot. The
// result turns negative past the int range: a sum of 3000000000 is returned as -1294967296.
int sumBoth(rfbClientPtr client, Direction dir, Field field) {
    if (!client) return 0;
    StatsGuard guard;
    return asInt(sumList(client->messageStats, dir, field) +
                 sumList(client->encodingStats, dir, field));
}

enum class List { Messages, Encodings };

// Zero stands for a missing client and for a type that was not recorded, as well as for a real
// count of zero.
int countOf(rfbClientPtr client, List which, int type, Direction dir) {
    if (!client) return 0;
    StatsGuard guard;
    const rfbStatEntry* e =
        find(which == List::Messages ? client->messageStats : client->encodingStats, u32(type));
    if (!e) return 0;
    return asInt(dir == Direction::Sent ? e->countOut : e->countIn);
}

// Common path of the recording functions: counts one event and adds its actual and raw-equivalent
// sizes for one direction. If no entry can be allocated the event is dropped, so statistics cannot
// fail a session.
void record(rfbClientPtr client, List which, int type, Direction dir, int bytes, int rawBytes) {
    if (!client) return;
    StatsGuard guard;
    // Encoding numbers can be negative; the cast gives them one unsigned key, for example -239
    // becomes 0xFFFFFF11. Lookups apply the same cast.
    rfbStatEntry* e = findOrAdd(
        which == List::Messages ? &client->messageStats : &client->encodingStats, u32(type));
    if (!e) return;
    if (dir == Direction::Sent) {
        e->countOut++;
        e->bytesOut += u32(bytes);
        e->rawBytesOut += u32(rawBytes);
    } else {
        e->countIn++;
        e->bytesIn += u32(bytes);
        e->rawBytesIn += u32(rawBytes);
    }
}

// Percentage saved against raw: 250 bytes for 1000 raw gives 75.0, and 1200 for 1000 gives -20.0.
// A raw size of zero yields 0 instead of a division by zero.
double saving(double bytes, double raw) { return raw > 0 ? 100.0 - bytes / raw * 100.0 : 0.0; }

using NameFn = char* (*)(uint32_t, char*, int);

// Prints the table for one direction, first messages and then encodings, with shared totals. The
// caller holds statsLock while rfbLog runs, so a replacement logger must not call the statistics
// functions.
void printDirection(rfbClientPtr client, Direction dir, NameFn messageName) {
    const bool out = dir == Direction::Sent;
    rfbLog("%-21.21s  %-6.6s   %9.9s/%9.9s (%6.6s)\n", "Statistics", "events",
           out ? "Transmit" : "Received", "RawEquiv", "saved");

    uint32_t totalCount = 0;
    // Sums in double do not wrap, so the TOTALS row can exceed 2^32 even though the individual
    // counters cannot.
    double totalBytes = 0, totalRaw = 0;
    char name[64];
    auto printList = [&](const rfbStatEntry* e, NameFn nameOf) {
        for (; e; e = e->next) {
            uint32_t count = out ? e->countOut : e->countIn;
            uint32_t bytes = out ? e->bytesOut : e->bytesIn;
            uint32_t raw = out ? e->rawBytesOut : e->rawBytesIn;
            // One entry serves both directions, so a type that was just sent has zeros on the
            // receiving side; such rows are left out of the table.
            if (count > 0 || bytes > 0 || raw > 0) {
                // The figures are printed as signed numbers, but the percentage is worked out from
                // the unsigned ones and stays right above 2^31. The name buffer is reused for the
                // next row.
                rfbLog(" %-20.20s: %6d | %9d/%9d (%5.1f%%)\n", nameOf(e->type, name, sizeof name),
                       asInt(count), asInt(bytes), asInt(raw), saving(bytes, raw));
            }
            totalCount += count;
            totalBytes += bytes;
            totalRaw += raw;
        }
    };
    // The name function has to match the direction, since the same number means different
    // messages: type 0 is FramebufferUpdate when sent and SetPixelFormat when received.
    printList(client->messageStats, messageName);
    printList(client->encodingStats, encodingName);

    rfbLog(" %-20.20s: %6d | %9.0f/%9.0f (%5.1f%%)\n", "TOTALS", asInt(totalCount), totalBytes,
           totalRaw, saving(totalBytes, totalRaw));
}

// Returned for a missing buffer; a writable copy so the char* return type
// needs no cast away from a literal.
char errorText[] = "error";

// Writes the known name, or the number through unknownFormat, which must hold exactly one
// conversion for a 32-bit unsigned value. A short buffer gets a truncated, terminated text; with
// len of zero or less nothing is written and buf returns as it was. Without a buffer the result is
// the shared errorText, which callers should not modify.
char* formatName(char* buf, int len, const char* known, const char* unknownFormat, uint32_t value) {
    if (!buf) return errorText;
    size_t size = len > 0 ? static_cast<size_t>(len) : 0;
    if (known)
        snprintf(buf, size, "%s", known);
    else
        snprintf(buf, size, unknownFormat, value);
    return buf;
}

// Null for an unlisted type tells formatName to print the number instead.
const char* server2ClientName(uint32_t type) {
    switch (type) {
    case rfbFramebufferUpdate: return "FramebufferUpdate";
    case rfbSetColourMapEntries: return "SetColourMapEntries";
    case rfbBell: return "Bell";
    case rfbServerCutText: return "ServerCutText";
    case rfbResizeFrameBuffer: return "ResizeFrameBuffer";
    case rfbFileTransfer: return "FileTransfer";
    case rfbTextChat: return "TextChat";
    case rfbPalmVNCReSize: return "PalmVNCReSize";
    case rfbXvp: return "XvpServerMessage";
    default: return nullptr;
    }
}

const char* client2ServerName(uint32_t type) {
    switch (type) {
    case rfbSetPixelFormat: return "SetPixelFormat";
    case rfbFixColourMapEntries: return "FixColourMapEntries";
    case rfbSetEncodings: return "SetEncodings";
    // Printed with the same text as the server's update message, so in the log the table heading
    // shows which of the two is meant.
    case rfbFramebufferUpdateRequest: return "FramebufferUpdate";
    case rfbKeyEvent: return "KeyEvent";
    case rfbPointerEvent: return "PointerEvent";
    case rfbClientCutText: return "ClientCutText";
    case rfbFileTransfer: return "FileTransfer";
    case rfbSetScale: return "SetScale";
    case rfbSetServerInput: return "SetServerInput";
    case rfbSetSingleWindow: return "SetSingleWindow";
    case rfbTextChat: return "TextChat";
    case rfbPalmVNCSetScale: return "PalmVNCSetScale";
    case rfbXvp: return "XvpClientMessage";
    default: return nullptr;
    }
}

// Indexed by the distance from level 0, so the order and the ten entries must match the level
// range tested in encodingDisplayName.
const char* const compressLevelNames[10] = {
    "CompressLevel0", "CompressLevel1", "CompressLevel2", "CompressLevel3", "CompressLevel4",
    "CompressLevel5", "CompressLevel6", "CompressLevel7", "CompressLevel8", "CompressLevel9"};
const char* const qualityLevelNames[10] = {
    "QualityLevel0", "QualityLevel1", "QualityLevel2", "QualityLevel3", "QualityLevel4",
    "QualityLevel5", "QualityLevel6", "QualityLevel7", "QualityLevel8", "QualityLevel9"};

const char* encodingDisplayName(uint32_t enc) {
    const auto e = static_cast<int32_t>(enc);
    if (e >= rfbEncodingCompressLevel0 && e <= rfbEncodingCompressLevel9)
        return compressLevelNames[e - rfbEncodingCompressLevel0];
    if (e >= rfbEncodingQualityLevel0 && e <= rfbEncodingQualityLevel9)
        return qualityLevelNames[e - rfbEncodingQualityLevel0];
    if (const rastra::EncodingRow* row = rastra::findEncoding(e)) return row->name;
    // encodings this server does not speak, by the names viewers know
    switch (e) {
    case rfbEncodingZlibHex: return "zlibhex";
    case rfbEncodingCache: return "cache";
    case rfbEncodingCacheEnable: return "cacheEnable";
    case rfbEncodingXorZlib: return "xorZlib";
    case rfbEncodingXorMonoZlib: return "xorMonoZlib";
    case rfbEncodingXorColorZlib: return "xorColorZlib";
    case rfbEncodingSolidColor: return "solidColor";
    case rfbEncodingXorEnable: return "xorEnable";
    case rfbEncodingCacheZip: return "cacheZip";
    case rfbEncodingMonoZip: return "monoZip";
    default: return nullptr;
    }
}

}  // namespace

extern "C" {

// Adds the entry if it is missing, so the result is null just for a missing client or when memory
// runs out. The lock covers the lookup, not later use of the counters through the pointer, and
// rfbResetStats frees the entry behind it.
rfbStatEntry* rfbStatLookupEncoding(rfbClientPtr client, int type) {
    if (!client) return nullptr;
    StatsGuard guard;
    return findOrAdd(&client->encodingStats, u32(type));
}

rfbStatEntry* rfbStatLookupMessage(rfbClientPtr client, int type) {
    if (!client) return nullptr;
    StatsGuard guard;
    return findOrAdd(&client->messageStats, u32(type));
}

void rfbStatRecordEncodingSent(rfbClientPtr client, int type, int byteCount, int byteIfRaw) {
    record(client, List::Encodings, type, Direction::Sent, byteCount, byteIfRaw);
}

// Adds bytes to an encoding already counted, without another event or raw size. After a record of
// 100 bytes for 400 raw, adding 50 leaves one event with 150 of 400, shown as 62.5% saved.
void rfbStatRecordEncodingSentAdd(rfbClientPtr client, int type, int byteCount) {
    if (!client) return;
    StatsGuard guard;
    rfbStatEntry* e = findOrAdd(&client->encodingStats, u32(type));
    if (e) e->bytesOut += u32(byteCount);
}

void rfbStatRecordEncodingRcvd(rfbClientPtr client, int type, int byteCount, int byteIfRaw) {
    record(client, List::Encodings, type, Direction::Rcvd, byteCount, byteIfRaw);
}

void rfbStatRecordMessageSent(rfbClientPtr client, int type, int byteCount, int byteIfRaw) {
    record(client, List::Messages, type, Direction::Sent, byteCount, byteIfRaw);
}

void rfbStatRecordMessageRcvd(rfbClientPtr client, int messageType, int byteCount, int byteIfRaw) {
    record(client, List::Messages, messageType, Direction::Rcvd, byteCount, byteIfRaw);
}

// Covers messages and encodings together, so bytes recorded under both kinds would count twice.
int rfbStatGetSentBytes(rfbClientPtr client) { return sumBoth(client, Direction::Sent, Field::Bytes); }

int rfbStatGetSentBytesIfRaw(rfbClientPtr client) {
    return sumBoth(client, Direction::Sent, Field::RawBytes);
}

int rfbStatGetRcvdBytes(rfbClientPtr client) { return sumBoth(client, Direction::Rcvd, Field::Bytes); }

int rfbStatGetRcvdBytesIfRaw(rfbClientPtr client) {
    return sumBoth(client, Direction::Rcvd, Field::RawBytes);
}

int rfbStatGetMessageCountSent(rfbClientPtr client, int type) {
    return countOf(client, List::Messages, type, Direction::Sent);
}

int rfbStatGetMessageCountRcvd(rfbClientPtr client, int type) {
    return countOf(client, List::Messages, type, Direction::Rcvd);
}

int rfbStatGetEncodingCountSent(rfbClientPtr client, int type) {
    return countOf(client, List::Encodings, type, Direction::Sent);
}

int rfbStatGetEncodingCountRcvd(rfbClientPtr client, int type) {
    return countOf(client, List::Encodings, type, Direction::Rcvd);
}

// Frees both lists, leaving them empty and ready for new records. Session teardown relies on this
// to release the entries, and pointers from the lookup functions are invalid afterwards.
void rfbResetStats(rfbClientPtr client) {
    if (!client) return;
    StatsGuard guard;
    freeList(&client->encodingStats);
    freeList(&client->messageStats);
}

void rfbPrintStats(rfbClientPtr client) {
    if (!client) return;
    // One guard spans both tables, so no event can be recorded between them; recording threads
    // wait until the printing is done.
    StatsGuard guard;
    printDirection(client, Direction::Sent, messageNameServer2Client);
    printDirection(client, Direction::Rcvd, messageNameClient2Server);
}

// An unlisted type 0x1234 becomes svr2cli-0x00001234; that form needs 19 bytes with its
// terminator.
char* messageNameServer2Client(uint32_t type, char* buf, int len) {
    return formatName(buf, len, server2ClientName(type), "svr2cli-0x%08X", type);
}

// The different prefix keeps unknown incoming types distinct from unknown outgoing ones with the
// same number.
char* messageNameClient2Server(uint32_t type, char* buf, int len) {
    return formatName(buf, len, client2ServerName(type), "cli2svr-0x%08X", type);
}

// Negative encodings without a name appear in two's complement: -2 would read Enc(0xFFFFFFFE), 16
// bytes with the terminator.
char* encodingName(uint32_t enc, char* buf, int len) {
    return formatName(buf, len, encodingDisplayName(enc), "Enc(0x%08X)", enc);
}

}  // extern "C"
