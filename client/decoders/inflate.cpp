// The inflater: Huffman tables with combined entries, a 64-bit bit buffer,
// a fast loop for the middle of the buffers and a resumable slow path that
// takes the stream a step at a time (it pulls input a byte at a time only
// as a step needs it, so between steps fewer than 8 bits are held and
// availIn is exact).
#include "client/decoders/inflate.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/cpu.h"
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// RASTRA_NO_SIMD leaves out the run-time choice of a BMI2 fast loop.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(RASTRA_NO_SIMD)
#define RASTRA_INFLATE_BMI2 1
#else
#define RASTRA_INFLATE_BMI2 0
#endif

namespace rastra::client {

namespace {

constexpr size_t kWindow = 32768;

// A table entry, 32 bits:
//   bits 0-7   bits the entry takes in all: code length plus extra bits
//   bits 8-11  code length
//   bit 12     exceptional: subtable link, end of block or invalid code
//   bit 13     subtable link (value = index of the subtable)
//   bit 14     end of block
//   bits 16-30 value: literal byte, length or distance base, subtable index
//   bit 31     literal
constexpr uint32_t kExceptional = 1u << 12;
constexpr uint32_t kSubtable = 1u << 13;
constexpr uint32_t kEndOfBlock = 1u << 14;
constexpr uint32_t kLiteral = 1u << 31;

constexpr uint32_t entry(uint32_t value, unsigned codeLength, unsigned extra, uint32_t flags) {
    return flags | value << 16 | codeLength << 8 | (codeLength + extra);
}
inline unsigned entryBits(uint32_t e) { return e & 0xFF; }
inline unsigned entryCodeLength(uint32_t e) { return (e >> 8) & 0xF; }
inline uint32_t entryValue(uint32_t e) { return (e >> 16) & 0x7FFF; }

constexpr int kLitRoot = 11, kDistRoot = 8, kCodeRoot = 7, kMaxBits = 15;
// Subtables are of one size per table, enough for the longest code.  In a
// complete code every long-code prefix carries at least two codes.
constexpr int kLitSubtables = 286 / 2 + 1, kDistSubtables = 30 / 2 + 1;
constexpr size_t kLitEntries = (size_t{1} << kLitRoot) + kLitSubtables * (size_t{1} << (kMaxBits - kLitRoot));
constexpr size_t kDistEntries = (size_t{1} << kDistRoot) + kDistSubtables * (size_t{1} << (kMaxBits - kDistRoot));

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,    65,    97,    129,
                                    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kCodeOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

enum class Kind { Codes, Lengths, Distances };

// byte bit reversal: deflate sends Huffman codes from their top bit down
constexpr struct Reverse {
    uint8_t v[256];
    constexpr Reverse() : v() {
        for (unsigned i = 0; i < 256; i++) {
            unsigned r = 0;
            for (int b = 0; b < 8; b++) r |= ((i >> b) & 1u) << (7 - b);
            v[i] = static_cast<uint8_t>(r);
        }
    }
    constexpr unsigned operator[](unsigned i) const { return v[i]; }
} kReverse;

uint32_t symbolEntry(Kind kind, unsigned symbol, unsigned length) {
    switch (kind) {
    case Kind::Codes: return entry(symbol, length, 0, 0);
    case Kind::Lengths:
        if (symbol < 256) return entry(symbol, length, 0, kLiteral);
        if (symbol == 256) return entry(0, length, 0, kExceptional | kEndOfBlock);
        if (symbol < 286) return entry(kLengthBase[symbol - 257], length, kLengthExtra[symbol - 257], 0);
        return entry(0, length, 0, kExceptional);  // 286 and 287 never stand for anything
    case Kind::Distances:
        if (symbol < 30) return entry(kDistBase[symbol], length, kDistExtra[symbol], 0);
        return entry(0, length, 0, kExceptional);
    }
    return 0;
}

// Builds the decoding table of a canonical code.  Over-subscribed codes
// fail, incomplete ones too except a single one-bit code (its other half
// is an invalid code), and a code without any symbol gives a table that
// reads one bit per symbol: as invalid codes, or as code length 0 for the
// code-length code.  These are the cases zlib accepts, decided in the
// same order.
bool buildTable(const uint8_t* lengths, unsigned count, Kind kind, int root, uint32_t* table, size_t capacity) {
    unsigned counts[kMaxBits + 1] = {};
    for (unsigned i = 0; i < count; i++) counts[lengths[i]]++;
    int max = kMaxBits;
    while (max > 0 && counts[max] == 0) max--;
    const size_t rootSize = size_t{1} << root;
    if (max == 0) {
        const uint32_t e = kind == Kind::Codes ? entry(0, 1, 0, 0) : entry(0, 1, 0, kExceptional);
        for (size_t i = 0; i < rootSize; i++) table[i] = e;
        return true;
    }
    int left = 1;
    for (int len = 1; len <= kMaxBits; len++) {
        left = 2 * left - static_cast<int>(counts[len]);
        if (left < 0) return false;
    }
    if (left > 0) {
        if (kind == Kind::Codes || max != 1) return false;
        for (size_t i = 0; i < rootSize; i++) table[i] = entry(0, 1, 0, kExceptional);
    }

    // symbols in canonical order: by length, then by symbol
    unsigned at[kMaxBits + 2];
    at[1] = 0;
    for (int len = 1; len <= kMaxBits; len++) at[len + 1] = at[len] + counts[len];
    uint16_t sorted[288];
    for (unsigned sym = 0; sym < count; sym++)
        if (lengths[sym] != 0) sorted[at[lengths[sym]]++] = static_cast<uint16_t>(sym);
    const unsigned used = at[kMaxBits];  // all coded symbols, now at[len] = end of len

    const size_t subSize = size_t{1} << (kMaxBits - root);
    size_t tableEnd = rootSize;
    // Canonical codes in this order grow as left-aligned numbers, so the
    // long codes of one root prefix come one after another.
    int lastPrefix = -1;
    size_t subAt = 0;
    unsigned code = 0;
    int len = 1;
    for (unsigned k = 0; k < used; k++, code++) {
        const unsigned sym = sorted[k];
        while (lengths[sym] != len) {
            code <<= 1;
            len++;
        }
        const unsigned reversed = (kReverse[code & 0xFF] << 8 | kReverse[code >> 8]) >> (16 - len);
        const uint32_t e = symbolEntry(kind, sym, static_cast<unsigned>(len));
        if (len <= root) {
            for (size_t i = reversed; i < rootSize; i += size_t{1} << len) table[i] = e;
            continue;
        }
        const unsigned prefix = reversed & static_cast<unsigned>(rootSize - 1);
        if (static_cast<int>(prefix) != lastPrefix) {
            if (tableEnd + subSize > capacity) return false;
            subAt = tableEnd;
            tableEnd += subSize;
            table[prefix] = entry(static_cast<uint32_t>(subAt), 0, 0, kExceptional | kSubtable);
            lastPrefix = static_cast<int>(prefix);
        }
        for (size_t i = reversed >> root; i < subSize; i += size_t{1} << (len - root)) table[subAt + i] = e;
    }
    return true;
}

struct FixedTables {
    uint32_t lit[size_t{1} << kLitRoot];
    uint32_t dist[size_t{1} << kDistRoot];
    FixedTables() {
        uint8_t lengths[288];
        for (int i = 0; i < 144; i++) lengths[i] = 8;
        for (int i = 144; i < 256; i++) lengths[i] = 9;
        for (int i = 256; i < 280; i++) lengths[i] = 7;
        for (int i = 280; i < 288; i++) lengths[i] = 8;
        buildTable(lengths, 288, Kind::Lengths, kLitRoot, lit, sizeof lit / sizeof lit[0]);
        for (int i = 0; i < 30; i++) lengths[i] = 5;
        lengths[30] = lengths[31] = 5;
        buildTable(lengths, 32, Kind::Distances, kDistRoot, dist, sizeof dist / sizeof dist[0]);
    }
};

const FixedTables& fixedTables() {
    static const FixedTables tables;
    return tables;
}

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;  // little-endian hosts only, as the rest of the client
}
inline void store64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }

