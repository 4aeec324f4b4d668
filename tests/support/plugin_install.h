// An install tree for end-to-end tests: <root>/plugin/zezaze_zuro.so, <root>/conf/<this test
// program>.toml and <root>/bin.
#pragma once

#include <string>

#include "test_support.h"

namespace zz_test {

// The file name of the running test program (the plugin names its configuration after it).
std::string exe_name();

// One tree per process: a plugin once loaded may stay mapped after the server unloads it,
// and then keeps finding its files where it was first loaded from.
class InstallTree {
public:
    // The process's tree, made on first use from the built plugin.
    static InstallTree& get(const std::string& plugin_path);

    // Writes the configuration file with the given TOML text.
    void write_conf(const std::string& toml) const;
    void remove_conf() const;
    std::string conf_path() const;
    std::string plugin() const { return _root.file("plugin/zezaze_zuro.so"); }
    const TempDir& root() const { return _root; }

private:
    explicit InstallTree(const std::string& plugin_path);
    TempDir _root;
};

}  // namespace zz_test
