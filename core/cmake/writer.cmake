# The tool-calling runner: checked requests answered in order by the thread "writer" that owns
# the engine, and the download of its model.
set(PELKO_TOOL_MODEL_BASE "https://pelko.invalid/vendor/models"
    CACHE STRING "Where the tool-calling model file is downloaded from")

target_sources(core PRIVATE src/writer.cpp)
target_link_libraries(core PUBLIC engine os)
set_source_files_properties(src/writer.cpp TARGET_DIRECTORY core PROPERTIES COMPILE_DEFINITIONS
  "PELKO_TOOL_MODEL_BASE=\"${PELKO_TOOL_MODEL_BASE}\"")

# A test executable of its own, so that it also runs under ThreadSanitizer.
pelko_tests(core_writer_tests
  SOURCES tests/writer_test.cpp tests/writer_engine_test.cpp
  DEPS core core_fake_curl os_fakes engine_testkit)
