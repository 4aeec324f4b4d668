// Where the plugin is and who loaded it: every relative path the plugin uses is taken
// from its own directory, never from the working directory of the server.
#pragma once

#include <cstddef>
#include <string>

// Directory of the shared object that contains this code, with a trailing "/";
// "" when the object cannot be identified or its name has no "/".
std::string get_dll_path();

// rpath itself when empty or absolute; otherwise get_dll_path() + "../" + rpath, so a
// plugin installed in <root>/plugin resolves relative paths against <root>.
std::string get_abs_path(const std::string& rpath);

// File name of the running executable (last component of /proc/self/exe);
// "" when the link cannot be read.
std::string get_exe_name();

// The whole content of a regular file, byte for byte. False (and out untouched) when the
// path cannot be opened, is not a regular file (a directory, a device) or fails to read.
bool read_regular_file(const std::string& path, std::string& out);

// What came of read_regular_file_checked.
enum class FileRead {
    ok,
    open_failed,   // missing, not permitted, ...
    symlink,       // the last component is a symbolic link and links are not followed
    not_regular,   // a directory, a device, a FIFO
    too_large,     // longer than the limit given
    read_failed,
};

// The whole content of a regular file of at most max_bytes, byte for byte (out is untouched
// unless ok). The file is opened first and checked on the open descriptor, so what is checked
// is what is read, and opening a FIFO does not block. With follow_links false a symbolic link
// as the last component is refused (O_NOFOLLOW).
FileRead read_regular_file_checked(const std::string& path, std::string& out, size_t max_bytes, bool follow_links);

// True when url begins with scheme and a colon, in any case ("FILE:" is "file:"), as libcurl
// reads a scheme.
bool url_has_scheme(const std::string& url, const std::string& scheme);
