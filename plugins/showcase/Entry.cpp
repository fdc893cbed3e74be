/*
 * Passes the showcase's catalog function to the macro that defines the plugin's entry points.
 */
#include "ShowcaseRunnable.h"
#include "vrx/plugin/EntryPoints.h"

VRX_PLUGIN_ENTRY_POINTS(showcase::extendCatalog)