// The fast loop needs this much input and room at the top of each turn:
// three refills (the first turn's) that advance up to 7 bytes and load 8,
// and two literals and a match of 258 bytes whose wide copies end within
// 272 bytes.
constexpr ptrdiff_t kFastIn = 32;
constexpr ptrdiff_t kFastOut = 2 + 258 + 32 + 16;

}  // namespace

struct Inflater::State {
    enum Mode {
        Header, DictId, Dict, Block, StoredHeader, Stored, TableHeader, CodeLengthLengths, CodeLengths,
        Len, LenExtra, Dist, DistExtra, Match, Lit, Trailer, Done, Bad,
    };
    Mode mode = Header;
    bool last = false;
    uint64_t bits = 0;   // zero above `count`
    unsigned count = 0;
    // the block's tables
    const uint32_t* lit = nullptr;
    const uint32_t* dist = nullptr;
    // the step in progress
    unsigned length = 0;     // stored bytes or match bytes left, or the literal
    unsigned distance = 0;
    unsigned extra = 0;
    unsigned nlen = 0, ndist = 0, ncode = 0, have = 0;
    // history: the last whave bytes of output before this call, ending at wnext
    size_t whave = 0, wnext = 0;
    uint8_t window[kWindow];
    uint8_t lengths[320];
    uint32_t codeTable[size_t{1} << kCodeRoot];
    uint32_t litTable[kLitEntries];
    uint32_t distTable[kDistEntries];
};

