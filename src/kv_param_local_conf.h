// The configuration store: the TOML file read into flat keys, with defaults, script
// companions and the allow list of the status service.
#pragma once

#include <string>
#include <vector>

#include "kv_param_base.h"

class ParamConf : public ParamBase {
public:
    ParamConf() = default;
    ~ParamConf() override = default;

    // Reads the TOML file at path into the store; false when it cannot be read or parsed.
    bool invoke(const std::string& path) override;
    // Writes every setting to the log (script texts left out, secrets masked).
    void dup();
    const std::vector<std::string>& getAllowIps() const { return _allow_ips; }

private:
    std::vector<std::string> _allow_ips;   // written only while loading at start-up
};
