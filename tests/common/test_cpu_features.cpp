// SPDX-License-Identifier: MIT
// The RASTRA_SIMD levels: which extensions each one leaves, so that a level
// never lets through an instruction of a higher one (a machine of that
// level would fault on it) nor hides one of its own.
#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string_view>

#include "common/cpu.h"

namespace {

using rastra::CpuFeatures;
using rastra::SimdLevel;

struct Feature {
    bool CpuFeatures::*field;
    SimdLevel level;  // the lowest level that may use it
    const char* name;
};

constexpr Feature kFeatures[] = {
    {&CpuFeatures::sse3, SimdLevel::Sse2, "sse3"},
    {&CpuFeatures::ssse3, SimdLevel::Sse2, "ssse3"},
    {&CpuFeatures::sse41, SimdLevel::Sse2, "sse41"},
    {&CpuFeatures::sse42, SimdLevel::Sse2, "sse42"},
    {&CpuFeatures::popcnt, SimdLevel::Sse2, "popcnt"},
    {&CpuFeatures::avx, SimdLevel::Avx2, "avx"},
    {&CpuFeatures::avx2, SimdLevel::Avx2, "avx2"},
    {&CpuFeatures::bmi1, SimdLevel::Avx2, "bmi1"},
    {&CpuFeatures::bmi2, SimdLevel::Avx2, "bmi2"},
    {&CpuFeatures::fma, SimdLevel::Avx2, "fma"},
    {&CpuFeatures::avx512f, SimdLevel::Avx512, "avx512f"},
    {&CpuFeatures::avx512bw, SimdLevel::Avx512, "avx512bw"},
    {&CpuFeatures::avx512vl, SimdLevel::Avx512, "avx512vl"},
    {&CpuFeatures::avx512dq, SimdLevel::Avx512, "avx512dq"},
    {&CpuFeatures::avx512cd, SimdLevel::Avx512, "avx512cd"},
    {&CpuFeatures::avx512vbmi, SimdLevel::Avx512, "avx512vbmi"},
    {&CpuFeatures::avx512vbmi2, SimdLevel::Avx512, "avx512vbmi2"},
    {&CpuFeatures::avx512vpopcntdq, SimdLevel::Avx512, "avx512vpopcntdq"},
    {&CpuFeatures::avx512bitalg, SimdLevel::Avx512, "avx512bitalg"},
    {&CpuFeatures::gfni, SimdLevel::Avx512, "gfni"},
};
// a feature added to CpuFeatures must be given its level here too
static_assert(sizeof(CpuFeatures) == std::size(kFeatures) * sizeof(bool));

TEST(CpuFeatureLevels, EachCeilingKeepsExactlyItsLevelAndBelow) {
    CpuFeatures all;
    for (const Feature& f : kFeatures) all.*f.field = true;
    for (SimdLevel ceiling : {SimdLevel::Scalar, SimdLevel::Sse2, SimdLevel::Avx2, SimdLevel::Avx512}) {
        const CpuFeatures capped = rastra::cappedAt(all, ceiling);
        for (const Feature& f : kFeatures)
            EXPECT_EQ(capped.*f.field, f.level <= ceiling)
                << f.name << " under ceiling " << static_cast<int>(ceiling);
    }
}

TEST(CpuFeatureLevels, CeilingNeverAddsWhatTheProcessorLacks) {
    CpuFeatures some;
    some.ssse3 = some.avx2 = some.avx512bw = true;
    const CpuFeatures capped = rastra::cappedAt(some, SimdLevel::Avx512);
    for (const Feature& f : kFeatures) EXPECT_EQ(capped.*f.field, some.*f.field) << f.name;
}

TEST(CpuFeatureLevels, OnlyTheFourNamesAreLevels) {
    const struct {
        std::string_view value;
        std::optional<SimdLevel> level;
    } cases[] = {
        {"scalar", SimdLevel::Scalar}, {"sse2", SimdLevel::Sse2},  {"avx2", SimdLevel::Avx2},
        {"avx512", SimdLevel::Avx512}, {"AVX2", std::nullopt},     {"sse4", std::nullopt},
        {"avx2 ", std::nullopt},       {"avx", std::nullopt},      {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(rastra::parseSimdLevel(c.value), c.level) << '"' << c.value << '"';
}

}  // namespace
