// DES engine and VNC-authentication response, in both libraries.
//
// The reference below is a plain bit-by-bit DES with the usual key bit order
// (most significant bit first); it is checked against published known-answer
// vectors first, and the libraries are then checked against it with each key
// byte bit-reversed, which is how VNC authentication uses DES.
#include <gtest/gtest.h>
#include <rastra/rfb.h>
#include <rastra/rfbclient.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Block = std::array<uint8_t, 8>;

// ---------------------------------------------------------------- reference

namespace ref {

// clang-format off
const int IP[64] = {58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,
                    62, 54, 46, 38, 30, 22, 14, 6,  64, 56, 48, 40, 32, 24, 16, 8,
                    57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35, 27, 19, 11, 3,
                    61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7};
// Undoes IP. IP's first entry sends input bit 58 to position 1, and the 58th entry here is 1,
// which sends it back.
const int FP[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                    38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                    36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                    34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
// Widens the 32-bit right half to 48 bits, six for each S-box. Neighbouring groups share two bits,
// and the ends wrap round: the first group begins with bit 32 and the last ends with bit 1.
const int E[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                   12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                   22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
// Scatters the S-box output so that one box feeds several boxes of the next round: bits 1 to 4,
// all from the first box, land at 9, 17, 23 and 31.
const int P[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                   2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// Picks 56 of the 64 key bits. No multiple of 8 occurs, so the least significant bit of each key
// byte has no effect. The first 28 entries form half C, the other 28 half D.
const int PC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                     10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                     63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                     14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
// Picks the 48 bits of a round key from the joined halves. The first 24 entries are all 28 or less
// and read C, the last 24 read D.
const int PC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                     23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                     41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                     44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// Left rotations of C and D before each round key is taken. They add up to 28, so after the last
// round both halves are back where they began.
const int SHIFTS[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// S[box][16 * row + column]
const int S[8][64] = {
    {14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7,
     0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8,
     4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0,
     15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13},
    {15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10,
     3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15,
     13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8,
     13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1,
     13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7,
     1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12},
    {7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15,
     13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9,
     10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4,
     3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14},
    {2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9,
     14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6,
     4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14,
     11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3},
    {12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11,
     10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8,
     9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6,
     4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13},
    {4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1,
     13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6,
     1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2,
     6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12},
    {13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7,
     1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2,
     7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8,
     2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}};
// clang-format on

using Bits = std::vector<int>;

// Element 0 is the most significant bit of byte 0, the one the tables call bit 1. A first byte of
// 0x80 thus gives 1 followed by seven zeros.
Bits toBits(const uint8_t* bytes, int count) {
    Bits b;
    for (int i = 0; i < count * 8; i++) b.push_back((bytes[i / 8] >> (7 - i % 8)) & 1);
    return b;
}

// Table entries count from 1, hence the -1. The result has n bits whatever the input's size, so
// the same routine drops bits (PC1, PC2), repeats them (E) or only reorders them (IP, P, FP).
Bits select(const Bits& in, const int* table, int n) {
    Bits out(n);
    for (int i = 0; i < n; i++) out[i] = in[table[i] - 1];
    return out;
}

// Standard DES, key bit 1 = most significant bit of key byte 0.
Block des(const Block& key, const Block& input, bool decrypt) {
    // Key schedule: all sixteen round keys are made up front, because decryption needs the last
    // one first.
    Bits k = select(toBits(key.data(), 8), PC1, 56);
    Bits c(k.begin(), k.begin() + 28), d(k.begin() + 28, k.end());
    std::vector<Bits> subkeys;
    for (int r = 0; r < 16; r++) {
        // Each pass rotates both halves left by one bit, separately. The rotations accumulate,
        // since c and d carry over from round to round.
        for (int s = 0; s < SHIFTS[r]; s++) {
            c.push_back(c.front());
            c.erase(c.begin());
            d.push_back(d.front());
            d.erase(d.begin());
        }
        Bits cd = c;
        cd.insert(cd.end(), d.begin(), d.end());
        subkeys.push_back(select(cd, PC2, 48));
    }
    Bits b = select(toBits(input.data(), 8), IP, 64);
    Bits l(b.begin(), b.begin() + 32), r(b.begin() + 32, b.end());
    for (int round = 0; round < 16; round++) {
        // Decryption runs the same rounds with the round keys in reverse; nothing else differs
        // between the two directions.
        const Bits& sk = subkeys[decrypt ? 15 - round : round];
        Bits x = select(r, E, 48);
        for (int i = 0; i < 48; i++) x[i] ^= sk[i];
        Bits sOut;
        for (int box = 0; box < 8; box++) {
            // The outer two bits of each six choose the row, the inner four the column. For
            // 1,0,1,1,0,1 in the first box, row = 3 and col = 6, so v = S[0][54] = 1, which is
            // pushed as 0,0,0,1.
            const int* g = &x[6 * box];
            const int row = g[0] * 2 + g[5];
            const int col = g[1] * 8 + g[2] * 4 + g[3] * 2 + g[4];
            const int v = S[box][row * 16 + col];
            for (int i = 3; i >= 0; i--) sOut.push_back((v >> i) & 1);
        }
        Bits f = select(sOut, P, 32);
        Bits next(32);
        // The new right half needs the old left half, so it is built in a temporary before l is
        // overwritten.
        for (int i = 0; i < 32; i++) next[i] = l[i] ^ f[i];
        l = r;
        r = next;
    }
    // The right half goes first, which cancels the swap of the last round. Without this, running
    // the rounds again with reversed keys would not give back the input.
    Bits pre = r;
    pre.insert(pre.end(), l.begin(), l.end());
    Bits out = select(pre, FP, 64);
    Block result{};
    // Bits are ORed in, most significant first as in toBits, so result has to start out zeroed.
    for (int i = 0; i < 64; i++) result[i / 8] |= static_cast<uint8_t>(out[i] << (7 - i % 8));
    return result;
}

// Mirrors one byte: 0x13 becomes 0xC8. Applying it twice gives the byte back.
uint8_t reverseBits(uint8_t v) {
    uint8_t r = 0;
    for (int i = 0; i < 8; i++) r |= static_cast<uint8_t>(((v >> i) & 1) << (7 - i));
    return r;
}

// DES as VNC authentication uses it: the key's bits taken least significant first.
Block vncDes(const Block& key, const Block& input, bool decrypt = false) {
    // Only the key bytes are mirrored; the data blocks keep the usual bit order.
    Block reversed;
    for (int i = 0; i < 8; i++) reversed[i] = reverseBits(key[i]);
    return des(reversed, input, decrypt);
}

// Takes at most eight bytes and leaves the rest of the key zero: "abc" gives 61 62 63 and five
// zero bytes. The bits are not mirrored here, since vncDes does that.
Block passwordKey(const std::string& password) {
    Block key{};
    for (size_t i = 0; i < 8 && i < password.size(); i++) key[i] = static_cast<uint8_t>(password[i]);
    return key;
}

}  // namespace ref

// Reads exactly sixteen hex digits, two per byte, in either case. A shorter string would be read
// past its end, so pass full blocks only.
Block fromHex(const char* hex) {
    Block b{};
    for (int i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    return b;
}

// Digits come out in lower case, so a literal compared with the result must be lower case too.
std::string toHex(const uint8_t* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

// The two libraries' copies of the cipher, so every check runs on both.
struct CipherApi {
    // Goes into SCOPED_TRACE, so that a failure inside a loop over kApis tells which library it
    // came from.
    const char* name;
    // Loads the key schedule that later des calls use. The int is the direction, EN0 to encrypt or
    // DE1 to decrypt.
    void (*desKey)(const unsigned char*, int);
    // useKey loads a saved schedule of 32 words and cpKey copies the current one out, so cpKey's
    // argument must have room for 32 words.
    void (*useKey)(const uint32_t*);
    void (*cpKey)(uint32_t*);
    // Input block first, then output. The tests also pass the same pointer for both.
    void (*des)(const unsigned char*, unsigned char*);
    // Overwrites the 16-byte challenge with the response to the NUL-terminated password.
    void (*encryptBytes)(unsigned char*, const char*);
    // Buffer, length in bytes, then the 8-byte key. The buffer must hold the length rounded up to
    // whole blocks, and at least one block even for length 0.
    void (*encryptBytes2)(unsigned char*, const int, const unsigned char*);
};

// Initialized by position. The six function pointer types all differ, so two entries swapped by
// mistake would not compile.
const CipherApi kServerApi = {"server", rfbDesKey, rfbUseKey, rfbCPKey, rfbDes, rfbEncryptBytes, rfbEncryptBytes2};
const CipherApi kClientApi = {"client",     rfbClientDesKey,       rfbClientUseKey,       rfbClientCPKey,
                              rfbClientDes, rfbClientEncryptBytes, rfbClientEncryptBytes2};

const CipherApi kApis[] = {kServerApi, kClientApi};

// Published DES known-answer vectors (standard key bit order).
struct KnownAnswer {
    // Each string is sixteen hex digits for fromHex, with the key in standard bit order. The
    // libraries need its bytes mirrored first.
    const char* key;
    const char* plain;
    const char* cipher;
};
const KnownAnswer kKnownAnswers[] = {
    {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
    {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
    {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},  // variable plaintext
    {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},  // variable key
    {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
};

// The tests that compare against ref rest on this one: if it fails, look here before suspecting
// the libraries.
TEST(DesReference, MatchesPublishedVectors) {
    for (const auto& v : kKnownAnswers) {
        SCOPED_TRACE(v.key);
        EXPECT_EQ(ref::des(fromHex(v.key), fromHex(v.plain), false), fromHex(v.cipher));
        EXPECT_EQ(ref::des(fromHex(v.key), fromHex(v.cipher), true), fromHex(v.plain));
    }
}

TEST(DesEngine, PublishedVectorsWithBitReversedKeys) {
    for (const CipherApi& api : kApis) {
        SCOPED_TRACE(api.name);
        for (const auto& v : kKnownAnswers) {
            SCOPED_TRACE(v.key);
            Block key = fromHex(v.key);
            // The libraries take key bits least significant first, so mirroring the key beforehand
            // cancels that out and the standard vectors apply unchanged.
            for (auto& b : key) b = ref::reverseBits(b);
            const Block plain = fromHex(v.plain), cipher = fromHex(v.cipher);

            Block out{};
            api.desKey(key.data(), EN0);
            api.des(plain.data(), out.data());
            EXPECT_EQ(out, cipher) << "encrypt, separate buffers";
            // No new desKey call: the second block also shows that the schedule still holds after
            // one use.
            Block inPlace = plain;
            api.des(inPlace.data(), inPlace.data());
            EXPECT_EQ(inPlace, cipher) << "encrypt, in place";

            api.desKey(key.data(), DE1);
            api.des(cipher.data(), out.data());
            EXPECT_EQ(out, plain) << "decrypt, separate buffers";
            inPlace = cipher;
            api.des(inPlace.data(), inPlace.data());
            EXPECT_EQ(inPlace, plain) << "decrypt, in place";
        }
    }
}

TEST(DesEngine, RandomKeysAndBlocksMatchReference) {
    for (const CipherApi& api : kApis) {
        SCOPED_TRACE(api.name);
        // Seeded afresh for each library with a fixed value, so both get the same 64 keys and
        // blocks and a failure can be repeated.
        std::mt19937 rng(20240611);
        for (int n = 0; n < 64; n++) {
            Block key, plain;
            for (auto& b : key) b = static_cast<uint8_t>(rng());
            for (auto& b : plain) b = static_cast<uint8_t>(rng());
            const Block expected = ref::vncDes(key, plain);

            Block out{};
            api.desKey(key.data(), EN0);
            api.des(plain.data(), out.data());
            ASSERT_EQ(out, expected) << "key " << toHex(key.data(), 8);
            // Decrypts the ciphertext just made, in place, so each key is tested in both
            // directions.
            api.desKey(key.data(), DE1);
            api.des(out.data(), out.data());
            ASSERT_EQ(out, plain) << "decrypt does not invert, key " << toHex(key.data(), 8);
        }
    }
}

// Pins the form of the exported schedule: 32 words, two per round, each word holding four 6-bit
// groups in its bytes. That makes 2 * 4 * 6 = 48 bits, one round key.
TEST(DesEngine, CookedScheduleLayout) {
    for (const CipherApi& api : kApis) {
        SCOPED_TRACE(api.name);
        const Block key = fromHex("3B5A91C4E2076DF8");
        uint32_t enc[32], dec[32];
        api.desKey(key.data(), EN0);
        api.cpKey(enc);
        api.desKey(key.data(), DE1);
        api.cpKey(dec);
        bool anyNonZero = false;
        for (int i = 0; i < 32; i++) {
            // The mask covers the top two bits of each byte, which must stay clear.
            EXPECT_EQ(enc[i] & 0xC0C0C0C0u, 0u) << "word " << i;  // only 6-bit groups
            // A schedule of nothing but zeros would pass the other checks here, so at least one
            // word has to be set.
            anyNonZero |= enc[i] != 0;
        }
        EXPECT_TRUE(anyNonZero);
        // Decryption holds the same rounds, last round first.
        for (int round = 0; round < 16; round++) {
            // Rounds are reversed but the two words of a round keep their order: words 0 and 1 of
            // dec equal words 30 and 31 of enc.
            EXPECT_EQ(dec[2 * round], enc[2 * (15 - round)]) << "round " << round;
            EXPECT_EQ(dec[2 * round + 1], enc[2 * (15 - round) + 1]) << "round " << round;
        }
    }
}

TEST(DesEngine, CopiedScheduleRestoresTransformation) {
    for (const CipherApi& api : kApis) {
        SCOPED_TRACE(api.name);
        const Block key1 = fromHex("0F1E2D3C4B5A6978"), key2 = fromHex("8796A5B4C3D2E1F0");
        const Block plain = fromHex("DEADBEEF01234567");
        uint32_t saved[32];
        api.desKey(key1.data(), EN0);
        api.cpKey(saved);
        // Without this second key, a useKey that did nothing would still pass, because key1 would
        // still be loaded.
        api.desKey(key2.data(), EN0);  // replace it
        api.useKey(saved);
        Block out{};
        api.des(plain.data(), out.data());
        EXPECT_EQ(out, ref::vncDes(key1, plain));

        // Exporting again after a block has been processed shows that the words survive the round
        // trip bit for bit and that des leaves them alone.
        uint32_t again[32];
        api.cpKey(again);
        EXPECT_EQ(memcmp(saved, again, sizeof saved), 0);
    }
}

// ---------------------------------------------------------------- VNC response

std::array<uint8_t, 16> referenceResponse(const std::string& password, const std::array<uint8_t, 16>& challenge) {
    // The two halves of the challenge are encrypted on their own with the same key. There is no
    // chaining, unlike in referenceChain.
    const Block key = ref::passwordKey(password);
    Block lo, hi;
    memcpy(lo.data(), challenge.data(), 8);
    memcpy(hi.data(), challenge.data() + 8, 8);
    lo = ref::vncDes(key, lo);
    hi = ref::vncDes(key, hi);
    std::array<uint8_t, 16> r;
    memcpy(r.data(), lo.data(), 8);
    memcpy(r.data() + 8, hi.data(), 8);
    return r;
}

std::array<uint8_t, 16> response(const CipherApi& api, const char* password, const std::array<uint8_t, 16>& challenge) {
    // encryptBytes works in place, so it gets a copy and the caller's challenge can be used again.
    std::array<uint8_t, 16> r = challenge;
    api.encryptBytes(r.data(), password);
    return r;
}

// The two 8-byte halves differ, so a response with its halves swapped or repeated would show up.
const std::array<uint8_t, 16> kCounting = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

TEST(VncAuth, PinnedResponse) {
    for (const CipherApi& api : kApis) {
        SCOPED_TRACE(api.name);
        const auto r = response(api, "password", kCounting);
        // A fixed literal, independent of the reference code: it catches a change that affects the
        // libraries and the reference alike.
        EXPECT_EQ(toHex(r.data(), 16), "b866924125c8eebb9debc1db61c538e2");
    }
}

TEST(VncAuth, ResponsesMatchReference) {
    for (const CipherApi& api : kApis) {
        SCOPED_TRACE(api.name);
        const std::array<uint8_t, 16> other = {0xFF, 0x00, 0x5A, 0xA5, 0x13, 0x37, 0xC0, 0xDE,
                                               0x80, 0x7F, 0x01, 0xFE, 0x42, 0x24, 0x99, 0x66};
        // Covers lengths below, at and above the eight bytes that form the key, as well as control
        // characters.
        const char* passwords[] = {"", "a", "secret", "exactly8", "Pa55w0rd!", "\x7f\x01\x02"};
        for (const char* pw : passwords) {
            for (const auto& ch : {kCounting, other}) {
                SCOPED_TRACE(pw);
                EXPECT_EQ(response(api, pw, ch), referenceResponse(pw, ch));
            }
        }
    }
}

TEST(VncAuth, EmptyPasswordIsAllZeroKey) {
    for (const CipherApi& api : kApis) {
        SCOPED_TRACE(api.name);
        const auto r = response(api, "", kCounting);
        Block lo, hi;
        memcpy(lo.data(), kCounting.data(), 8);
        memcpy(hi.data(), kCounting.data() + 8, 8);
        const Block zero{};
        EXPECT_EQ(memcmp(r.data(), ref::des(zero, lo, false).data(), 8), 0);
        EXPECT_EQ(memcmp(r.data() + 8, ref::des(zero, hi, false).data(), 8), 0);
    }
}

TEST(VncAuth, OnlyFirstEightCharactersCount) {
    for (const CipherApi& api : kApis) {
        SCOPED_TRACE(api.name);
        const auto eight = response(api, "abcdefgh", kCounting);
        EXPECT_EQ(response(api, "abcdefghi", kCounting), eight);
        EXPECT_EQ(response(api, "abcdefghijklmnop", kCounting), eight);
        // 'h' and 'X' differ in bits that the key keeps, so this proves the eighth character still
        // counts.
        EXPECT_NE(response(api, "abcdefgX", kCounting), eight);
    }
}

// Mirroring turns a password byte's top bit into the lowest key bit, which PC1 skips: 0xE1 becomes
// 0x87 and 'a' (0x61) becomes 0x86. The literal below is split because 'b' would otherwise be read
// as another hex digit of \xE1.
TEST(VncAuth, HighBitOfPasswordBytesIgnored) {
    for (const CipherApi& api : kApis) {
        SCOPED_TRACE(api.name);
        // 0xE1 is 'a' with its most significant bit set, 0xF2 is 'r'.
        EXPECT_EQ(response(api,
                           "\xE1"
                           "b\xF2",
                           kCounting),
                  response(api, "abr", kCounting));
        // 'r' and 's' differ only in their lowest bit, which does reach the key, so the match
        // above is not due to ignoring the third character.
        EXPECT_NE(response(api, "abs", kCounting), response(api, "abr", kCounting));
    }
}

// CBC with the key as IV, whole blocks up to the length rounded up.
std::vector<uint8_t> referenceChain(std::vector<uint8_t> data, int length, const Block& key) {
    Block prev = key;
    // The off == 0 test makes length 0 still process one block. Length 17 runs at offsets 0, 8 and
    // 16, which changes 24 bytes, so data must be that long.
    for (int off = 0; off == 0 || off < length; off += 8) {
        Block b;
        for (int j = 0; j < 8; j++) b[j] = data[off + j] ^ prev[j];
        // The ciphertext is kept for the XOR into the next block; only the first block is mixed
        // with the key itself.
        prev = ref::vncDes(key, b);
        memcpy(&data[off], prev.data(), 8);
    }
    return data;
}

TEST(VncAuth, EncryptBytes2ChainsWholeBlocks) {
    for (const CipherApi& api : kApis) {
        SCOPED_TRACE(api.name);
        const Block key = fromHex("6D736C6F676F6E21");
        struct Case {
            int length;
            // Bytes expected to change: length rounded up to a multiple of 8, but never less than
            // 8.
            int transformed;
        };
        for (const Case c : {Case{0, 8}, Case{8, 8}, Case{16, 16}, Case{17, 24}}) {
            SCOPED_TRACE(c.length);
            // Even the longest case, 24 bytes, leaves eight bytes at the end to reveal a write
            // past the last block.
            std::vector<uint8_t> data(32);
            for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + 3);
            const std::vector<uint8_t> original = data;
            const std::vector<uint8_t> expected = referenceChain(data, c.length, key);
            api.encryptBytes2(data.data(), c.length, key.data());
            EXPECT_EQ(data, expected);
            for (size_t i = static_cast<size_t>(c.transformed); i < data.size(); i++)
                EXPECT_EQ(data[i], original[i]) << "byte " << i << " beyond the last block changed";
        }
        // Identical plaintext blocks differ once chained.
        std::vector<uint8_t> same(16, 0x41);
        api.encryptBytes2(same.data(), 16, key.data());
        EXPECT_NE(memcmp(same.data(), same.data() + 8, 8), 0);
    }
}

TEST(VncAuthLibraries, ClientAndServerGiveSameBytes) {
    std::mt19937 rng(7);
    for (int n = 0; n < 16; n++) {
        Block key;
        for (auto& b : key) b = static_cast<uint8_t>(rng());
        uint32_t serverKey[32], clientKey[32];
        // Even n loads an encryption schedule and odd n a decryption one, so the libraries are
        // compared in both directions.
        rfbDesKey(key.data(), n % 2 ? DE1 : EN0);
        rfbClientDesKey(key.data(), n % 2 ? DE1 : EN0);
        rfbCPKey(serverKey);
        rfbClientCPKey(clientKey);
        ASSERT_EQ(memcmp(serverKey, clientKey, sizeof serverKey), 0);

        Block in, s{}, c{};
        for (auto& b : in) b = static_cast<uint8_t>(rng());
        // Uses the schedules loaded above, so this block is encrypted for even n and decrypted for
        // odd n.
        rfbDes(in.data(), s.data());
        rfbClientDes(in.data(), c.data());
        EXPECT_EQ(s, c);

        std::string pw;
        // Lengths run from 0 to 15, across the eight-character limit. The characters lie between
        // 65 and 124, so no NUL cuts the C string short.
        for (int i = 0; i < n; i++) pw += static_cast<char>('A' + rng() % 60);
        std::array<uint8_t, 16> ch;
        for (auto& b : ch) b = static_cast<uint8_t>(rng());
        EXPECT_EQ(response(kServerApi, pw.c_str(), ch), response(kClientApi, pw.c_str(), ch));

        std::vector<uint8_t> bs(40), bc;
        for (auto& b : bs) b = static_cast<uint8_t>(rng());
        bc = bs;
        // 33 rounds up to 40, exactly the size of the buffer.
        rfbEncryptBytes2(bs.data(), 33, key.data());
        rfbClientEncryptBytes2(bc.data(), 33, key.data());
        EXPECT_EQ(bs, bc);
    }
}

TEST(VncAuthLibraries, EachLibraryKeepsItsOwnSchedule) {
    const Block serverKey = fromHex("1111111111111111"), clientKey = fromHex("2222222222222222");
    const Block plain = fromHex("0123456789ABCDEF");
    // Both keys are loaded before either cipher runs. If the libraries shared one schedule, the
    // server's block would come out under the client's key.
    rfbDesKey(serverKey.data(), EN0);
    rfbClientDesKey(clientKey.data(), EN0);
    Block out{};
    rfbDes(plain.data(), out.data());
    EXPECT_EQ(out, ref::vncDes(serverKey, plain));
    rfbClientDes(plain.data(), out.data());
    EXPECT_EQ(out, ref::vncDes(clientKey, plain));
}

// ---------------------------------------------------------------- threads

TEST(DesThreads, ScheduleIsPerThread) {
    const Block mine = fromHex("A1B2C3D4E5F60718"), theirs = fromHex("0102030405060708");
    const Block plain = fromHex("FEDCBA9876543210");
    rfbDesKey(mine.data(), EN0);
    rfbClientDesKey(mine.data(), EN0);
    // The other thread loads a different key and the opposite direction, so a shared schedule
    // would spoil both results below.
    std::thread other([&] {
        rfbDesKey(theirs.data(), DE1);
        rfbClientDesKey(theirs.data(), DE1);
    });
    // Joining first makes sure the other thread has already loaded its keys when this one
    // encrypts; otherwise the test could pass by luck of timing.
    other.join();
    Block out{};
    rfbDes(plain.data(), out.data());
    EXPECT_EQ(out, ref::vncDes(mine, plain));
    rfbClientDes(plain.data(), out.data());
    EXPECT_EQ(out, ref::vncDes(mine, plain));
}

TEST(DesThreads, ConcurrentResponsesMatchSingleThreaded) {
    constexpr int kThreads = 6, kRounds = 2000;
    std::vector<std::string> passwords;
    std::vector<std::array<uint8_t, 16>> expected;
    for (int t = 0; t < kThreads; t++) {
        // The longest of these has seven characters, so the passwords differ within the part that
        // forms the key.
        passwords.push_back("pw" + std::to_string(t * 7919));
        std::array<uint8_t, 16> r = kCounting;
        // Expected values come from the server library, before any thread starts. The client
        // threads are held to them too, as both libraries must give the same bytes.
        rfbEncryptBytes(r.data(), passwords.back().c_str());
        expected.push_back(r);
    }
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed. std::vector<bool> would not do, as its elements can share a byte.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            // Odd threads run the client library and even ones the server library, so both are
            // busy at the same time.
            const CipherApi& api = t % 2 ? kClientApi : kServerApi;
            for (int i = 0; i < kRounds; i++) {
                std::array<uint8_t, 16> r = kCounting;
                api.encryptBytes(r.data(), passwords[t].c_str());
                if (r != expected[t]) mismatches[t]++;
            }
        });
    }
    // The counts may be read only after the joins, which order the threads' writes before the
    // checks below.
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// ---------------------------------------------------------------- challenge

TEST(VncAuthRandom, ChallengesDifferAndStayInBounds) {
    std::vector<std::array<uint8_t, 16>> seen;
    for (int n = 0; n < 8; n++) {
        // Sixteen bytes for the challenge and eight guard bytes behind it, whose fill value must
        // survive the call.
        uint8_t buf[24];
        memset(buf, 0xA5, sizeof buf);
        rfbRandomBytes(buf);
        for (int i = 16; i < 24; i++) ASSERT_EQ(buf[i], 0xA5) << "wrote past 16 bytes";
        std::array<uint8_t, 16> c;
        memcpy(c.data(), buf, 16);
        // Compared with each earlier challenge, 28 pairs in all, so a generator that repeats after
        // a few calls is caught as well.
        for (const auto& s : seen) EXPECT_NE(c, s);
        seen.push_back(c);
    }
}

}  // namespace
