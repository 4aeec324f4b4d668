#include "plugin_config.h"

#include <unistd.h>

#include "discovery.h"
#include "logger.h"
#include "utils.h"
#include "vxpasswd.h"

ParamConf& PluginConfig::Param()
{
    // A function-local static: created once, safely, by whichever thread asks first.
    static ParamConf conf;
    return conf;
}

bool PluginConfig::init()
{
    return init(get_dll_path(), get_exe_name());
}

bool PluginConfig::init(const std::string& dll_dir, const std::string& exe_name)
{
    // Scripts and the server expect to run from <root>/bin; a failure here changes nothing else.
    if (chdir((dll_dir + "../bin").c_str()) != 0) {
    }
    const std::string conf_dir = dll_dir + "../conf/";
    if (exe_name.empty()) {
        // Without the executable's name there is no configuration file to look for.
        LOG_ERROR("=> can not read executable name from /proc/self/exe");
        return false;
    }
    const std::string file = conf_dir + exe_name + ".toml";
    if (!Param().invoke(file)) {
        LOG_ERROR("=> can not read config:[%s]", file.c_str());
        return false;
    }
    Param().dup();
    vx_pwd_keys_load(get_abs_path(Param().get("pwd_key_file").to_string()));
    Param().set("unimrcp_config_file", conf_dir + exe_name + ".xml");
    Discovery::run();
    return true;
}
