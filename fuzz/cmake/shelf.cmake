pelko_fuzzer(shelf SOURCES shelf.cpp DEPS engine)
