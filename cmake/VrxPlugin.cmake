# vrx_add_plugin(<name> <sources>...)
#
# Builds a plugin the way the host loads it: a loadable module lib<name>.so
# that exports only vrx_plugin_getVersion and vrx_plugin_extendCatalog
# (everything else hidden), with exact floating point, linked against VrxCore
# with no undefined symbols. Installed with the SDK; the project's own plugins
# are built with it too. Set VRX_PLUGIN_OUTPUT_DIRECTORY to choose where the
# library lands (default: the current binary folder).
function(vrx_add_plugin name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES
    PREFIX "lib"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(DEFINED VRX_PLUGIN_OUTPUT_DIRECTORY)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${VRX_PLUGIN_OUTPUT_DIRECTORY})
  endif()
  target_compile_features(${name} PRIVATE cxx_std_17)
  target_compile_options(${name} PRIVATE -ffp-contract=off -fno-fast-math)
  target_link_libraries(${name} PRIVATE VrxSdk::vrx_api)
  # clang links its sanitizer runtimes into executables only: a sanitized
  # clang build sets VRX_PLUGIN_ALLOW_UNDEFINED and leaves those symbols to
  # the loading program.
  if(NOT VRX_PLUGIN_ALLOW_UNDEFINED)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
