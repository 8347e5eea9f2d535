# The pages in Chromium: a loopback server of the embedded pages and node's test runner driving
# Debian's Chromium through playwright-core (installed by scripts/setup from package-lock.json).
add_executable(pelko_page_server pages/tests/page_server.cpp)
target_link_libraries(pelko_page_server PRIVATE app_context base)

find_program(NODE node)
if(NODE)
  add_test(NAME PageTests.PairingPageAndControlBar
           COMMAND ${NODE} --test --test-reporter=spec ${CMAKE_CURRENT_SOURCE_DIR}/pages/tests/pages.test.mjs
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(PageTests.PairingPageAndControlBar PROPERTIES
    LABELS app_pages_tests
    ENVIRONMENT "PELKO_PAGE_SERVER=$<TARGET_FILE:pelko_page_server>;PELKO_PAGE_SCRIPTS=$<TARGET_FILE:pelko_page_scripts>;PELKO_PAGE_SHOTS=${PROJECT_BINARY_DIR}/pages-shots;NODE_PATH=${PROJECT_SOURCE_DIR}/node_modules")
endif()
