# vrx_add_plugin(<name> <sources>...)
#
# Builds a plugin the way the host loads it: a shared library lib<name>.so
# that exports only vrx_plugin_getVersion and vrx_plugin_extendCatalog,
# everything else hidden, linked against VrxCore with no undefined symbols.
function(vrx_add_plugin name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES
    PREFIX "lib"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${VRX_PLUGIN_OUTPUT_DIRECTORY})
  target_link_libraries(${name} PRIVATE vrx_api)
  target_link_options(${name} PRIVATE -Wl,--no-undefined)
endfunction()

# In-tree helper: the plugin's code as a static library <name>_impl (hidden
# visibility, so the unit tests can link it directly) plus the loadable plugin
# built from its entry-point file.
function(vrx_add_project_plugin name)
  cmake_parse_arguments(ARG "" "ENTRY" "SOURCES;LIBS" ${ARGN})
  add_library(${name}_impl STATIC ${ARG_SOURCES})
  set_target_properties(${name}_impl PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name}_impl PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name}_impl PUBLIC vrx_api ${ARG_LIBS})
  vrx_add_plugin(${name} ${ARG_ENTRY})
  target_link_libraries(${name} PRIVATE ${name}_impl)
endfunction()
