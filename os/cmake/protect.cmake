# Data protection for the current user, and the owner-only files it and its callers write.
find_package(OpenSSL 3 REQUIRED)

target_sources(os PRIVATE
  src/linux/fd.cpp
  src/linux/files.cpp
  src/linux/key_file_protector.cpp
)
target_link_libraries(os PRIVATE OpenSSL::Crypto)

target_sources(os_fakes PRIVATE
  fakes/src/fake_data_protector.cpp
  fakes/src/test_files.cpp
)

target_sources(os_tests PRIVATE
  tests/files_test.cpp
  tests/protect_test.cpp
)
target_link_libraries(os_tests PRIVATE OpenSSL::Crypto)
