// Locating and loading the plugin's configuration; the process-wide configuration store.
#pragma once

#include <string>

#include "kv_param_local_conf.h"

class PluginConfig {
public:
    // Finds the configuration next to the plugin, loads it, dumps it, runs endpoint discovery.
    static bool init();
    // The same with the plugin's directory (trailing "/") and the executable's file name
    // given: reads dll_dir + "../conf/" + exe_name + ".toml". An empty exe_name fails.
    static bool init(const std::string& dll_dir, const std::string& exe_name);
    // The one configuration store, created on first use.
    static ParamConf& Param();
};
