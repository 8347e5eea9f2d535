# The three windows, their scripts, and the bring-forward sequences.
target_sources(app_core PRIVATE src/windows.cpp)
target_sources(app_core_tests PRIVATE tests/windows_test.cpp)

# The generated scripts in Chromium (node's test runner and playwright-core, as the page tests).
add_executable(pelko_page_scripts tests/page_scripts.cpp)
target_link_libraries(pelko_page_scripts PRIVATE app_core base)
if(NODE)
  add_test(NAME PageScripts.InitialisationAndTaskScriptsInChromium
           COMMAND ${NODE} --test --test-reporter=spec ${CMAKE_CURRENT_SOURCE_DIR}/tests/page_scripts.test.mjs
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(PageScripts.InitialisationAndTaskScriptsInChromium PROPERTIES
    LABELS app_script_tests
    ENVIRONMENT "PELKO_PAGE_SCRIPTS=$<TARGET_FILE:pelko_page_scripts>")
endif()
