/*
 * Builds one install tree per process in a temporary directory: bin, plugin and log directories
 * plus a link to the built plugin, with the configuration file named after the running test
 * program.
 */
#include "plugin_install.h"

#include <unistd.h>

#include <stdexcept>

namespace zz_test {

std::string exe_name()
{
    char buf[4096] = {0};
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    std::string path(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(path.rfind('/') + 1);
}

InstallTree& InstallTree::get(const std::string& plugin_path)
{
    // A function-local static, so plugin_path counts only on the first call and later arguments
    // are ignored.
    static InstallTree tree(plugin_path);
    return tree;
}

InstallTree::InstallTree(const std::string& plugin_path)
{
    _root.write("bin/.keep", "");
    _root.write("plugin/.keep", "");
    _root.write("log/.keep", "");
    if (symlink(plugin_path.c_str(), plugin().c_str()) != 0) {
        throw std::runtime_error("cannot lay out the install tree");
    }
}

std::string InstallTree::conf_path() const
{
    return _root.file("conf/" + exe_name() + ".toml");
}

void InstallTree::write_conf(const std::string& toml) const
{
    _root.write("conf/" + exe_name() + ".toml", toml);
}

void InstallTree::remove_conf() const
{
    unlink(conf_path().c_str());
}

}  // namespace zz_test
