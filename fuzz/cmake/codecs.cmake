pelko_fuzzer(codecs SOURCES codecs.cpp DEPS base)
