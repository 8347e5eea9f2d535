# Model downloads through the system's curl program: the tables, the slot, the resumable
# ".part" download with its SHA-256 check, and a fake curl for the tests of its users.
find_package(OpenSSL 3 REQUIRED)

set(PELKO_SCREEN_MODEL_BASE "https://pelko.invalid/vendor/screen-model"
    CACHE STRING "Where the screen model's two files are downloaded from")
# Placeholders: the digests of the published files are not known to this build. With these, a
# real download ends as damaged rather than trusting a file nobody checked.
set(PELKO_SCREEN_MODEL_SHA256 "0000000000000000000000000000000000000000000000000000000000000000"
    CACHE STRING "SHA-256 of the screen model's weights file (64 lower-case hex characters)")
set(PELKO_SCREEN_PROJECTOR_SHA256 "0000000000000000000000000000000000000000000000000000000000000000"
    CACHE STRING "SHA-256 of the screen model's image projector file (64 lower-case hex characters)")
set(PELKO_TOOL_MODEL_SHA256 "0000000000000000000000000000000000000000000000000000000000000000"
    CACHE STRING "SHA-256 of the tool-calling model file (64 lower-case hex characters)")
foreach(digest PELKO_SCREEN_MODEL_SHA256 PELKO_SCREEN_PROJECTOR_SHA256 PELKO_TOOL_MODEL_SHA256)
  if(NOT "${${digest}}" MATCHES "^[0-9a-f]+$" OR NOT "${${digest}}" MATCHES "^................................................................$")
    message(FATAL_ERROR "${digest} must be 64 lower-case hex characters")
  endif()
endforeach()

target_sources(core PRIVATE src/fetch.cpp)
target_link_libraries(core PUBLIC os PRIVATE OpenSSL::Crypto)
set_source_files_properties(src/fetch.cpp TARGET_DIRECTORY core PROPERTIES COMPILE_DEFINITIONS
  "PELKO_SCREEN_MODEL_BASE=\"${PELKO_SCREEN_MODEL_BASE}\";PELKO_SCREEN_MODEL_SHA256=\"${PELKO_SCREEN_MODEL_SHA256}\";PELKO_SCREEN_PROJECTOR_SHA256=\"${PELKO_SCREEN_PROJECTOR_SHA256}\";PELKO_TOOL_MODEL_SHA256=\"${PELKO_TOOL_MODEL_SHA256}\"")

# The fake curl program and the test helpers that put it in place.
add_executable(core_fake_curl_program fakecurl/src/fake_curl_main.cpp)
add_library(core_fake_curl STATIC fakecurl/src/fake_curl.cpp)
target_include_directories(core_fake_curl PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/fakecurl/include)
target_link_libraries(core_fake_curl PUBLIC base PRIVATE OpenSSL::Crypto)
target_compile_definitions(core_fake_curl PRIVATE
  PELKO_FAKE_CURL_PROGRAM="$<TARGET_FILE:core_fake_curl_program>")
add_dependencies(core_fake_curl core_fake_curl_program)

target_sources(core_tests PRIVATE tests/fetch_test.cpp tests/fetch_curl_test.cpp)
target_link_libraries(core_tests PRIVATE core_fake_curl core_testkit os_fakes OpenSSL::Crypto)
