#include "kv_param_local_conf.h"

bool ParamConf::invoke(const std::string&)
{
    return false;
}

void ParamConf::dup() {}
