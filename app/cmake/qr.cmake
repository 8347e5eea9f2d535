# The pairing QR code as SVG (libqrencode), read back in the tests by rsvg-convert and zbarimg.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
target_sources(app_core PRIVATE src/qr.cpp)
target_link_libraries(app_core PRIVATE PkgConfig::QRENCODE)
target_sources(app_core_tests PRIVATE tests/qr_test.cpp)
