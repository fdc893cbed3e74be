# vrx_add_plugin(<name> [TESTABLE] <sources>...)
#
# Builds a plugin the way the host loads it: a loadable module lib<name>.so
# that exports only vrx_plugin_getVersion and vrx_plugin_extendCatalog
# (everything else hidden), with the plugin API's usage requirements (exact
# floating point among them), linked against VrxCore with no undefined
# symbols. Installed with the SDK; the project's own plugins
# are built with it too. Set VRX_PLUGIN_OUTPUT_DIRECTORY to choose where the
# library lands (default: the current binary folder).
#
# TESTABLE also makes <name>_code, the plugin's compiled code as a library a
# test links (target_link_libraries(mytest PRIVATE <name>_code
# VrxSdk::testing)): the test calls vrx_plugin_extendCatalog or any of the
# plugin's functions directly, and no test includes a .cpp file.
function(vrx_add_plugin name)
  cmake_parse_arguments(ARG "TESTABLE" "" "" ${ARGN})
  set(_sources ${ARG_UNPARSED_ARGUMENTS})
  if(ARG_TESTABLE)
    # One compilation serves both: the module is made of these objects, and
    # what the caller links to <name>_code the module links too.
    add_library(${name}_code OBJECT ${_sources})
    set_target_properties(${name}_code PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
      POSITION_INDEPENDENT_CODE ON)
    target_compile_features(${name}_code PUBLIC cxx_std_17)
    target_link_libraries(${name}_code PUBLIC VrxSdk::vrx_api)
    set(_sources)
  endif()
  add_library(${name} MODULE ${_sources})
  # No run path into the build machine's SDK: the process that loads a
  # plugin has VrxCore loaded already, and a plugin copied to a device must
  # not look for libraries in this machine's folders.
  set_target_properties(${name} PROPERTIES
    PREFIX "lib"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    SKIP_BUILD_RPATH ON)
  if(DEFINED VRX_PLUGIN_OUTPUT_DIRECTORY)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${VRX_PLUGIN_OUTPUT_DIRECTORY})
  endif()
  target_compile_features(${name} PRIVATE cxx_std_17)
  target_link_libraries(${name} PRIVATE VrxSdk::vrx_api)
  if(ARG_TESTABLE)
    target_link_libraries(${name} PRIVATE ${name}_code)
  endif()
  # clang links its sanitizer runtimes into executables only: a sanitized
  # clang build sets VRX_PLUGIN_ALLOW_UNDEFINED and leaves those symbols to
  # the loading program.
  if(NOT VRX_PLUGIN_ALLOW_UNDEFINED)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
