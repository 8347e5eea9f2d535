# The shell's platform-free logic: the interfaces of the window shell, the shell's view of the
# phones and the shared App record. No GUI header here; the GTK backend is a target of its own.
pelko_library(app_core
  SOURCES
    src/app.cpp
    src/shell.cpp
    src/view.cpp
  DEPS core base
)

# Recording fakes of the shell's interfaces, for the tests of the shell's logic.
add_library(app_fakes STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/fakes/src/call_log.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fakes/src/fake_shell.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fakes/src/fake_window_host.cpp)
target_include_directories(app_fakes PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/fakes/include)
target_link_libraries(app_fakes PUBLIC app_core)

pelko_tests(app_core_tests
  SOURCES
    tests/app_test.cpp
    tests/shell_fakes_test.cpp
    tests/shell_test.cpp
    tests/view_test.cpp
  DEPS app_core app_fakes
)
