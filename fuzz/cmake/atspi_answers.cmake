# The readers of accessibility answers alone, without the rest of the names read (whose core
# and media parts clang cannot build against libstdc++ 12's std::expected).
find_package(PkgConfig REQUIRED)
pkg_check_modules(FUZZ_DBUS REQUIRED IMPORTED_TARGET dbus-1 atspi-2)
pelko_fuzzer(atspi_answers
  SOURCES atspi_answers.cpp ${PROJECT_SOURCE_DIR}/core/src/linux/atspi_messages.cpp
  DEPS PkgConfig::FUZZ_DBUS)
target_include_directories(fuzz_atspi_answers PRIVATE ${PROJECT_SOURCE_DIR}/core/src
                           ${PROJECT_SOURCE_DIR}/core/include ${PROJECT_SOURCE_DIR}/media/include)
