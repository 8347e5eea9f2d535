# The zenity dialogs against a real X server (after pc.cmake, which makes core_x11_tests).
target_sources(core_x11_tests PRIVATE tests/x11/zenity_test.cpp)
