// DES (FIPS 46-3) for VNC authentication, built into both libraries.
//
// The key schedule is kept in a "cooked" form of 32 words, two per round in
// the order the rounds run: word 0 of a round holds the 6-bit groups 1, 3, 5,
// 7 of the round key in bits 29-24, 21-16, 13-8, 5-0, word 1 the groups 2,
// 4, 6, 8. With that layout the expansion E of the right half reduces to two
// rotations and a mask, and the round is eight lookups in tables that
// combine each S-box with the permutation P.
//
// Key bits are numbered from the least significant bit of each key byte,
// the mirror of the standard numbering; VNC authentication depends on it.
#include <openssl/crypto.h>

#include <array>
#include <cstdint>

#include "common/cipher_names.h"

namespace {

// Standard tables, 1-based bit numbers with bit 1 the most significant.
constexpr uint8_t kInitialPermutation[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr uint8_t kPermutationP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                       2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr uint8_t kPermutedChoice1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                                          35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                                          46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t kPermutedChoice2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                          26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                          51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr uint8_t kRotations[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr uint8_t kSBoxes[8][4][16] = {{{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
                                        {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
                                        {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
                                        {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
                                       {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
                                        {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
                                        {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
                                        {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
                                       {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
                                        {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
                                        {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
                                        {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
                                       {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
                                        {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
                                        {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
                                        {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
                                       {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
                                        {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
                                        {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
                                        {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
                                       {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
                                        {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
                                        {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
                                        {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
                                       {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
                                        {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
                                        {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
                                        {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
                                       {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
                                        {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
                                        {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
                                        {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}}};

using SpTables = std::array<std::array<uint32_t, 64>, 8>;

// S-box j (0-based) followed by P, indexed by the 6-bit S-box input.
constexpr SpTables makeSpTables() {
    SpTables t{};
    for (int box = 0; box < 8; box++) {
        for (int in = 0; in < 64; in++) {
            const int row = ((in >> 4) & 2) | (in & 1);
            const int col = (in >> 1) & 0xF;
            const uint32_t s = static_cast<uint32_t>(kSBoxes[box][row][col]) << (28 - 4 * box);
            uint32_t p = 0;
            for (int bit = 0; bit < 32; bit++) {
                if (s >> (32 - kPermutationP[bit]) & 1) p |= 1u << (31 - bit);
            }
            t[box][in] = p;
        }
    }
    return t;
}

constexpr SpTables kSp = makeSpTables();

constexpr std::array<uint8_t, 64> makeFinalPermutation() {
    std::array<uint8_t, 64> inverse{};
    for (int i = 0; i < 64; i++) inverse[kInitialPermutation[i] - 1] = static_cast<uint8_t>(i + 1);
    return inverse;
}

constexpr std::array<uint8_t, 64> kFinalPermutation = makeFinalPermutation();

// One schedule per thread: concurrent authentications on several threads
// must not see each other's keys.
thread_local uint32_t keySchedule[32];

inline uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
inline uint32_t rotr(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

uint64_t permute64(uint64_t in, const uint8_t* table) {
    uint64_t out = 0;
    for (int i = 0; i < 64; i++) out = (out << 1) | ((in >> (64 - table[i])) & 1);
    return out;
}

}  // namespace

extern "C" {

void RASTRA_CIPHER_DES_KEY(const unsigned char* key, int mode) {
    // Bit n of the key is the bit of value 2^(n mod 8) in key byte n / 8.
    uint32_t c = 0, d = 0;
    for (int i = 0; i < 56; i++) {
        const int n = kPermutedChoice1[i] - 1;
        const uint32_t bit = (key[n / 8] >> (n % 8)) & 1;
        if (i < 28)
            c = (c << 1) | bit;
        else
            d = (d << 1) | bit;
    }

    uint32_t cooked[32];
    for (int round = 0; round < 16; round++) {
        const int r = kRotations[round];
        c = ((c << r) | (c >> (28 - r))) & 0x0FFFFFFF;
        d = ((d << r) | (d >> (28 - r))) & 0x0FFFFFFF;
        const uint64_t cd = (static_cast<uint64_t>(c) << 28) | d;  // bit 1 of C.D is bit 55
        uint32_t groups[8] = {};
        for (int i = 0; i < 48; i++) {
            const uint32_t bit = static_cast<uint32_t>(cd >> (56 - kPermutedChoice2[i])) & 1;
            groups[i / 6] = (groups[i / 6] << 1) | bit;
        }
        const int slot = mode == RASTRA_CIPHER_DECRYPT ? 15 - round : round;
        cooked[2 * slot] = groups[0] << 24 | groups[2] << 16 | groups[4] << 8 | groups[6];
        cooked[2 * slot + 1] = groups[1] << 24 | groups[3] << 16 | groups[5] << 8 | groups[7];
        OPENSSL_cleanse(groups, sizeof groups);
    }
    for (int i = 0; i < 32; i++) keySchedule[i] = cooked[i];
    OPENSSL_cleanse(cooked, sizeof cooked);
    OPENSSL_cleanse(&c, sizeof c);
    OPENSSL_cleanse(&d, sizeof d);
}

void RASTRA_CIPHER_USE_KEY(const uint32_t* cookedKey) {
    for (int i = 0; i < 32; i++) keySchedule[i] = cookedKey[i];
}

void RASTRA_CIPHER_CP_KEY(uint32_t* cookedKey) {
    for (int i = 0; i < 32; i++) cookedKey[i] = keySchedule[i];
}

void RASTRA_CIPHER_DES(const unsigned char* in, unsigned char* out) {
    uint64_t block = 0;
    for (int i = 0; i < 8; i++) block = (block << 8) | in[i];
    block = permute64(block, kInitialPermutation);
    uint32_t left = static_cast<uint32_t>(block >> 32);
    uint32_t right = static_cast<uint32_t>(block);

    for (int round = 0; round < 16; round++) {
        // E(R) xor K, split into the two cooked words' layout.
        const uint32_t odd = (rotr(right, 3) & 0x3F3F3F3F) ^ keySchedule[2 * round];
        const uint32_t even = (rotl(right, 1) & 0x3F3F3F3F) ^ keySchedule[2 * round + 1];
        const uint32_t f = kSp[0][odd >> 24] | kSp[2][(odd >> 16) & 0x3F] | kSp[4][(odd >> 8) & 0x3F] |
                           kSp[6][odd & 0x3F] | kSp[1][even >> 24] | kSp[3][(even >> 16) & 0x3F] |
                           kSp[5][(even >> 8) & 0x3F] | kSp[7][even & 0x3F];
        const uint32_t next = left ^ f;
        left = right;
        right = next;
    }

    // The halves are swapped after the last round.
    block = permute64((static_cast<uint64_t>(right) << 32) | left, kFinalPermutation.data());
    for (int i = 7; i >= 0; i--) {
        out[i] = static_cast<unsigned char>(block);
        block >>= 8;
    }
}

}  // extern "C"
