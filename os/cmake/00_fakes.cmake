# Fakes of the os layers, for the tests of os and of its users. Each concern adds its fake from
# its own fragment with target_sources.
add_library(os_fakes STATIC)
target_include_directories(os_fakes PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/fakes/include)
target_link_libraries(os_fakes PUBLIC os base)
