# The program's start: the context thread, the set-up step and the event loop's end.
target_sources(app_core PRIVATE src/entry.cpp src/linux/stack_thread.cpp)
target_include_directories(app_core PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(app_core PUBLIC app_context)
target_sources(app_core_tests PRIVATE tests/entry_test.cpp)

# The process-wide parts of the start: environment, host name, stop signals and the restart
# with the text recogniser's thread limit.
target_sources(app_core PRIVATE src/linux/process_parts.cpp)
add_executable(pelko_thread_limit_probe tests/probe/thread_limit_probe.cpp)
target_include_directories(pelko_thread_limit_probe PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(pelko_thread_limit_probe PRIVATE app_core)
target_sources(app_core_tests PRIVATE tests/process_parts_test.cpp)
target_include_directories(app_core_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_compile_definitions(app_core_tests PRIVATE
  PELKO_THREAD_LIMIT_PROBE="$<TARGET_FILE:pelko_thread_limit_probe>")
add_dependencies(app_core_tests pelko_thread_limit_probe)
