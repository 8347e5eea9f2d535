pelko_fuzzer(tokenizer SOURCES tokenizer.cpp DEPS engine engine_testkit)
