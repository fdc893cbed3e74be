/*
 * Passes phaselog's catalog function to the macro that defines the plugin's entry points.
 */
#include "Phaselog.h"
#include "vrx/plugin/EntryPoints.h"

VRX_PLUGIN_ENTRY_POINTS(phaselog::extendCatalog)
