# The page commands' argument reader alone, without the rest of the app.
find_package(fmt REQUIRED)
pelko_fuzzer(page_args
  SOURCES page_args.cpp ${PROJECT_SOURCE_DIR}/app/src/command_args.cpp
  DEPS base fmt::fmt)
target_include_directories(fuzz_page_args PRIVATE ${PROJECT_SOURCE_DIR}/app/include
                           ${PROJECT_SOURCE_DIR}/app/src)
