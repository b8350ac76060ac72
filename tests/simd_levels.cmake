# SPDX-License-Identifier: MIT
# The codec suites again under each RASTRA_SIMD ceiling below AVX-512, so
# that every vector path chosen at run time, and the plain one behind it,
# runs on one machine (the normal run takes the widest the processor has).
# A level the processor lacks is reported as skipped.

# GoogleTest suite names (wildcards allowed; a parametrised suite is also
# matched behind its prefix, as in Formats/HextileRandom): the server's
# encoders and its pixel translation, the client's decoders and inflater,
# the round trips through both libraries, and the ZYWRLE transform.
# Update this list when suites are renamed or moved.
set(RASTRA_SIMD_SUITES
  RRE* CoRRE* Hextile* Zlib* Ultra* ZRLE* ZYWRLE* Tight* Translate*
  ClientBasic* ClientTight* ClientZRLE* ClientZYWRLE* ClientRoundTrip Inflate*)
# Each level runs as this many GoogleTest shards, so that they spread over
# the cores instead of one long test holding up the run.
set(RASTRA_SIMD_SHARDS 4)

set(_simd_filter "")
foreach(_suite IN LISTS RASTRA_SIMD_SUITES)
  string(APPEND _simd_filter "${_suite}.*:*/${_suite}.*:")
endforeach()
string(REGEX REPLACE ":$" "" _simd_filter "${_simd_filter}")
math(EXPR _simd_last "${RASTRA_SIMD_SHARDS} - 1")
foreach(_level scalar sse2 avx2)
  foreach(_shard RANGE ${_simd_last})
    add_test(NAME simd_${_level}_${_shard}
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/simd_level.sh ${_level} $<TARGET_FILE:rastra_tests>
              --gtest_filter=${_simd_filter})
    set_tests_properties(simd_${_level}_${_shard} PROPERTIES
      SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS simd
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${RASTRA_SIMD_SHARDS};GTEST_SHARD_INDEX=${_shard}")
  endforeach()
endforeach()

# Every encoder writes the same bytes at every level: the wire digest of all
# encodings, three formats and the corpus frames, against the one with no
# ceiling.
set(_simd_reference ${CMAKE_CURRENT_BINARY_DIR}/wire_digest_reference.txt)
add_test(NAME simd_digest_reference
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/simd_digest.sh all $<TARGET_FILE:wire_digest>
          ${CMAKE_CURRENT_SOURCE_DIR}/corpus ${_simd_reference})
set_tests_properties(simd_digest_reference PROPERTIES FIXTURES_SETUP simd_digest LABELS simd TIMEOUT 300)
foreach(_level scalar sse2 avx2)
  add_test(NAME simd_digest_${_level}
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/simd_digest.sh ${_level} $<TARGET_FILE:wire_digest>
            ${CMAKE_CURRENT_SOURCE_DIR}/corpus ${_simd_reference})
  set_tests_properties(simd_digest_${_level} PROPERTIES
    FIXTURES_REQUIRED simd_digest SKIP_RETURN_CODE 77 LABELS simd TIMEOUT 300)
endforeach()
