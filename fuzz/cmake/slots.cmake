pelko_fuzzer(slots SOURCES slots.cpp DEPS engine)
target_include_directories(fuzz_slots PRIVATE ${CMAKE_SOURCE_DIR}/engine/src)
