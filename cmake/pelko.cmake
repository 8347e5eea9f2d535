# Project-wide compiler settings and helpers shared by every library folder.

# Bit-exact kernels depend on a*b+c never being fused behind our back.
add_compile_options(-ffp-contract=off)
add_compile_options(-Wall -Wextra -Wpedantic)
if(PELKO_WERROR)
  add_compile_options(-Werror)
endif()

if(PELKO_SANITIZE)
  add_compile_options(-fsanitize=${PELKO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${PELKO_SANITIZE})
  # g++ warns that ThreadSanitizer does not model std::atomic_thread_fence, which Boost.Asio's
  # handler queues use. That is a note about the library, not about our code: it stays a warning.
  if(PELKO_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-error=tsan)
  endif()
endif()

# A fuzz build instruments everything for libFuzzer's coverage and checks it with ASan and UBSan;
# only the fuzz targets link libFuzzer itself.
if(PELKO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PELKO_FUZZ needs clang, e.g. -DCMAKE_CXX_COMPILER=clang++-19")
  endif()
  # libstdc++ 12's std::stable_sort calls std::get_temporary_buffer, which it marks deprecated
  # in C++23, and clang reports that from inside the library header; the AVX-512 units silence a
  # warning that only g++ has.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=all -Wno-deprecated-declarations
                      -Wno-unknown-warning-option)
  add_link_options(-fsanitize=address,undefined)
endif()

# Instruction-set units: a source named *_avx2.cpp is built for AVX2+FMA, *_avx512.cpp for
# AVX-512 (F, BW, DQ, VL, VNNI). Nothing else in the build gets these flags.
set(PELKO_AVX2_FLAGS -mavx2 -mfma -mf16c -mbmi2)
set(PELKO_AVX512_FLAGS ${PELKO_AVX2_FLAGS} -mavx512f -mavx512bw -mavx512dq -mavx512vl -mavx512vnni)

function(pelko_isa_flags target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(src IN LISTS sources)
    if(src MATCHES "_avx512\\.cpp$")
      set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS "${PELKO_AVX512_FLAGS}")
    elseif(src MATCHES "_avx2\\.cpp$")
      set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS "${PELKO_AVX2_FLAGS}")
    endif()
  endforeach()
endfunction()

# pelko_library(NAME SOURCES ... [DEPS ...]): a static library with include/ as its public headers.
function(pelko_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  pelko_isa_flags(${name})
endfunction()

# pelko_tests(NAME SOURCES ... DEPS ...): one GoogleTest executable registered with CTest.
function(pelko_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  pelko_isa_flags(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       PROPERTIES LABELS ${name} ENVIRONMENT "PELKO_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
endfunction()

# pelko_bench(NAME SOURCES ... DEPS ...): a Google Benchmark executable under bench/.
function(pelko_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  pelko_isa_flags(${name})
endfunction()
