# Installing the program for the current user and removing it again.
target_sources(core PRIVATE src/install.cpp)
target_link_libraries(core PUBLIC os)

target_sources(core_tests PRIVATE tests/install_test.cpp)
target_link_libraries(core_tests PRIVATE os_fakes)

# A program the install tests install, start and uninstall under names of their own.
add_executable(core_install_probe tests/install_probe.cpp)
target_link_libraries(core_install_probe PRIVATE core)

target_sources(core_tests PRIVATE tests/install_run_test.cpp)
target_compile_definitions(core_tests PRIVATE
  PELKO_INSTALL_PROBE="$<TARGET_FILE:core_install_probe>")
add_dependencies(core_tests core_install_probe)
