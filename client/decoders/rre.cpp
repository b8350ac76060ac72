// RRE and CoRRE rectangles: a background fill, then solid sub-rectangles.
// The sub-rectangle list is read in batches that fit rectBuffer, so a long
// list costs no allocation and few reads; every sub-rectangle is checked
// against its rectangle before it is drawn, with the pixel type known at
// compile time.
//
// A large rectangle (over 64 KiB) is not filled with its background up
// front: rows are filled when the first sub-rectangle reaches them (the
// lists of our and other encoders run top to bottom), so that the
// sub-rectangles of a row are drawn while its cache lines are still near,
// instead of after a fill of the whole area has pushed them out.  A tall
// sub-rectangle is drawn down to the filled rows only; the rest of it waits
// and is drawn when its rows are filled, before anything listed after it, so
// the picture is the same as filling everything first and drawing the list
// in order.  Rows are filled some 128 KiB at a time rather than one or two
// as the list reaches them: every fill step also draws a piece of each
// waiting sub-rectangle, and the desktop corpus frame keeps hundreds of
// them waiting.
//
// Where the processor has AVX-512 (with VL and BW), an area up to 8 pixels
// wide and 2 high takes two masked row stores instead of eight single-pixel
// ones: on busy lists of single pixels those stores cost more than parsing
// the entries.  There the background and wide areas are filled in 64-byte
// stores, and where it also has VBMI the entries are parsed eight at a time
// in vector registers, which leaves the loop little more than the stores.
#include <array>
#include <cstdint>
#include <cstring>
// RASTRA_NO_SIMD or RASTRA_NO_AVX512 leave the masked stores out, to test
// the plain path on any machine; RASTRA_NO_VBMI leaves out the groups of
// eight only, to test the masked stores of single entries.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && !defined(RASTRA_NO_SIMD) && \
    !defined(RASTRA_NO_AVX512)
#define RASTRA_RRE_MASKED 1
#include <immintrin.h>
#endif

#include "client/decoders/decoders.h"
#include "client/decoders/support.h"
#include "client/decoders/fill.h"
#include "common/cpu.h"

namespace rastra::client {

namespace {

template <typename T>
inline T pixelAt(const uint8_t* p) {
    T v;
    memcpy(&v, p, sizeof v);  // stored as it came: the client's byte order
    return v;
}

// The rows of the rectangle filled so far, and the parts of sub-rectangles
// that lie below them, in list order.
template <typename T>
class RowPainter {
public:
    // How far a sub-rectangle may make the fill run ahead of its top row.
    static constexpr unsigned kAhead = 16;
    // The least a fill step fills: 17 rows of a 1920-pixel screen at 32 bits.
    static constexpr size_t kFillStep = 128 * 1024;

    // How a row of `bytes` bytes is filled with a 64-bit pattern.
    using RowFill = void (*)(uint8_t* row, size_t bytes, uint64_t pattern);

    RowPainter(uint8_t* origin, size_t stride, unsigned w, unsigned h, T background, RowFill fillRow)
        : origin_(origin),
          stride_(stride),
          w_(w),
          h_(h),
          step_(w == 0 || size_t{w} * sizeof(T) >= kFillStep ? 1 : unsigned(kFillStep / (size_t{w} * sizeof(T)))),
          background_(fillPattern(background, sizeof(T))),
          fillRow_(fillRow) {}

    // Sub-rectangle (x, y, w, h), inside the rectangle and not empty, whose
    // rows do not all lie in the filled rows yet.
    void drawBeyond(unsigned x, unsigned y, unsigned w, unsigned h, T pixel) {
        const unsigned end = y + h;
        const unsigned want = y + (h < kAhead ? h : kAhead);
        if (want > filled_) {
            const unsigned step = h_ - filled_ > step_ ? filled_ + step_ : h_;
            fillTo(want > step ? want : step);
        }
        if (end > filled_ && waiting_ == kWaiting) fillTo(end);  // no room to wait: drawn whole
        if (end <= filled_) {
            draw(x, y, w, h, pixel);
            return;
        }
        draw(x, y, w, filled_ - y, pixel);
        wait_[waiting_++] = {uint16_t(x), uint16_t(w), uint16_t(end), pixel};
    }

