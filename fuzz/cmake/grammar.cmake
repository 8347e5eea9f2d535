pelko_fuzzer(grammar SOURCES grammar.cpp DEPS engine)
