# Phone messages: the request and phone records, sealing with AES-256-GCM, pairing and sessions.
find_package(OpenSSL 3 REQUIRED)

target_sources(core PRIVATE src/ask.cpp src/phone.cpp src/gcm.cpp src/link.cpp)
target_link_libraries(core PRIVATE OpenSSL::Crypto)

target_sources(core_tests PRIVATE
  tests/ask_test.cpp
  tests/phone_test.cpp
  tests/records_fuzz_test.cpp
  tests/gcm_test.cpp
  tests/link_test.cpp
  tests/link_fuzz_test.cpp
  tests/test_phone.cpp)
target_link_libraries(core_tests PRIVATE OpenSSL::Crypto)
target_compile_definitions(core_tests PRIVATE PELKO_SHARED_DIR="${CMAKE_SOURCE_DIR}/../shared")
