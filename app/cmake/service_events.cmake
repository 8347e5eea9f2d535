# The shell's handlers and the phone service's event sink with the phone-state record.
target_sources(app_core PRIVATE src/handlers.cpp src/phone_state.cpp)
target_link_libraries(app_core PUBLIC os)
target_sources(app_core_tests PRIVATE tests/handlers_test.cpp tests/phone_state_test.cpp)
target_link_libraries(app_core_tests PRIVATE os_fakes)
