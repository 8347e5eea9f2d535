pelko_fuzzer(json SOURCES json.cpp DEPS base)
