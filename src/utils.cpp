#include "utils.h"

#include <fstream>
#include <sstream>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Any address inside this object identifies it to dladdr.
void anchor() {}
}  // namespace

std::string get_dll_path()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&anchor), &info) == 0 || info.dli_fname == nullptr) return "";
    std::string name(info.dli_fname);
    size_t pos = name.rfind('/');
    if (pos == std::string::npos) return "";
    return name.substr(0, pos + 1);
}

std::string get_abs_path(const std::string& rpath)
{
    if (rpath.empty() || rpath[0] == '/') return rpath;
    return get_dll_path() + "../" + rpath;
}

std::string get_exe_name()
{
    char buf[256] = {0};
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return "";
    std::string path(buf, static_cast<size_t>(n));
    size_t pos = path.rfind('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

bool read_regular_file(const std::string& path, std::string& out)
{
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in.is_open()) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return false;
    out = ss.str();
    return true;
}