    // Area (x, y, w, h) inside the filled rows: rows of 64 bytes or more
    // the way the background is filled.
    void draw(unsigned x, unsigned y, unsigned w, unsigned h, T pixel) {
        const size_t bytes = size_t{w} * sizeof(T);
        if (bytes < 64) {
            fillPixels<T>(at(x, y), stride_, w, h, pixel);
            return;
        }
        const uint64_t pattern = fillPattern(pixel, sizeof(T));
        for (uint8_t* row = at(x, y); h > 0; h--, row += stride_) fillRow_(row, bytes, pattern);
    }

    // Any sub-rectangle inside the rectangle: nothing without a
    // framebuffer or pixels, the part below the filled rows later.
    void drawAny(unsigned x, unsigned y, unsigned w, unsigned h, T pixel) {
        if (origin_ == nullptr || w == 0 || h == 0) return;
        if (y + h > filled_)
            drawBeyond(x, y, w, h, pixel);
        else
            draw(x, y, w, h, pixel);
    }

    unsigned filled() const { return filled_; }
    uint8_t* at(unsigned x, unsigned y) const { return origin_ + y * stride_ + x * sizeof(T); }

    // Fills rows up to `rows` and draws what waits for them, in list order.
    void fillTo(unsigned rows) {
        const size_t bytes = size_t{w_} * sizeof(T);
        for (unsigned j = filled_; j < rows; j++) fillRow_(at(0, j), bytes, background_);
        unsigned kept = 0;
        for (unsigned i = 0; i < waiting_; i++) {
            const Waiting& s = wait_[i];
            const unsigned end = s.end < rows ? s.end : rows;
            draw(s.x, filled_, s.w, end - filled_, s.pixel);
            if (s.end > rows) wait_[kept++] = s;
        }
        waiting_ = kept;
        filled_ = rows;
    }

    void finish() { fillTo(h_); }

private:
    // Coordinates of the rectangle fit 16 bits.  The desktop corpus frame
    // has up to 434 tall sub-rectangles waiting at once.
    struct Waiting {
        uint16_t x, w, end;
        T pixel;
    };
    static constexpr unsigned kWaiting = 1024;

    uint8_t* const origin_;
    const size_t stride_;
    const unsigned w_, h_, step_;
    const uint64_t background_;
    const RowFill fillRow_;
    unsigned filled_ = 0;
    unsigned waiting_ = 0;
    Waiting wait_[kWaiting];
};

constexpr size_t kFillAtOnce = 64 * 1024;

#if RASTRA_RRE_MASKED
#define RASTRA_RRE_AVX512 __attribute__((target("avx512f,avx512vl,avx512bw,bmi2")))

// An area of 1 to 8 pixels by 1 or 2 (its last row may be its first):
// the first w lanes (mask k) of a row of 8 pixels stored into both rows.
// Lanes past w are neither written nor read, even past the end of the
// framebuffer.
template <typename T>
RASTRA_RRE_AVX512 inline void storeSmallArea(uint8_t* first, uint8_t* last, __mmask8 k, T pixel) {
    if constexpr (sizeof(T) == 4) {
        const __m256i v = _mm256_set1_epi32(static_cast<int>(pixel));
        _mm256_mask_storeu_epi32(first, k, v);
        _mm256_mask_storeu_epi32(last, k, v);
    } else if constexpr (sizeof(T) == 2) {
        const __m128i v = _mm_set1_epi16(static_cast<short>(pixel));
        _mm_mask_storeu_epi16(first, k, v);
        _mm_mask_storeu_epi16(last, k, v);
    } else {
        const __m128i v = _mm_set1_epi8(static_cast<char>(pixel));
        _mm_mask_storeu_epi8(first, k, v);
        _mm_mask_storeu_epi8(last, k, v);
    }
}

template <typename T>
RASTRA_RRE_AVX512 inline void fillSmallAreaMasked(uint8_t* origin, size_t stride, unsigned w, unsigned h, T pixel) {
    storeSmallArea<T>(origin, origin + (h - 1) * stride, static_cast<__mmask8>(_bzhi_u32(0xFF, w)), pixel);
}

// A row in 64-byte stores, the last flush with its end.
RASTRA_RRE_AVX512 void fillRowWide(uint8_t* d, size_t bytes, uint64_t pattern) {
    if (bytes < 64) {
        fillBytes(d, bytes, pattern);
        return;
    }
    const __m512i v = _mm512_set1_epi64(static_cast<long long>(pattern));
    uint8_t* const last = d + bytes - 64;
    for (; d < last; d += 64) _mm512_storeu_si512(d, v);
    _mm512_storeu_si512(last, v);
}

bool haveMaskedStores() {
    const rastra::CpuFeatures& f = rastra::cpuFeatures();
    static const bool yes = f.avx512f && f.avx512vl && f.avx512bw && f.bmi2;
    return yes;
}

// Eight sub-rectangles read at once, where the processor also has byte
// shuffles across registers (AVX-512 VBMI): one shuffle puts their
// coordinates side by side, two compares pick the small areas in filled
// rows (the test of the loop over single entries), and their row offsets and
// store masks are worked out together, so that drawing one costs a few
// loads and its two stores instead of some thirty integer operations.
#define RASTRA_RRE_GROUPS __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,avx512vbmi,bmi2")))

template <unsigned P, bool Compact>
struct EightEntries {
    static constexpr unsigned kEntry = P + (Compact ? 4 : 8);
    static constexpr unsigned kBytes = 8 * kEntry;  // 40 to 96: within two 64-byte loads

