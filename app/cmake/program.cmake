# The program: build/app/Pelko, the start over the GTK shell and this system's parts.
add_executable(pelko_program src/main.cpp)
set_target_properties(pelko_program PROPERTIES OUTPUT_NAME Pelko)
target_include_directories(pelko_program PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(pelko_program PRIVATE app_gtk app_core app_context core core_linux os base)

# The real program on a private Xvfb, home, runtime folder and session bus.
pelko_tests(app_program_tests
  SOURCES tests/program/program_test.cpp
  DEPS os os_fakes media_x11_testkit X11::X11)
target_compile_definitions(app_program_tests PRIVATE PELKO_PROGRAM="$<TARGET_FILE:pelko_program>")
add_dependencies(app_program_tests pelko_program)
