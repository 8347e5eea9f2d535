# Thread names.
target_sources(os PRIVATE src/linux/thread_name.cpp)
target_sources(os_tests PRIVATE tests/thread_name_test.cpp)
