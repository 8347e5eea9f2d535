# core_testkit: test-only parts that later tests reuse: an in-process WebSocket relay (plain or
# TLS) on the loopback and the test certificates it serves.
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Threads REQUIRED)

add_library(core_testkit STATIC testkit/src/test_certs.cpp testkit/src/test_relay.cpp)
target_include_directories(core_testkit PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/testkit/include)
target_link_libraries(core_testkit PUBLIC base engine_testkit Boost::headers OpenSSL::SSL
                                          OpenSSL::Crypto Threads::Threads)
