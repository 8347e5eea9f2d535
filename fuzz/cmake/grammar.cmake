pelko_fuzzer(grammar SOURCES grammar.cpp DEPS engine)
target_include_directories(fuzz_grammar PRIVATE ${CMAKE_SOURCE_DIR}/engine/src)
