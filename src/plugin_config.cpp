#include "plugin_config.h"

ParamConf& PluginConfig::Param()
{
    static ParamConf conf;
    return conf;
}
