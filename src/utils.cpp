/*
 * Finds paths relative to the loaded shared object and the running executable, reads regular files
 * up to a size cap, and matches URL schemes. read_regular_file_checked opens the path, refusing a
 * final symlink when asked, and read_open_file checks and reads the open descriptor.
 * read_regular_file is the form with no size cap that follows links. out changes only on success.
 */
#include "utils.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <new>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Any address inside this object identifies it to dladdr.
void anchor() {}
}  // namespace

std::string get_dll_path()
{
    Dl_info info{};
    // dladdr maps anchor's address to the file this code was loaded from; a failure gives "".
    if (dladdr(reinterpret_cast<void*>(&anchor), &info) == 0 || info.dli_fname == nullptr) return "";
    std::string name(info.dli_fname);
    size_t pos = name.rfind('/');
    if (pos == std::string::npos) return "";
    return name.substr(0, pos + 1);
}

std::string get_abs_path(const std::string& rpath)
{
    // Relative paths resolve from the parent of that directory: "conf/a.xml" with the object in
    // /opt/x/lib/ gives /opt/x/lib/../conf/a.xml.
    if (rpath.empty() || rpath[0] == '/') return rpath;
    return get_dll_path() + "../" + rpath;
}

std::string get_exe_name()
{
    char buf[256] = {0};
    // readlink does not terminate the buffer, and a longer target is cut to 255 bytes.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return "";
    std::string path(buf, static_cast<size_t>(n));
    size_t pos = path.rfind('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

bool read_regular_file(const std::string& path, std::string& out)
{
    return read_regular_file_checked(path, out, SIZE_MAX, true) == FileRead::ok;
}

namespace {

FileRead read_open_file(int fd, std::string& out, size_t max_bytes)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return FileRead::read_failed;
    // The check is made on the descriptor, so the file checked is the file read.
    if (!S_ISREG(st.st_mode)) return FileRead::not_regular;
    if (static_cast<uintmax_t>(st.st_size) > max_bytes) return FileRead::too_large;
    try {
        std::string content;
        content.reserve(static_cast<size_t>(st.st_size));
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof(buf));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return FileRead::read_failed;
            if (n == 0) break;
            // The file may have grown since fstat.
            if (static_cast<size_t>(n) > max_bytes - content.size()) return FileRead::too_large;
            content.append(buf, static_cast<size_t>(n));
        }
        out.swap(content);
    } catch (const std::bad_alloc&) {
        return FileRead::read_failed;
    }
    return FileRead::ok;
}

}  // namespace

FileRead read_regular_file_checked(const std::string& path, std::string& out, size_t max_bytes, bool follow_links)
{
    if (path.empty()) return FileRead::open_failed;
    // O_NONBLOCK keeps open from waiting on a FIFO, which S_ISREG then rejects.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
    const int fd = open(path.c_str(), flags);
    if (fd < 0) {
        struct stat st;
        // ELOOP can also come from a link loop earlier in the path; lstat confirms that the last
        // component is the symlink.
        if (!follow_links && errno == ELOOP && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            return FileRead::symlink;
        }
        return FileRead::open_failed;
    }
    const FileRead r = read_open_file(fd, out, max_bytes);
    close(fd);
    return r;
}

bool url_has_scheme(const std::string& url, const std::string& scheme)
{
    if (url.size() <= scheme.size() || url[scheme.size()] != ':') return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != std::tolower(static_cast<unsigned char>(scheme[i]))) {
            return false;
        }
    }
    return true;
}
