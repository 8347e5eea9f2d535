# The stand-in relay's readers of upgrade requests and of its listening address.
pelko_fuzzer(relay_upgrade SOURCES relay_upgrade.cpp DEPS relay_server)
target_include_directories(fuzz_relay_upgrade PRIVATE ${PROJECT_SOURCE_DIR}/tools/relay/src)
