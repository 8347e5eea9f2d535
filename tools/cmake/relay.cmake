# The stand-in relay and sign-in page (pelko-relay), and the phone's path through it.
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

pelko_library(relay_server
  SOURCES relay/src/relay.cpp relay/src/hub.cpp relay/src/page.cpp relay/src/upgrade.cpp
          relay/src/listen.cpp
  DEPS base
  PRIVATE_DEPS Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads fmt::fmt
               nlohmann_json::nlohmann_json
)
target_include_directories(relay_server PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/relay/include
                                        PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/relay/src)

add_executable(pelko-relay relay/src/main.cpp)
target_link_libraries(pelko-relay PRIVATE relay_server)


# The phone's transport over the relay client, for the phone tool and the tests.
pelko_library(relay_phone
  SOURCES relay/src/phone_link.cpp
  DEPS core phone_simulator
)
target_include_directories(relay_phone PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/relay/include)

# The relay's tables, and the phone service end to end through it.
pelko_tests(relay_tests
  SOURCES relay/tests/relay_test.cpp relay/tests/relay_e2e_test.cpp
  DEPS relay_server relay_phone core core_testkit phone_testkit media_fakes os_fakes
       Boost::headers OpenSSL::SSL
)

# pelko-phone: the phone simulator on the command line, over the phone's path through the relay.
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
add_executable(pelko-phone relay/src/phone_tool.cpp relay/src/png.cpp)
target_link_libraries(pelko-phone PRIVATE relay_phone core_linux ZLIB::ZLIB PkgConfig::TURBOJPEG
                                          Boost::headers OpenSSL::SSL nlohmann_json::nlohmann_json)

# The sign-in page in Chromium, served by pelko-relay (node's test runner and playwright-core).
find_program(NODE node)
if(NODE)
  add_test(NAME RelayPage.SignInPage
           COMMAND ${NODE} --test --test-reporter=spec ${CMAKE_CURRENT_SOURCE_DIR}/relay/tests/sign_in_page.test.mjs
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(RelayPage.SignInPage PROPERTIES
    LABELS relay_page_tests
    ENVIRONMENT "PELKO_RELAY=$<TARGET_FILE:pelko-relay>;NODE_PATH=${PROJECT_SOURCE_DIR}/node_modules")
endif()
