# The phone simulator: a phone as the PC meets it through the relay, for tests and tools.
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)

pelko_library(phone_simulator
  SOURCES phone/src/simulator.cpp
  DEPS base
  PRIVATE_DEPS OpenSSL::Crypto PkgConfig::TURBOJPEG
)
target_include_directories(phone_simulator PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/phone/include)

# Phones sharing the test relay's live connection, for the tests and the benchmark, and the
# service loop on a thread of its own over fake media, for the end-to-end tests.
add_library(phone_testkit STATIC phone/testkit/src/relay_phones.cpp
                                 phone/testkit/src/service_run.cpp)
target_include_directories(phone_testkit PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/phone/testkit/include)
target_link_libraries(phone_testkit PUBLIC phone_simulator core core_testkit media_fakes os)

# The simulator's own tests, and the phone service end to end over the test relay.
pelko_tests(phone_tests
  SOURCES
    phone/tests/simulator_test.cpp
    phone/tests/service_e2e_test.cpp
  DEPS phone_simulator phone_testkit core media_fakes os_fakes
)
