# The page commands: the dispatcher with its argument reader, the commands and the async run
# time they use.
find_package(fmt REQUIRED)
target_sources(app_core PRIVATE src/command_args.cpp src/commands.cpp src/runtime.cpp)
target_link_libraries(app_core PUBLIC app_context PRIVATE fmt::fmt)
target_sources(app_core_tests PRIVATE tests/commands_test.cpp)
target_link_libraries(app_core_tests PRIVATE os_fakes core_fake_curl)
