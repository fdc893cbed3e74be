# In-tree plugins are built as an SDK user builds theirs: vrx_add_plugin with
# TESTABLE, so <name>_code is the plugin's code the tests and benchmarks link.
# What this tree adds on top: the entry-point file compiled into the module
# alone (the unit tests link every plugin's code into one program, which
# holds no plugin's entry points), the plugin's folder for its headers, the
# libraries its code needs, the run path and the install.
include(VrxPlugin)

function(vrx_add_project_plugin name)
  cmake_parse_arguments(ARG "" "ENTRY" "SOURCES;LIBS" ${ARGN})
  vrx_add_plugin(${name} TESTABLE ${ARG_SOURCES})
  target_sources(${name} PRIVATE ${ARG_ENTRY})
  target_include_directories(${name}_code PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name}_code PUBLIC ${ARG_LIBS})
  # The same run path in the build tree (laid out as installed) as installed:
  # none padded with empty entries, which the loader takes as the current folder.
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN/../.." BUILD_WITH_INSTALL_RPATH ON)
  install(TARGETS ${name} LIBRARY DESTINATION ${VRX_PLUGIN_INSTALL_DIR})
endfunction()
