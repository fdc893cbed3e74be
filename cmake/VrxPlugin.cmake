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
