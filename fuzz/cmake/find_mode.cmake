# The Find mode and its file alone, without the finds (whose media part clang cannot build
# against libstdc++ 12's std::expected).
find_package(fmt REQUIRED)
pelko_fuzzer(find_mode
  SOURCES find_mode.cpp ${PROJECT_SOURCE_DIR}/core/src/look_mode.cpp
  DEPS base os fmt::fmt)
target_include_directories(fuzz_find_mode PRIVATE ${PROJECT_SOURCE_DIR}/core/include
                           ${PROJECT_SOURCE_DIR}/media/include ${PROJECT_SOURCE_DIR}/engine/include)
