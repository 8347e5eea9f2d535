# The self-update: the signed manifest, its check and the start of the new program file.
find_package(OpenSSL 3 REQUIRED)

# The public half of the project's update-signing key (X then Y, 64 bytes as hex). Only the
# maker's signing service holds the private half; tests sign with keys of their own.
set(PELKO_UPDATE_KEY
    "c0de418968a83038175d1e44c5e874e07c51f90f0ec6ada1761cbf797d7a29621ae6d1dc1b742c63e6f4b9d648e575525517223a1a0a0d5c6bcaabf68f00b845"
    CACHE STRING "The update-signing public key: X then Y of a P-256 point, 128 hex digits")
set(PELKO_UPDATE_BASE "https://pelko.invalid/download"
    CACHE STRING "The downloads address the update manifest and the new program file come from")
if(NOT PELKO_UPDATE_KEY MATCHES "^[0-9A-Fa-f]+$" OR NOT PELKO_UPDATE_KEY MATCHES "^................................................................................................................................$")
  message(FATAL_ERROR "PELKO_UPDATE_KEY must be 128 hex digits")
endif()
if(NOT PELKO_UPDATE_BASE MATCHES "^https://[^/?#\" ]+")
  message(FATAL_ERROR "PELKO_UPDATE_BASE must be an https:// address")
endif()

target_sources(core PRIVATE src/update.cpp src/update_manifest.cpp)
target_link_libraries(core PUBLIC os PRIVATE OpenSSL::Crypto)
set_source_files_properties(src/update.cpp TARGET_DIRECTORY core PROPERTIES COMPILE_DEFINITIONS
  "PELKO_UPDATE_KEY=\"${PELKO_UPDATE_KEY}\";PELKO_UPDATE_BASE=\"${PELKO_UPDATE_BASE}\"")

target_sources(core_tests PRIVATE tests/update_signer.cpp tests/update_verify_test.cpp
                                  tests/update_manifest_test.cpp tests/update_test.cpp)
target_link_libraries(core_tests PRIVATE core_fake_curl os_fakes OpenSSL::Crypto)
