# pelko_embed_pages(OUTPUT file.cpp GENERATOR target-or-path BASE origin ICON png
#                   PAGES_DIR dir PAGES name...)
# Generates the source of embedded_assets() from the pages, again whenever a page, the icon or
# the generator changes.
function(pelko_embed_pages)
  cmake_parse_arguments(ARG "" "OUTPUT;GENERATOR;BASE;ICON;PAGES_DIR" "PAGES" ${ARGN})
  set(sources)
  foreach(page IN LISTS ARG_PAGES)
    list(APPEND sources ${ARG_PAGES_DIR}/${page})
  endforeach()
  add_custom_command(
    OUTPUT ${ARG_OUTPUT}
    COMMAND ${ARG_GENERATOR} ${ARG_OUTPUT} ${ARG_BASE} ${ARG_ICON} ${sources}
    DEPENDS ${ARG_GENERATOR} ${ARG_ICON} ${sources}
    COMMENT "Embedding the pages"
    VERBATIM)
endfunction()
