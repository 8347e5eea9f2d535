# The pieces an installer needs: folders, file steps, dialogs, the uninstall entry, menu
# shortcuts and the running copies of a program.
target_sources(os PRIVATE
  src/linux/copies.cpp
  src/linux/dialogs.cpp
  src/linux/file_steps.cpp
  src/linux/folders.cpp
  src/linux/shortcuts.cpp
  src/linux/uninstall_store.cpp
)

target_sources(os_fakes PRIVATE fakes/src/install_fakes.cpp)

# A program the copies tests run under names of their own.
add_executable(os_copies_helper tests/copies_helper.cpp)
target_link_libraries(os_copies_helper PRIVATE os)

target_sources(os_tests PRIVATE
  tests/copies_test.cpp
  tests/dialogs_test.cpp
  tests/file_steps_test.cpp
  tests/folders_test.cpp
  tests/shortcuts_test.cpp
  tests/uninstall_store_test.cpp
)
target_compile_definitions(os_tests PRIVATE
  PELKO_OS_COPIES_HELPER="$<TARGET_FILE:os_copies_helper>")
add_dependencies(os_tests os_copies_helper)