Inflater* Inflater::create() {
    auto* inflater = new (std::nothrow) Inflater;
    if (inflater == nullptr) return nullptr;
    inflater->state_ = new (std::nothrow) State;
    if (inflater->state_ == nullptr) {
        delete inflater;
        return nullptr;
    }
    return inflater;
}

void Inflater::destroy(Inflater* inflater) {
    if (inflater == nullptr) return;
    delete inflater->state_;
    delete inflater;
}

namespace {

// The byte `distance` back from out: in this call's output from outStart,
// or before it in the history.
inline uint8_t historyByte(const Inflater::State& s, const uint8_t* out, const uint8_t* outStart, size_t distance) {
    const size_t produced = static_cast<size_t>(out - outStart);
    if (distance <= produced) return out[-static_cast<ptrdiff_t>(distance)];
    return s.window[(s.wnext + kWindow - (distance - produced)) & (kWindow - 1)];
}

// Copies a match of `length` bytes from `distance` back, where all of it
// lies in this call's output, in 16-, 8-byte or pattern steps that may
// write up to 32 bytes past the match.
inline uint8_t* copyMatch(uint8_t* out, size_t distance, size_t length) {
    const uint8_t* src = out - distance;
    uint8_t* const end = out + length;
#if defined(__SSE2__)
    if (distance >= 16) {
        // most matches are short: 32 bytes without a loop branch
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16)));
        out += 32;
        src += 32;
        while (out < end) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
            out += 16;
            src += 16;
        }
        return end;
    }
    if (distance == 1) {
        const __m128i v = _mm_set1_epi8(static_cast<char>(*src));
        do {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
            out += 16;
        } while (out < end);
        return end;
    }
#endif
    if (distance >= 8) {
        do {
            store64(out, load64(src));
            out += 8;
            src += 8;
        } while (out < end);
        return end;
    }
    // each step puts `distance` right bytes in place; the rest of its
    // 8 bytes is overwritten by the next step
    do {
        store64(out, load64(src));
        out += distance;
        src += distance;
    } while (out < end);
    return end;
}

