# In-tree helper: the plugin's code as a static library <name>_impl (hidden
# visibility, so the unit tests can link it directly) plus the loadable plugin
# built from its entry-point file.
include(VrxPlugin)

function(vrx_add_project_plugin name)
  cmake_parse_arguments(ARG "" "ENTRY" "SOURCES;LIBS" ${ARGN})
  add_library(${name}_impl STATIC ${ARG_SOURCES})
  set_target_properties(${name}_impl PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name}_impl PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name}_impl PUBLIC vrx_api ${ARG_LIBS})
  vrx_add_plugin(${name} ${ARG_ENTRY})
  target_link_libraries(${name} PRIVATE ${name}_impl)
  # The same run path in the build tree (laid out as installed) as installed:
  # none padded with empty entries, which the loader takes as the current folder.
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN/../.." BUILD_WITH_INSTALL_RPATH ON)
  install(TARGETS ${name} LIBRARY DESTINATION ${VRX_PLUGIN_INSTALL_DIR})
endfunction()
