# The names and words reads on a desktop of the tests' own: the program's X server, a session
# bus and the GTK test window. After pc.cmake, which makes core_x11_tests.
target_sources(core_x11_tests PRIVATE tests/x11/finder_x11_test.cpp tests/x11/recognition_test.cpp
                                     tests/x11/atspi_messages_test.cpp)
target_link_libraries(core_x11_tests PRIVATE core_linux core_linux_testkit PkgConfig::ATSPI)
