# Find for the phones: the Find mode and its file, the order of the ways of finding, the look
# worker.
find_package(fmt REQUIRED)

target_sources(core PRIVATE src/look.cpp src/look_mode.cpp)
target_link_libraries(core PRIVATE fmt::fmt)
target_sources(core_tests PRIVATE tests/look_test.cpp)


# The look worker on this system's facilities.
target_sources(core_linux PRIVATE src/linux/system_look.cpp)
target_link_libraries(core_linux PUBLIC media_x11)
