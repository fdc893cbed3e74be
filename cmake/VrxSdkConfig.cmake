# Package config of the VRX plugin SDK:
#   find_package(VrxSdk REQUIRED)
#   vrx_add_plugin(myplugin MyPlugin.cpp)
# Targets: VrxSdk::vrx_api (kit and plugin API headers, VrxCore),
# VrxSdk::VrxCore, VrxSdk::datapool_runnable (the DatapoolRunnable skeleton),
# VrxSdk::vrx_host (the stand-in host, for tests), VrxSdk::testing (the
# plugin test fixture, vrx/testing/PluginTest.h; links GoogleTest).
# VRX_SDK_RUNNER is the installed runner, VRX_SDK_PLUGIN_DIR its plugin folder.
include(CMakeFindDependencyMacro)
find_dependency(Threads)
find_dependency(PNG)
find_dependency(nlohmann_json 3)
find_dependency(GTest)
include(${CMAKE_CURRENT_LIST_DIR}/VrxSdkTargets.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/VrxPlugin.cmake)
get_filename_component(_vrx_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(VRX_SDK_RUNNER "${_vrx_prefix}/bin/vrx-runner")
set(VRX_SDK_PLUGIN_DIR "${_vrx_prefix}/lib/vrx/plugins")
