# Child processes, loopback TCP and the machine's memory and processor figures.
target_sources(os PRIVATE
  src/linux/figures.cpp
  src/linux/loopback.cpp
  src/linux/process.cpp
)

target_sources(os_fakes PRIVATE fakes/src/recording_launcher.cpp)

# A program the process tests run as a parent that spawns and then is killed or exits.
add_executable(os_child_helper tests/child_helper.cpp)
target_link_libraries(os_child_helper PRIVATE os)

target_sources(os_tests PRIVATE
  tests/figures_test.cpp
  tests/loopback_test.cpp
  tests/process_test.cpp
)
target_link_libraries(os_tests PRIVATE os_fakes)
target_compile_definitions(os_tests PRIVATE
  PELKO_OS_CHILD_HELPER="$<TARGET_FILE:os_child_helper>")
add_dependencies(os_tests os_child_helper)
