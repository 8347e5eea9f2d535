# Finds on the real backends and the stand-in screen-model server. After pc.cmake, which makes
# core_x11_tests.
target_sources(core_x11_tests PRIVATE tests/x11/look_x11_test.cpp)
target_link_libraries(core_x11_tests PRIVATE core_linux core_linux_testkit os_fakes)
target_compile_definitions(core_x11_tests PRIVATE
  PELKO_FAKE_SCREEN_MODEL_SERVER="$<TARGET_FILE:fake_screen_model_server>")
add_dependencies(core_x11_tests fake_screen_model_server)
