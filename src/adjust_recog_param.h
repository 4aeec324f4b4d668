// Merges the recognition parameters of the local configuration, the grammar rule and the
// MRCP request into the recognition's value store.
#pragma once

#include <string>

#include "kv_param_base.h"

class RecogParam {
public:
    // conf: the configuration store; rule: the task's grammar parameters; mrcp: the recognition
    // store, also the destination. Six keys go through the parameter-adjust script hook.
    static void adjust(const ParamBase& conf, const ParamBase& rule, ParamBase& mrcp);
    // The user id a recognition runs under: the channel id ("_channel_id" of mrcp).
    static std::string get_real_userid(const ParamBase& rule, const ParamBase& mrcp);
};
