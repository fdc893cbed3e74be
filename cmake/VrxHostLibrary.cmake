# vrx_host_library(<name> <sources>...): one static library of the stand-in
# host. Position-independent, since the fixture (VrxSdk::testing) goes into
# authors' test programs and the host into the runner alike; its public
# headers are the folder's include/, installed into VRX_HOST_INCLUDEDIR
# (apart from the plugin API's, so a plugin cannot include them by mistake).
function(vrx_host_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${VRX_HOST_INCLUDEDIR}>)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()
