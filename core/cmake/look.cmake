# Find for the phones: the Find mode and its file, and the order of the ways of finding.
find_package(fmt REQUIRED)

target_sources(core PRIVATE src/look.cpp)
target_link_libraries(core PRIVATE fmt::fmt)
target_sources(core_tests PRIVATE tests/look_test.cpp)

