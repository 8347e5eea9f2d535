# Application context: identity, content security policy, the embedded pages and the command
# grants. Platform-free; the pages are compressed and hashed at build time.
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
include(${CMAKE_CURRENT_SOURCE_DIR}/context/embed_pages.cmake)

set(PELKO_BASE "https://pelko.invalid" CACHE STRING
    "Origin of the hosted web application: https://host or https://host:port")
if(NOT PELKO_BASE MATCHES "^https://[A-Za-z0-9.-]+(:[1-9][0-9]*)?$")
  message(FATAL_ERROR "PELKO_BASE must be https://host or https://host:port, not ${PELKO_BASE}")
endif()

set(PELKO_RELAY_CA "" CACHE FILEPATH
    "PEM file of a certificate authority trusted for the relay and the web application's host, \
besides the system's (empty: none; for a relay on this machine)")
if(PELKO_RELAY_CA AND NOT (IS_ABSOLUTE "${PELKO_RELAY_CA}" AND PELKO_RELAY_CA MATCHES "^[^\"\\\n]+$"))
  message(FATAL_ERROR "PELKO_RELAY_CA must be an absolute path without quotes or backslashes")
endif()

set(context_src ${CMAKE_CURRENT_SOURCE_DIR}/context)
set(context_gen ${CMAKE_CURRENT_BINARY_DIR}/context)
set(context_pages phone.html bar.html phone.js bar.js)
configure_file(${context_src}/src/base.hpp.in ${context_gen}/include/pelko/app/base.hpp @ONLY)

add_executable(pelko_embed_pages ${context_src}/generator/embed_pages.cpp)
set_target_properties(pelko_embed_pages PROPERTIES OUTPUT_NAME pelko-embed-pages)
target_link_libraries(pelko_embed_pages PRIVATE base OpenSSL::Crypto PkgConfig::BROTLIENC)

pelko_embed_pages(
  OUTPUT ${context_gen}/embedded_assets.cpp
  GENERATOR pelko_embed_pages
  BASE ${PELKO_BASE}
  ICON ${context_src}/icons/icon.png
  PAGES_DIR ${CMAKE_CURRENT_SOURCE_DIR}/pages
  PAGES ${context_pages})

add_library(app_context STATIC
  ${context_src}/src/access.cpp
  ${context_src}/src/context.cpp
  ${context_src}/src/pages.cpp
  ${context_gen}/embedded_assets.cpp)
target_include_directories(app_context PUBLIC ${context_src}/include ${context_gen}/include
                                       PRIVATE ${context_src}/src)
target_link_libraries(app_context PUBLIC base core PRIVATE PkgConfig::BROTLIDEC)

pelko_tests(app_context_tests
  SOURCES
    ${context_src}/tests/access_test.cpp
    ${context_src}/tests/context_test.cpp
    ${context_src}/tests/page_build_test.cpp
    ${context_src}/tests/pages_test.cpp
  DEPS app_context OpenSSL::Crypto)
target_include_directories(app_context_tests PRIVATE ${context_src}/src)
list(TRANSFORM context_pages PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/pages/ OUTPUT_VARIABLE page_paths)
string(JOIN "," page_list ${page_paths})
target_compile_definitions(app_context_tests PRIVATE
  PELKO_PAGE_SOURCES="${page_list}"
  PELKO_ICON_SOURCE="${context_src}/icons/icon.png"
  PELKO_EMBED_MODULE="${context_src}/embed_pages.cmake"
  PELKO_EMBED_GENERATOR="$<TARGET_FILE:pelko_embed_pages>"
  PELKO_CMAKE_COMMAND="${CMAKE_COMMAND}"
  PELKO_CMAKE_GENERATOR="${CMAKE_GENERATOR}")
add_dependencies(app_context_tests pelko_embed_pages)
