# SPDX-License-Identifier: MIT
# The codec suites again under each RASTRA_SIMD ceiling below AVX-512, so
# that every vector path chosen at run time, and the plain one behind it,
# runs on one machine (the normal run takes the widest the processor has).
# A level the processor lacks is reported as skipped.

# GoogleTest suite names (wildcards allowed; a parametrised suite is also
# matched behind its prefix, as in Formats/HextileRandom): the server's
# encoders and its pixel translation, the client's decoders and inflater,
# the round trips through both libraries, and the ZYWRLE transform.  An
# entry starting with "-" is a whole test pattern left out: the Zlib and
# Ultra cases of the basic round trip reach no vector path that the
# translation, inflater and Zlib decoder suites do not already run, and
# cost a sixth of the time.  Update this list when suites are renamed or
# moved.
set(RASTRA_SIMD_SUITES
  RRE* CoRRE* Hextile* Zlib* Ultra* ZRLE* ZYWRLE* Tight* Translate*
  ClientBasic* ClientTight* ClientZRLE* ClientZYWRLE* ClientRoundTrip Inflate*
  -Encodings/ClientBasicRoundTrip.*/zlib -Encodings/ClientBasicRoundTrip.*/ultra)
# Each level runs as this many GoogleTest shards, so that they spread over
# the cores instead of one long test holding up the run.
set(RASTRA_SIMD_SHARDS 4)

set(_simd_filter "")
set(_simd_without "")
foreach(_suite IN LISTS RASTRA_SIMD_SUITES)
  if(_suite MATCHES "^-(.*)")
    string(APPEND _simd_without ":${CMAKE_MATCH_1}")
  else()
    string(APPEND _simd_filter ":${_suite}.*:*/${_suite}.*")
  endif()
endforeach()
string(SUBSTRING "${_simd_filter}" 1 -1 _simd_filter)
if(_simd_without)
  string(SUBSTRING "${_simd_without}" 1 -1 _simd_without)
  string(APPEND _simd_filter "-${_simd_without}")
endif()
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
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/simd_digest.sh all $<TARGET_FILE:wire_digest> ${_simd_reference})
set_tests_properties(simd_digest_reference PROPERTIES FIXTURES_SETUP simd_digest LABELS simd TIMEOUT 300)
foreach(_level scalar sse2 avx2)
  add_test(NAME simd_digest_${_level}
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/simd_digest.sh ${_level} $<TARGET_FILE:wire_digest> ${_simd_reference})
  set_tests_properties(simd_digest_${_level} PROPERTIES
    FIXTURES_REQUIRED simd_digest SKIP_RETURN_CODE 77 LABELS simd TIMEOUT 300)
endforeach()
