# The phone service loop: the relay, the phones' requests, the screen frames and the look thread.
target_sources(core PRIVATE src/relay_port.cpp src/service.cpp)
target_sources(core_tests PRIVATE tests/service_test.cpp tests/service_fakes.cpp
                                  tests/live_relay_test.cpp)
target_link_libraries(core_tests PRIVATE media_fakes os_fakes)

# The loop on the system's facilities.
target_sources(core_linux PRIVATE src/linux/system_service.cpp)
target_link_libraries(core_linux PUBLIC media_x11)
