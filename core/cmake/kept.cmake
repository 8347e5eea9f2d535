# Saved phones: the PC's id and its paired phones, protected for the user, across runs.
target_sources(core PRIVATE src/kept.cpp)
target_link_libraries(core PUBLIC os)
target_sources(core_tests PRIVATE tests/kept_test.cpp)
target_link_libraries(core_tests PRIVATE os_fakes)
