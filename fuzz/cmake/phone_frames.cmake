# The pairing and session state alone, without the rest of core.
find_package(OpenSSL REQUIRED)
set(core_src ${PROJECT_SOURCE_DIR}/core/src)
pelko_fuzzer(phone_frames
  SOURCES phone_frames.cpp ${core_src}/link.cpp ${core_src}/gcm.cpp ${core_src}/ask.cpp
          ${core_src}/phone.cpp
  DEPS base OpenSSL::Crypto)
target_include_directories(fuzz_phone_frames PRIVATE ${PROJECT_SOURCE_DIR}/core/include ${core_src})
