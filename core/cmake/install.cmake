# Installing the program for the current user and removing it again.
target_sources(core PRIVATE src/install.cpp)
target_link_libraries(core PUBLIC os)

target_sources(core_tests PRIVATE tests/install_test.cpp)
target_link_libraries(core_tests PRIVATE os_fakes)
