# The generated application context: the configuration, the window icon and
# the page's files (Brotli-compressed), turned into one C++ source at build
# time by tolvane_embed. Only the program links it; the library and the unit
# tests do not need the page.
pkg_check_modules(PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)

add_executable(tolvane_embed ${CMAKE_CURRENT_LIST_DIR}/codegen/embed_context.cpp)
target_link_libraries(tolvane_embed PRIVATE PkgConfig::BROTLI PkgConfig::PIXBUF nlohmann_json::nlohmann_json)

# The page files and icons that the configuration names are the step's
# inputs, each by its path: a missing one stops the build.
set(TOLVANE_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/tolvane.conf.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TOLVANE_CONFIG_FILE})
file(READ ${TOLVANE_CONFIG_FILE} TOLVANE_CONFIG_TEXT)
string(JSON TOLVANE_PAGE_DIR GET "${TOLVANE_CONFIG_TEXT}" build frontendDist)
string(JSON TOLVANE_PAGE_COUNT LENGTH "${TOLVANE_CONFIG_TEXT}" frontendFiles)
set(TOLVANE_PAGE_FILES)
math(EXPR TOLVANE_PAGE_LAST "${TOLVANE_PAGE_COUNT} - 1")
foreach(i RANGE ${TOLVANE_PAGE_LAST})
  string(JSON key GET "${TOLVANE_CONFIG_TEXT}" frontendFiles ${i})
  cmake_path(ABSOLUTE_PATH TOLVANE_PAGE_DIR BASE_DIRECTORY ${CMAKE_CURRENT_LIST_DIR} NORMALIZE OUTPUT_VARIABLE page_root)
  list(APPEND TOLVANE_PAGE_FILES "${page_root}${key}")
endforeach()
file(GLOB TOLVANE_ICON_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/icons/*)
set(TOLVANE_GENERATED_CONTEXT ${CMAKE_BINARY_DIR}/generated/context.cpp)
add_custom_command(
  OUTPUT ${TOLVANE_GENERATED_CONTEXT}
  COMMAND tolvane_embed ${TOLVANE_CONFIG_FILE} ${TOLVANE_GENERATED_CONTEXT}
  DEPENDS tolvane_embed ${TOLVANE_CONFIG_FILE} ${TOLVANE_PAGE_FILES} ${TOLVANE_ICON_FILES}
  COMMENT "Embedding the page, the icon and the configuration"
  VERBATIM)

add_library(tolvane_context STATIC ${TOLVANE_GENERATED_CONTEXT})
target_link_libraries(tolvane_context PUBLIC tolvane_shell)
if(TARGET tolvane)
  target_link_libraries(tolvane PRIVATE tolvane_context)
endif()