// The fast loop: runs while a turn cannot run out of input or room, and
// returns at a symbol boundary with the whole bytes read ahead handed back.
// Null, or why the data is bad.  The next literal/length entry is looked up
// before a match is copied, so that the table load overlaps the copy.
__attribute__((always_inline)) inline const char* fastLoopBody(Inflater::State& s, const uint8_t*& inRef,
                                                               const uint8_t* inEnd, uint8_t*& outRef, uint8_t* outStart,
                                                               uint8_t* outEnd, uint64_t& bitsRef, unsigned& countRef) {
    const uint8_t* in = inRef;
    uint8_t* out = outRef;
    uint64_t bits = bitsRef;
    unsigned count = countRef;
    const uint32_t* const lit = s.lit;
    const uint32_t* const dist = s.dist;
    const size_t whave = s.whave;
    constexpr uint64_t litMask = (uint64_t{1} << kLitRoot) - 1, distMask = (uint64_t{1} << kDistRoot) - 1;
    constexpr uint64_t litSubMask = (uint64_t{1} << (kMaxBits - kLitRoot)) - 1;
    constexpr uint64_t distSubMask = (uint64_t{1} << (kMaxBits - kDistRoot)) - 1;
    const char* why = nullptr;
    // At least 56 bits held after this, and all 64 bits of `bits` are
    // input: a turn takes at most 48 (3 x 15, or 20 + 28), so the next
    // entry (15 bits at most) can be looked up before the refill, off the
    // chain of dependent loads.
    auto refill = [&] {
        bits |= load64(in) << count;
        in += (63 - count) >> 3;
        count |= 56;
    };
    auto consume = [&](uint32_t e) {
        bits >>= entryBits(e);
        count -= entryBits(e);
    };
    // value plus the entry's extra bits
    auto extra = [&](uint32_t e) {
        return entryValue(e) + static_cast<size_t>((bits & ((uint64_t{1} << entryBits(e)) - 1)) >> entryCodeLength(e));
    };
    // The limits of a turn; the caller has checked that both are at or
    // past the current positions.
    const uint8_t* const inLimit = inEnd - kFastIn;
    uint8_t* const outLimit = outEnd - kFastOut;
    // Each turn starts with at least 56 bits held and e looked up.
    refill();
    uint32_t e = lit[bits & litMask];
    do {
        if (e & kLiteral) {
            // up to three literals from one refill (3 x 15 bits)
            consume(e);
            *out++ = static_cast<uint8_t>(e >> 16);
            e = lit[bits & litMask];
            if (e & kLiteral) {
                consume(e);
                *out++ = static_cast<uint8_t>(e >> 16);
                e = lit[bits & litMask];
                if (e & kLiteral) {
                    consume(e);
                    *out++ = static_cast<uint8_t>(e >> 16);
                    e = lit[bits & litMask];
                    refill();
                    continue;
                }
            }
            refill();
        }
        if (e & kExceptional) {
            if (e & kSubtable) {
                e = lit[entryValue(e) + ((bits >> kLitRoot) & litSubMask)];
                if (e & kLiteral) {
                    consume(e);
                    *out++ = static_cast<uint8_t>(e >> 16);
                    e = lit[bits & litMask];
                    refill();
                    continue;
                }
            }
            if (e & kExceptional) {
                consume(e);
                if (e & kEndOfBlock)
                    s.mode = Inflater::State::Block;
                else
                    why = "invalid literal/length code";
                break;
            }
        }
        // a match: at most 20 bits of length and 28 of distance
        const size_t length = extra(e);
        consume(e);
        uint32_t d = dist[bits & distMask];
        if (d & kExceptional) {
            if (d & kSubtable) d = dist[entryValue(d) + ((bits >> kDistRoot) & distSubMask)];
            if (d & kExceptional) {
                consume(d);
                why = "invalid distance code";
                break;
            }
        }
        const size_t distance = extra(d);
        consume(d);
        e = lit[bits & litMask];
        refill();
        const size_t produced = static_cast<size_t>(out - outStart);
        if (distance <= produced) {
            out = copyMatch(out, distance, length);
            continue;
        }
        if (distance > produced + whave) {
            why = "invalid distance too far back";
            break;
        }
        for (size_t i = 0; i < length; i++, out++) *out = historyByte(s, out, outStart, distance);
    } while (in <= inLimit && out <= outLimit);
    in -= count >> 3;
    count &= 7;
    bits &= (uint64_t{1} << count) - 1;
    inRef = in;
    outRef = out;
    bitsRef = bits;
    countRef = count;
    return why;
}

