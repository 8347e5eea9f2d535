# The stand-in relay's readers of upgrade requests and of its listening address, without the
# server itself.
set(relay_src ${PROJECT_SOURCE_DIR}/tools/relay/src)
pelko_fuzzer(relay_upgrade SOURCES relay_upgrade.cpp ${relay_src}/upgrade.cpp ${relay_src}/listen.cpp
             DEPS base)
target_include_directories(fuzz_relay_upgrade PRIVATE ${PROJECT_SOURCE_DIR}/tools/relay/include
                           ${relay_src})