    // Bytes 2j and 2j + 1 of the shuffle: the low and the high byte of
    // field j / 8 (x, y, w, h) of entry j % 8.  CoRRE fields are single
    // bytes: their high bytes are zeroed.
    static constexpr std::array<uint8_t, 64> shuffle() {
        std::array<uint8_t, 64> t{};
        for (unsigned j = 0; j < 32; j++) {
            const unsigned at = j % 8 * kEntry + P, f = j / 8;
            t[2 * j] = static_cast<uint8_t>(Compact ? at + f : at + 2 * f + 1);
            t[2 * j + 1] = static_cast<uint8_t>(Compact ? 0 : at + 2 * f);
        }
        return t;
    }
    static constexpr std::array<uint8_t, 64> kShuffle = shuffle();
    static constexpr uint64_t kKeep = Compact ? 0x5555555555555555u : ~uint64_t{0};
    // the loads end with the eighth entry: a batch may end flush with rectBuffer
    static constexpr uint64_t kFirstLoad = kBytes >= 64 ? ~uint64_t{0} : (uint64_t{1} << kBytes) - 1;
    static constexpr uint64_t kSecondLoad = kBytes > 64 ? (uint64_t{1} << (kBytes - 64)) - 1 : 0;

    alignas(64) uint64_t first[8], last[8];  // offsets of the first and the last row from the origin
    alignas(8) uint8_t lanes[8];             // store masks of w lanes

