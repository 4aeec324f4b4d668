// Where the plugin is and who loaded it: every relative path the plugin uses is taken
// from its own directory, never from the working directory of the server.
#pragma once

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
