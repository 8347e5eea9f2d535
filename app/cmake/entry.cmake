# The program's start: the context thread, the set-up step and the event loop's end.
target_sources(app_core PRIVATE src/entry.cpp src/linux/stack_thread.cpp)
target_include_directories(app_core PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(app_core PUBLIC app_context)
target_sources(app_core_tests PRIVATE tests/entry_test.cpp)
