// SPDX-License-Identifier: MIT
// The processor's instruction-set extensions, detected once per library,
// which every run-time choice of a vector path asks.
//
// RASTRA_SIMD sets the highest level the library may use; a feature above it
// reads as absent, so that every path can be run (and compared) on one
// machine.  Lower levels are always allowed.  The levels:
//
//   scalar  no path chosen at run time: only the code built for the
//           compiler's baseline target.  On x86-64 that baseline includes
//           SSE2, and the SSE2 code compiled in unconditionally (#if
//           __SSE2__) is part of it; its plain loops are only built where
//           SSE2 is absent (or with RASTRA_NO_SIMD where a file offers it).
//   sse2    adds SSE3, SSSE3, SSE4.1, SSE4.2 and POPCNT (x86-64-v2).
//   avx2    adds AVX, AVX2, BMI1, BMI2 and FMA (with LZCNT, MOVBE and F16C,
//           no path uses them: x86-64-v3).
//   avx512  adds the AVX-512 family and GFNI: everything the processor has.
//
// Unset or empty means no ceiling.  Any other value prints one line to
// stderr (from each library that reads it) and also means no ceiling.  The
// variable is read once, at the first detection; later changes are not seen.
#ifndef RASTRA_COMMON_CPU_H
#define RASTRA_COMMON_CPU_H

#include <optional>
#include <string_view>

namespace rastra {

// Each true only where both the processor and the operating system (for the
// wider register state) support it and the ceiling allows it.
struct CpuFeatures {
    // sse2 level
    bool sse3 = false;
    bool ssse3 = false;
    bool sse41 = false;
    bool sse42 = false;
    bool popcnt = false;
    // avx2 level
    bool avx = false;
    bool avx2 = false;
    bool bmi1 = false;
    bool bmi2 = false;
    bool fma = false;
    // avx512 level
    bool avx512f = false;
    bool avx512bw = false;
    bool avx512vl = false;
    bool avx512dq = false;
    bool avx512cd = false;
    bool avx512vbmi = false;
    bool avx512vbmi2 = false;
    bool avx512vpopcntdq = false;
    bool avx512bitalg = false;
    bool gfni = false;
};

enum class SimdLevel { Scalar, Sse2, Avx2, Avx512 };

// The features of this processor under RASTRA_SIMD; detected on the first
// call (safe from any thread), the same object afterwards.
const CpuFeatures& cpuFeatures();

// A value of RASTRA_SIMD, or nothing for one that names no level.
inline std::optional<SimdLevel> parseSimdLevel(std::string_view v) {
    if (v == "scalar") return SimdLevel::Scalar;
    if (v == "sse2") return SimdLevel::Sse2;
    if (v == "avx2") return SimdLevel::Avx2;
    if (v == "avx512") return SimdLevel::Avx512;
    return std::nullopt;
}

// f with every feature above `ceiling` cleared.
inline CpuFeatures cappedAt(CpuFeatures f, SimdLevel ceiling) {
    if (ceiling < SimdLevel::Avx512) {
        f.avx512f = f.avx512bw = f.avx512vl = f.avx512dq = f.avx512cd = false;
        f.avx512vbmi = f.avx512vbmi2 = f.avx512vpopcntdq = f.avx512bitalg = false;
        f.gfni = false;
    }
    if (ceiling < SimdLevel::Avx2) f.avx = f.avx2 = f.bmi1 = f.bmi2 = f.fma = false;
    if (ceiling < SimdLevel::Sse2) f.sse3 = f.ssse3 = f.sse41 = f.sse42 = f.popcnt = false;
    return f;
}

}  // namespace rastra

#endif
