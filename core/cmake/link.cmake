# Phone messages: the request and phone records, sealing with AES-256-GCM, pairing and sessions.
find_package(OpenSSL 3 REQUIRED)

target_sources(core PRIVATE src/ask.cpp src/phone.cpp)
target_sources(core_tests PRIVATE tests/ask_test.cpp tests/phone_test.cpp tests/records_fuzz_test.cpp)
