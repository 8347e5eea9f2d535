# The window shell on Linux: GTK 3, WebKitGTK 4.1, X11 and the Ayatana indicator. Platform
# headers stay inside this target.
find_package(PkgConfig REQUIRED)
find_package(X11 REQUIRED)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(INDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)

set(gtk_src ${CMAKE_CURRENT_SOURCE_DIR}/src/gtk)
add_library(app_gtk STATIC
  ${gtk_src}/instance.cpp
  ${gtk_src}/requests.cpp
  ${gtk_src}/shell.cpp)
target_include_directories(app_gtk PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include PRIVATE ${gtk_src})
target_link_libraries(app_gtk
  PUBLIC app_core app_context base core
  PRIVATE PkgConfig::GTK3 PkgConfig::WEBKITGTK PkgConfig::INDICATOR X11::X11)

# A later start of the program, for the single-instance tests: claims and exits 0 when handed over.
add_executable(app_gtk_second_start tests/gtk/second_start.cpp)
target_include_directories(app_gtk_second_start PRIVATE ${gtk_src})
target_link_libraries(app_gtk_second_start PRIVATE app_gtk)

pelko_tests(app_gtk_tests
  SOURCES
    tests/gtk/requests_test.cpp
    tests/gtk/instance_test.cpp
    tests/gtk/shell_test.cpp
  DEPS app_gtk app_core app_context media_x11_testkit PkgConfig::GTK3 X11::X11)
target_include_directories(app_gtk_tests PRIVATE ${gtk_src})
target_compile_definitions(app_gtk_tests PRIVATE
  PELKO_SECOND_START="$<TARGET_FILE:app_gtk_second_start>"
  PELKO_GTK_SHOTS="${PROJECT_BINARY_DIR}/gtk-shots")
add_dependencies(app_gtk_tests app_gtk_second_start)
