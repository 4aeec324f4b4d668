// Locating and loading the plugin's configuration; the process-wide configuration store.
#pragma once

#include "kv_param_local_conf.h"

class PluginConfig {
public:
    // Finds the configuration next to the plugin, loads it, dumps it, runs endpoint discovery.
    static bool init();
    // The one configuration store, created on first use.
    static ParamConf& Param();
};
