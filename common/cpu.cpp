// SPDX-License-Identifier: MIT
#include "common/cpu.h"

#include <cstdio>
#include <cstdlib>

namespace rastra {

namespace {

#if defined(RASTRA_SERVER_LIBRARY)
constexpr const char* kLibrary = "rastrasv";
#elif defined(RASTRA_CLIENT_LIBRARY)
constexpr const char* kLibrary = "rastracl";
#else
constexpr const char* kLibrary = "rastra";
#endif

CpuFeatures processorFeatures() {
    CpuFeatures f;
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
    // the compiler's own check also asks the operating system whether it
    // saves the AVX and AVX-512 registers
    __builtin_cpu_init();
    f.sse3 = __builtin_cpu_supports("sse3");
    f.ssse3 = __builtin_cpu_supports("ssse3");
    f.sse41 = __builtin_cpu_supports("sse4.1");
    f.sse42 = __builtin_cpu_supports("sse4.2");
    f.popcnt = __builtin_cpu_supports("popcnt");
    f.avx = __builtin_cpu_supports("avx");
    f.avx2 = __builtin_cpu_supports("avx2");
    f.bmi1 = __builtin_cpu_supports("bmi");
    f.bmi2 = __builtin_cpu_supports("bmi2");
    f.fma = __builtin_cpu_supports("fma");
    f.avx512f = __builtin_cpu_supports("avx512f");
    f.avx512bw = __builtin_cpu_supports("avx512bw");
    f.avx512vl = __builtin_cpu_supports("avx512vl");
    f.avx512dq = __builtin_cpu_supports("avx512dq");
    f.avx512cd = __builtin_cpu_supports("avx512cd");
    f.avx512vbmi = __builtin_cpu_supports("avx512vbmi");
    f.avx512vbmi2 = __builtin_cpu_supports("avx512vbmi2");
    f.avx512vpopcntdq = __builtin_cpu_supports("avx512vpopcntdq");
    f.avx512bitalg = __builtin_cpu_supports("avx512bitalg");
    f.gfni = __builtin_cpu_supports("gfni");
#endif
    return f;
}

CpuFeatures detect() {
    const CpuFeatures f = processorFeatures();
    const char* v = std::getenv("RASTRA_SIMD");
    if (v == nullptr || *v == '\0') return f;
    if (const auto level = parseSimdLevel(v)) return cappedAt(f, *level);
    // the libraries' loggers belong to each one's own state; this runs
    // before either may be set up
    std::fprintf(stderr, "%s: RASTRA_SIMD=%s is none of scalar, sse2, avx2, avx512: using no ceiling\n", kLibrary,
                 v);
    return f;
}

}  // namespace

const CpuFeatures& cpuFeatures() {
    static const CpuFeatures f = detect();
    return f;
}

}  // namespace rastra
