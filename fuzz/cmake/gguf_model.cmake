pelko_fuzzer(gguf_model SOURCES gguf_model.cpp DEPS engine)
