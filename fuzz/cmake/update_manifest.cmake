# The manifest's check alone, with the tests' signer, without the rest of core.
find_package(OpenSSL 3 REQUIRED)
set(core_src ${PROJECT_SOURCE_DIR}/core/src)
pelko_fuzzer(update_manifest
  SOURCES update_manifest.cpp ${core_src}/update_manifest.cpp
          ${PROJECT_SOURCE_DIR}/core/tests/update_signer.cpp
  DEPS base OpenSSL::Crypto)
target_include_directories(fuzz_update_manifest PRIVATE ${PROJECT_SOURCE_DIR}/core/include
                           ${PROJECT_SOURCE_DIR}/os/include ${PROJECT_SOURCE_DIR}/core/tests
                           ${core_src})