const char* fastLoop(Inflater::State& s, const uint8_t*& in, const uint8_t* inEnd, uint8_t*& out, uint8_t* outStart,
                     uint8_t* outEnd, uint64_t& bits, unsigned& count) {
    return fastLoopBody(s, in, inEnd, out, outStart, outEnd, bits, count);
}

#if RASTRA_INFLATE_BMI2
// The same loop where the processor has BMI2: its shifts and masks by a
// register take one instruction each, and the loop is mostly those.
__attribute__((target("bmi2"))) const char* fastLoopBmi2(Inflater::State& s, const uint8_t*& in, const uint8_t* inEnd,
                                                         uint8_t*& out, uint8_t* outStart, uint8_t* outEnd,
                                                         uint64_t& bits, unsigned& count) {
    return fastLoopBody(s, in, inEnd, out, outStart, outEnd, bits, count);
}

#endif

using FastLoop = const char* (*)(Inflater::State&, const uint8_t*&, const uint8_t*, uint8_t*&, uint8_t*, uint8_t*,
                                 uint64_t&, unsigned&);

// The fast loop for this processor, chosen once.
FastLoop bestFastLoop() {
#if RASTRA_INFLATE_BMI2
    static const FastLoop loop = rastra::cpuFeatures().bmi2 ? fastLoopBmi2 : fastLoop;
    return loop;
#else
    return fastLoop;
#endif
}

}  // namespace

