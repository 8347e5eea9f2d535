# Finding a query by element names and by recognised words.
target_sources(core PRIVATE src/finder.cpp src/reader.cpp)
target_link_libraries(core PUBLIC media base_unicode)
target_sources(core_tests PRIVATE tests/finder_test.cpp tests/reader_test.cpp)
