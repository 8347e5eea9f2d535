# PC actions and screenshots: input from the phones' requests, the screen as JPEG.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)

target_sources(core PRIVATE src/pc.cpp)
# The box average's row sums are a plain loop; let the compiler vectorise it with a scalar tail.
set_source_files_properties(src/pc.cpp PROPERTIES COMPILE_OPTIONS -fvect-cost-model=cheap)
target_link_libraries(core PUBLIC media PRIVATE PkgConfig::TURBOJPEG)

target_sources(core_tests PRIVATE tests/pc_test.cpp)
target_link_libraries(core_tests PRIVATE media_fakes PkgConfig::TURBOJPEG)

# The same operations on the X11 backend, against an X server of the tests' own (Xvfb).
pelko_tests(core_x11_tests
  SOURCES tests/x11/pc_x11_test.cpp tests/x11/x_server.cpp
  DEPS core media_x11 media_x11_testkit PkgConfig::TURBOJPEG
)
