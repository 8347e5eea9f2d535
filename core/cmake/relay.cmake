# The relay connection: a WebSocket over TCP or TLS (Beast and Asio over OpenSSL).
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Threads REQUIRED)

target_sources(core PRIVATE src/relay_address.cpp src/relay.cpp)
target_link_libraries(core PUBLIC Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

target_sources(core_tests PRIVATE tests/relay_address_test.cpp tests/relay_test.cpp)
target_link_libraries(core_tests PRIVATE core_testkit)