    // Bit i set: entry i is 1 to 8 pixels wide and 1 or 2 high, inside the
    // rectangle's w columns and its rows filled so far.  The offsets and
    // masks of the others are of no use.  (Zero-masked forms under full
    // masks where plain ones would do: GCC 12 warns falsely about the
    // undefined pass-through of the plain ones.)
    RASTRA_RRE_GROUPS unsigned parse(const uint8_t* p, unsigned w, unsigned filled, size_t stride) {
        const __m512i a = _mm512_maskz_loadu_epi8(kFirstLoad, p);
        const __m512i b = _mm512_maskz_loadu_epi8(kSecondLoad, p + 64);
        const __m512i v = _mm512_maskz_permutex2var_epi8(kKeep, a, _mm512_loadu_si512(kShuffle.data()), b);
        // 32-bit lanes x0..x7 y0..y7 and w0..w7 h0..h7: x + w against w,
        // y + h against the filled rows, w - 1 below 8 and h - 1 below 2
        // (both wrap for an empty area)
        const __m512i xy = _mm512_maskz_cvtepu16_epi32(0xFFFF, _mm512_maskz_extracti64x4_epi64(0xFF, v, 0));
        const __m512i wh = _mm512_maskz_cvtepu16_epi32(0xFFFF, _mm512_maskz_extracti64x4_epi64(0xFF, v, 1));
        const __m512i limit = _mm512_maskz_mov_epi32(0xFF, _mm512_set1_epi32(static_cast<int>(w))) |
                              _mm512_maskz_mov_epi32(0xFF00, _mm512_set1_epi32(static_cast<int>(filled)));
        const __m512i small = _mm512_maskz_mov_epi32(0xFF, _mm512_set1_epi32(8)) |
                              _mm512_maskz_mov_epi32(0xFF00, _mm512_set1_epi32(2));
        const __mmask16 inside = _mm512_cmple_epu32_mask(_mm512_add_epi32(xy, wh), limit);
        const unsigned m = _cvtmask16_u32(
            _mm512_mask_cmplt_epu32_mask(inside, _mm512_sub_epi32(wh, _mm512_set1_epi32(1)), small));
        // 64-bit lanes, one entry each
        const __m512i one = _mm512_set1_epi64(1), rows = _mm512_set1_epi64(static_cast<long long>(stride));
        const __m512i x = _mm512_maskz_cvtepu16_epi64(0xFF, _mm512_maskz_extracti32x4_epi32(0xF, v, 0));
        const __m512i y = _mm512_maskz_cvtepu16_epi64(0xFF, _mm512_maskz_extracti32x4_epi32(0xF, v, 1));
        const __m512i sw = _mm512_maskz_cvtepu16_epi64(0xFF, _mm512_maskz_extracti32x4_epi32(0xF, v, 2));
        const __m512i sh = _mm512_maskz_cvtepu16_epi64(0xFF, _mm512_maskz_extracti32x4_epi32(0xF, v, 3));
        constexpr int kShift = P == 4 ? 2 : P == 2 ? 1 : 0;
        const __m512i at =
            _mm512_add_epi64(_mm512_maskz_mul_epu32(0xFF, y, rows), _mm512_maskz_slli_epi64(0xFF, x, kShift));
        _mm512_store_si512(first, at);
        _mm512_store_si512(last, _mm512_add_epi64(at, _mm512_maskz_mul_epu32(0xFF, _mm512_sub_epi64(sh, one), rows)));
        const __m512i k = _mm512_sub_epi64(_mm512_maskz_sllv_epi64(0xFF, one, sw), one);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(lanes), _mm512_maskz_cvtepi64_epi8(0xFF, k));
        return m & m >> 8 & 0xFF;
    }
};

bool haveByteShuffles() {
#ifdef RASTRA_NO_VBMI
    return false;
#else
    static const bool yes =
        haveMaskedStores() && rastra::cpuFeatures().avx512dq && rastra::cpuFeatures().avx512vbmi;
    return yes;
#endif
}
#endif

// Compact (CoRRE) sub-rectangles carry one-byte coordinates, RRE ones
// big-endian 16-bit coordinates, after the pixel.
template <unsigned P, bool Compact>
inline void fieldsOf(const uint8_t* p, unsigned& sx, unsigned& sy, unsigned& sw, unsigned& sh) {
    const uint8_t* c = p + P;
    if constexpr (Compact) {
        sx = c[0], sy = c[1], sw = c[2], sh = c[3];
    } else {
        const uint32_t xy = wire::get32(c), wh = wire::get32(c + 4);
        sx = xy >> 16, sy = xy & 0xFFFF, sw = wh >> 16, sh = wh & 0xFFFF;
    }
}

// True, after the log line, for a sub-rectangle that does not lie inside
// the rw x rh rectangle.
template <bool Compact>
inline bool outside(unsigned sx, unsigned sy, unsigned sw, unsigned sh, int rw, int rh) {
    if (!((sx + sw > static_cast<unsigned>(rw)) | (sy + sh > static_cast<unsigned>(rh)))) return false;
    rfbClientLog("%s: subrectangle %ux%u at (%u, %u) lies outside the %dx%d rectangle\n", Compact ? "CoRRE" : "RRE",
                 sw, sh, sx, sy, rw, rh);
    return true;
}

#if RASTRA_RRE_MASKED
// An entry of a group not drawn as a small area in filled rows: checked
// against the rectangle (false after the log line when it lies outside),
// then drawn.  Out of line, so that the loop over a group keeps its values
// in registers.
template <typename T, bool Compact>
[[gnu::noinline]] bool drawOther(RowPainter<T>& painter, const uint8_t* p, int rw, int rh) {
    unsigned sx, sy, sw, sh;
    fieldsOf<sizeof(T), Compact>(p, sx, sy, sw, sh);
    if (outside<Compact>(sx, sy, sw, sh, rw, rh)) return false;
    painter.drawAny(sx, sy, sw, sh, pixelAt<T>(p));
    return true;
}
#endif

// Masked: small areas by masked stores; Groups: entries read eight at a
// time as well (the caller checked the processor).
template <typename T, bool Compact, bool Masked, bool Groups = false>
[[gnu::always_inline]] inline bool decodeRREList(rfbClient* client, int rx, int ry, int rw, int rh) {
    constexpr unsigned P = sizeof(T);
    constexpr unsigned kEntry = P + (Compact ? 4 : 8);
    constexpr uint32_t kBatch = RFB_BUFFER_SIZE / kEntry;

    uint8_t head[4 + P];
    if (!ReadFromRFBServer(client, reinterpret_cast<char*>(head), sizeof head)) return false;
    uint32_t remaining = wire::get32(head);
    uint8_t* const fb = client->frameBuffer;
    const size_t stride = static_cast<size_t>(client->frameBufferWidth) * P;
    const unsigned w = static_cast<unsigned>(rw), h = static_cast<unsigned>(rh);
    uint8_t* const origin = fb != nullptr ? fb + static_cast<size_t>(ry) * stride + static_cast<size_t>(rx) * P : nullptr;
#if RASTRA_RRE_MASKED
    RowPainter<T> painter(origin, stride, w, h, pixelAt<T>(head + 4), Masked ? fillRowWide : fillBytes);
#else
    RowPainter<T> painter(origin, stride, w, h, pixelAt<T>(head + 4), fillBytes);
#endif
    // a small rectangle stays in the cache anyway: filled at once, its
    // sub-rectangles never wait
    if (origin != nullptr && size_t{w} * h * P <= kFillAtOnce) painter.fillTo(h);

    auto* buf = reinterpret_cast<uint8_t*>(client->rectBuffer);
    bool ok = true;
    while (ok && remaining > 0) {
        const uint32_t n = remaining < kBatch ? remaining : kBatch;
        if (!ReadFromRFBServer(client, client->rectBuffer, n * kEntry)) {
            ok = false;
            break;
        }
        const uint8_t* p = buf;
        const uint8_t* const end = buf + size_t{n} * kEntry;
#if RASTRA_RRE_MASKED
        if constexpr (Groups) {
            // a group is read one group ahead of its drawing, so that its
            // offsets and masks come back from the cache, not from stores
            // still on their way there
            using Eight = EightEntries<P, Compact>;
            Eight e[2];
            unsigned cur = 0, fast = 0, filled = painter.filled();
            if (end - p >= Eight::kBytes) fast = e[0].parse(p, w, filled, stride);
            for (; end - p >= Eight::kBytes; p += Eight::kBytes, cur ^= 1) {
                // (rows filled meanwhile only add to what would pass)
                const unsigned next =
                    end - p >= 2 * Eight::kBytes ? e[cur ^ 1].parse(p + Eight::kBytes, w, filled, stride) : 0;
                const Eight& g = e[cur];
#pragma GCC unroll 8
                for (unsigned i = 0; i < 8; i++) {
                    const uint8_t* q = p + i * kEntry;
                    if (fast >> i & 1) {
                        storeSmallArea<T>(origin + g.first[i], origin + g.last[i], g.lanes[i], pixelAt<T>(q));
                        continue;
                    }
                    if (!drawOther<T, Compact>(painter, q, rw, rh)) {
                        ok = false;
                        break;
                    }
                    filled = painter.filled();
                }
                if (!ok) break;
                fast = next;
            }
            if (!ok) break;
        }
#endif
        for (; p != end; p += kEntry) {
            unsigned sx, sy, sw, sh;
            fieldsOf<P, Compact>(p, sx, sy, sw, sh);
            if (outside<Compact>(sx, sy, sw, sh, rw, rh)) {
                ok = false;
                break;
            }
            // the bulk, behind one branch: a small area (never empty) in rows
            // already filled (there are none without a framebuffer)
#if RASTRA_RRE_MASKED
            if constexpr (Masked) {
                if (int{((sw - 1) >> 3 | (sh - 1) >> 1) == 0} & int{sy + sh <= painter.filled()}) {
                    fillSmallAreaMasked<T>(painter.at(sx, sy), stride, sw, sh, pixelAt<T>(p));
                    continue;
                }
            } else
#endif
            if (int{isTinyArea(sw, sh)} & int{sy + sh <= painter.filled()}) {
                fillTinyArea<T>(painter.at(sx, sy), stride, sw, sh, pixelAt<T>(p));
                continue;
            }
            painter.drawAny(sx, sy, sw, sh, pixelAt<T>(p));
        }
        remaining -= n;
    }
    // also after a fault: the rectangle then holds what filling it first
    // and drawing the list up to the fault would have left
    if (origin != nullptr) painter.finish();
    return ok;
}

#if RASTRA_RRE_MASKED
template <typename T, bool Compact>
RASTRA_RRE_AVX512 bool decodeRREMasked(rfbClient* client, int rx, int ry, int rw, int rh) {
    return decodeRREList<T, Compact, true>(client, rx, ry, rw, rh);
}

template <typename T, bool Compact>
RASTRA_RRE_GROUPS bool decodeRREGroups(rfbClient* client, int rx, int ry, int rw, int rh) {
    return decodeRREList<T, Compact, true, true>(client, rx, ry, rw, rh);
}
#endif

template <typename T, bool Compact>
bool decodeRREFamily(rfbClient* client, int rx, int ry, int rw, int rh) {
#if RASTRA_RRE_MASKED
    // (the groups' row offsets are products of 32-bit lanes)
    if (haveByteShuffles() && static_cast<size_t>(client->frameBufferWidth) * sizeof(T) <= UINT32_MAX)
        return decodeRREGroups<T, Compact>(client, rx, ry, rw, rh);
    if (haveMaskedStores()) return decodeRREMasked<T, Compact>(client, rx, ry, rw, rh);
#endif
    return decodeRREList<T, Compact, false>(client, rx, ry, rw, rh);
}

bool decodeRRE8(rfbClient* c, int x, int y, int w, int h) { return decodeRREFamily<uint8_t, false>(c, x, y, w, h); }
bool decodeRRE16(rfbClient* c, int x, int y, int w, int h) { return decodeRREFamily<uint16_t, false>(c, x, y, w, h); }
bool decodeRRE32(rfbClient* c, int x, int y, int w, int h) { return decodeRREFamily<uint32_t, false>(c, x, y, w, h); }
bool decodeCoRRE8(rfbClient* c, int x, int y, int w, int h) { return decodeRREFamily<uint8_t, true>(c, x, y, w, h); }
bool decodeCoRRE16(rfbClient* c, int x, int y, int w, int h) { return decodeRREFamily<uint16_t, true>(c, x, y, w, h); }
bool decodeCoRRE32(rfbClient* c, int x, int y, int w, int h) { return decodeRREFamily<uint32_t, true>(c, x, y, w, h); }

}  // namespace

bool handleRRE(rfbClient* client, int x, int y, int w, int h) {
    switch (client->pixelFormat.bitsPerPixel) {
    case 8: return decodeRRE8(client, x, y, w, h);
    case 16: return decodeRRE16(client, x, y, w, h);
    case 32: return decodeRRE32(client, x, y, w, h);
    }
    rfbClientLog("Unsupported bitsPerPixel: %d\n", client->pixelFormat.bitsPerPixel);
    return false;
}

bool handleCoRRE(rfbClient* client, int x, int y, int w, int h) {
    switch (client->pixelFormat.bitsPerPixel) {
    case 8: return decodeCoRRE8(client, x, y, w, h);
    case 16: return decodeCoRRE16(client, x, y, w, h);
    case 32: return decodeCoRRE32(client, x, y, w, h);
    }
    rfbClientLog("Unsupported bitsPerPixel: %d\n", client->pixelFormat.bitsPerPixel);
    return false;
}

}  // namespace rastra::client
