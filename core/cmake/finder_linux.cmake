# The Linux backends of the names and words reads: AT-SPI and Tesseract. Only this target sees
# their headers.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ATSPI REQUIRED IMPORTED_TARGET atspi-2 gobject-2.0)
pkg_check_modules(TESSERACT REQUIRED IMPORTED_TARGET tesseract lept)

set(PELKO_PANEL_PROGRAMS
    "xfce4-panel,mate-panel,lxpanel,lxqt-panel,plasmashell,gnome-shell,budgie-panel"
    CACHE STRING "Programs whose top-level windows are the taskbar (comma-separated)")
set(PELKO_TESSDATA_DIR "/usr/share/tesseract-ocr/5/tessdata"
    CACHE STRING "Where the text recogniser's language data lies unless TESSDATA_PREFIX is set")

pelko_library(core_linux
  SOURCES
    src/linux/atspi_calls.cpp
    src/linux/atspi_element_source.cpp
    src/linux/atspi_messages.cpp
    src/linux/recognition_languages.cpp
    src/linux/system_finders.cpp
    src/linux/tesseract_recogniser.cpp
  DEPS core
  PRIVATE_DEPS PkgConfig::ATSPI PkgConfig::TESSERACT
)
target_compile_definitions(core_linux PRIVATE
  PELKO_PANEL_PROGRAMS="${PELKO_PANEL_PROGRAMS}" PELKO_TESSDATA_DIR="${PELKO_TESSDATA_DIR}")

# Pictures of text and a desktop session with a test window, for the backends' tests and
# benchmarks.
pkg_check_modules(PANGOCAIRO REQUIRED IMPORTED_TARGET pangocairo)
add_library(core_linux_testkit STATIC linuxtest/src/desktop_session.cpp linuxtest/src/text_picture.cpp)
target_include_directories(core_linux_testkit PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/linuxtest/include)
target_link_libraries(core_linux_testkit PUBLIC os PRIVATE PkgConfig::PANGOCAIRO)
target_compile_definitions(core_linux_testkit PRIVATE PELKO_TEST_WINDOW="$<TARGET_FILE:core_test_window>")

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
add_executable(core_test_window tests/linux/test_window.cpp)
target_link_libraries(core_test_window PRIVATE PkgConfig::GTK3)
add_dependencies(core_linux_testkit core_test_window)

