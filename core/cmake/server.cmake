# The local screen-model server: its child process, its loopback HTTP and the reading of answers.
target_sources(core PRIVATE src/server.cpp)

find_package(Boost 1.81 REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)

# Stands in for the server program in the tests; Debian has none.
add_executable(fake_screen_model_server tests/fake_screen_model_server.cpp)
target_link_libraries(fake_screen_model_server PRIVATE Boost::headers nlohmann_json::nlohmann_json
                                                       Threads::Threads)

target_sources(core_tests PRIVATE tests/server_test.cpp tests/server_life_test.cpp)
target_link_libraries(core_tests PRIVATE os_fakes Boost::headers Threads::Threads)
target_compile_definitions(core_tests PRIVATE
  PELKO_FAKE_SCREEN_MODEL_SERVER="$<TARGET_FILE:fake_screen_model_server>")
add_dependencies(core_tests fake_screen_model_server)
