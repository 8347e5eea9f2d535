pelko_fuzzer(meminfo SOURCES meminfo.cpp DEPS os)