int Inflater::inflate() {
    State& s = *state_;
    const uint8_t* in = nextIn;
    const uint8_t* const inStart = in;
    const uint8_t* const inEnd = in + availIn;
    uint8_t* out = nextOut;
    uint8_t* const outStart = out;
    uint8_t* const outEnd = out + availOut;
    uint64_t bits = s.bits;
    unsigned count = s.count;
    int result = kInflateOk;

    // the slow path's bit access: pull whole bytes as a step needs them
    auto need = [&](unsigned n) {
        while (count < n) {
            if (in == inEnd) return false;
            bits |= static_cast<uint64_t>(*in++) << count;
            count += 8;
        }
        return true;
    };
    auto take = [&](unsigned n) {
        const unsigned v = static_cast<unsigned>(bits & ((uint64_t{1} << n) - 1));
        bits >>= n;
        count -= n;
        return v;
    };
    // Looks up the next code; false when more bits are needed than held.
    auto lookup = [&](const uint32_t* table, int root, uint32_t& e) {
        for (;;) {
            e = table[bits & ((uint64_t{1} << root) - 1)];
            if ((e & kSubtable) != 0) e = table[entryValue(e) + ((bits >> root) & ((uint64_t{1} << (kMaxBits - root)) - 1))];
            if (entryCodeLength(e) <= count) return true;
            if (in == inEnd) return false;
            bits |= static_cast<uint64_t>(*in++) << count;
            count += 8;
        }
    };
    auto fail = [&](const char* why) {
        msg = why;
        s.mode = State::Bad;
    };

    for (;;) {
        switch (s.mode) {
        case State::Header: {
            if (!need(16)) goto leave;
            const unsigned cmf = bits & 0xFF, flg = (bits >> 8) & 0xFF;
            if ((cmf * 256 + flg) % 31 != 0) {
                fail("incorrect header check");
                break;
            }
            if ((cmf & 0xF) != 8) {
                fail("unknown compression method");
                break;
            }
            if ((cmf >> 4) + 8 > 15) {
                fail("invalid window size");
                break;
            }
            take(16);
            s.mode = (flg & 0x20) != 0 ? State::DictId : State::Block;
            break;
        }
        case State::DictId:
            if (!need(32)) goto leave;
            take(32);
            s.mode = State::Dict;
            [[fallthrough]];
        case State::Dict:
            // no dictionary can be given: the stream cannot go on
            nextIn = in;
            availIn = static_cast<size_t>(inEnd - in);
            nextOut = out;
            availOut = static_cast<size_t>(outEnd - out);
            s.bits = bits;
            s.count = count;
            return kInflateNeedDict;
        case State::Block: {
            if (s.last) {
                take(count & 7);
                s.mode = State::Trailer;
                break;
            }
            if (!need(3)) goto leave;
            s.last = take(1) != 0;
            switch (take(2)) {
            case 0: s.mode = State::StoredHeader; break;
            case 1:
                s.lit = fixedTables().lit;
                s.dist = fixedTables().dist;
                s.mode = State::Len;
                break;
            case 2: s.mode = State::TableHeader; break;
            default: fail("invalid block type"); break;
            }
            break;
        }
        case State::StoredHeader: {
            take(count & 7);
            if (!need(32)) goto leave;
            const unsigned v = take(32);
            if ((v & 0xFFFF) != ((v >> 16) ^ 0xFFFF)) {
                fail("invalid stored block lengths");
                break;
            }
            s.length = v & 0xFFFF;
            s.mode = State::Stored;
            [[fallthrough]];
        }
        case State::Stored: {
            if (s.length == 0) {
                s.mode = State::Block;
                break;
            }
            size_t n = s.length;
            n = std::min(n, static_cast<size_t>(inEnd - in));
            n = std::min(n, static_cast<size_t>(outEnd - out));
            if (n == 0) goto leave;
            memcpy(out, in, n);
            out += n;
            in += n;
            s.length -= static_cast<unsigned>(n);
            break;
        }
        case State::TableHeader:
            if (!need(14)) goto leave;
            s.nlen = take(5) + 257;
            s.ndist = take(5) + 1;
            s.ncode = take(4) + 4;
            if (s.nlen > 286 || s.ndist > 30) {
                fail("too many length or distance symbols");
                break;
            }
            s.have = 0;
            s.mode = State::CodeLengthLengths;
            [[fallthrough]];
        case State::CodeLengthLengths:
            while (s.have < s.ncode) {
                if (!need(3)) goto leave;
                s.lengths[kCodeOrder[s.have++]] = static_cast<uint8_t>(take(3));
            }
            while (s.have < 19) s.lengths[kCodeOrder[s.have++]] = 0;
            if (!buildTable(s.lengths, 19, Kind::Codes, kCodeRoot, s.codeTable, sizeof s.codeTable / sizeof s.codeTable[0])) {
                fail("invalid code lengths set");
                break;
            }
            s.have = 0;
            s.mode = State::CodeLengths;
            [[fallthrough]];
        case State::CodeLengths: {
            const unsigned total = s.nlen + s.ndist;
            while (s.have < total) {
                uint32_t e;
                if (!lookup(s.codeTable, kCodeRoot, e)) goto leave;
                const unsigned symbol = entryValue(e), len = entryCodeLength(e);
                if (symbol < 16) {
                    take(len);
                    s.lengths[s.have++] = static_cast<uint8_t>(symbol);
                    continue;
                }
                const unsigned extraBits = symbol == 16 ? 2 : symbol == 17 ? 3 : 7;
                if (!need(len + extraBits)) goto leave;
                take(len);
                uint8_t value = 0;
                unsigned repeat;
                if (symbol == 16) {
                    if (s.have == 0) {
                        fail("invalid bit length repeat");
                        break;
                    }
                    value = s.lengths[s.have - 1];
                    repeat = 3 + take(2);
                } else if (symbol == 17) {
                    repeat = 3 + take(3);
                } else {
                    repeat = 11 + take(7);
                }
                if (s.have + repeat > total) {
                    fail("invalid bit length repeat");
                    break;
                }
                while (repeat-- > 0) s.lengths[s.have++] = value;
            }
            if (s.mode == State::Bad) break;
            if (s.lengths[256] == 0) {
                fail("invalid code -- missing end-of-block");
                break;
            }
            if (!buildTable(s.lengths, s.nlen, Kind::Lengths, kLitRoot, s.litTable, kLitEntries)) {
                fail("invalid literal/lengths set");
                break;
            }
            if (!buildTable(s.lengths + s.nlen, s.ndist, Kind::Distances, kDistRoot, s.distTable, kDistEntries)) {
                fail("invalid distances set");
                break;
            }
            s.lit = s.litTable;
            s.dist = s.distTable;
            s.mode = State::Len;
            break;
        }
        case State::Len: {
            if (inEnd - in >= kFastIn && outEnd - out >= kFastOut) {
                const char* why = bestFastLoop()(s, in, inEnd, out, outStart, outEnd, bits, count);
                if (why != nullptr) fail(why);
                break;
            }
            uint32_t e;
            if (!lookup(s.lit, kLitRoot, e)) goto leave;
            take(entryCodeLength(e));
            if (e & kLiteral) {
                s.length = entryValue(e);
                s.mode = State::Lit;
                break;
            }
            if (e & kExceptional) {
                if (e & kEndOfBlock)
                    s.mode = State::Block;
                else
                    fail("invalid literal/length code");
                break;
            }
            s.length = entryValue(e);
            s.extra = entryBits(e) - entryCodeLength(e);
            s.mode = State::LenExtra;
            [[fallthrough]];
        }
        case State::LenExtra:
            if (!need(s.extra)) goto leave;
            s.length += take(s.extra);
            s.mode = State::Dist;
            [[fallthrough]];
        case State::Dist: {
            uint32_t e;
            if (!lookup(s.dist, kDistRoot, e)) goto leave;
            take(entryCodeLength(e));
            if (e & kExceptional) {
                fail("invalid distance code");
                break;
            }
            s.distance = entryValue(e);
            s.extra = entryBits(e) - entryCodeLength(e);
            s.mode = State::DistExtra;
            [[fallthrough]];
        }
        case State::DistExtra:
            if (!need(s.extra)) goto leave;
            s.distance += take(s.extra);
            s.mode = State::Match;
            [[fallthrough]];
        case State::Match:
            // zlib judges the distance only once there is room to copy to
            if (out == outEnd) goto leave;
            if (s.distance > s.whave + static_cast<size_t>(out - outStart)) {
                fail("invalid distance too far back");
                break;
            }
            while (s.length > 0 && out < outEnd) {
                *out = historyByte(s, out, outStart, s.distance);
                out++;
                s.length--;
            }
            if (s.length > 0) goto leave;
            s.mode = State::Len;
            break;
        case State::Lit:
            if (out == outEnd) goto leave;
            *out++ = static_cast<uint8_t>(s.length);
            s.mode = State::Len;
            break;
        case State::Trailer:
            // the checksum is read but not compared
            if (!need(32)) goto leave;
            take(32);
            s.mode = State::Done;
            break;
        case State::Done: result = kInflateStreamEnd; goto leave;
        case State::Bad: result = kInflateDataError; goto leave;
        }
    }

leave:
    {
        // keep the last 32 KiB of output for matches of later calls
        const size_t produced = static_cast<size_t>(out - outStart);
        if (produced >= kWindow) {
            memcpy(s.window, out - kWindow, kWindow);
            s.wnext = 0;
            s.whave = kWindow;
        } else if (produced > 0) {
            const size_t first = std::min(produced, kWindow - s.wnext);
            memcpy(s.window + s.wnext, outStart, first);
            memcpy(s.window, outStart + first, produced - first);
            s.wnext = (s.wnext + produced) & (kWindow - 1);
            s.whave = std::min(kWindow, s.whave + produced);
        }
        if (result == kInflateOk && in == inStart && produced == 0) result = kInflateBufError;
    }
    s.bits = bits;
    s.count = count;
    nextIn = in;
    availIn = static_cast<size_t>(inEnd - in);
    nextOut = out;
    availOut = static_cast<size_t>(outEnd - out);
    return result;
}

}  // namespace rastra::client
