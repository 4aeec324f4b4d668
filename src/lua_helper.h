// One Lua state per object: opens the plugin's library table, defines string globals,
// runs a script text and calls one global function for a string result.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <lua.hpp>

#include "kv_param_base.h"

// Libraries every state opens, in order; ended by a null pair. coroutine, utf8 and debug stay closed.
extern const luaL_Reg g_loadedlibs[];

// The myHttp module: a table with the single function post.
int luaopen_myHttp(lua_State* L);
// myHttp.post(url, body) -> response, status (both strings; "" and "0" when nothing came back).
int lua_post(lua_State* L);
// symbol_cvt(v) -> v escaped for XML text and attribute values, read in the encoding the
// global _charset names (GBK when it names a "gb" set, else UTF-8): characters XML cannot
// hold are dropped, and so is what is not text in that encoding (as UTF-8: U+FFFD in its
// place); nil gives "".
int lua_symbol_cvt(lua_State* L);

class LuaHelper {
public:
    LuaHelper();
    virtual ~LuaHelper();
    LuaHelper(const LuaHelper&) = delete;
    LuaHelper& operator=(const LuaHelper&) = delete;

    void init_lua_libs(const luaL_Reg* libs);
    // A global defined (as a string) before the script runs; a second set of a key overwrites.
    // Keys naming a global the state already has (libraries, symbol_cvt) are left out when run.
    void set(const std::string& key, const std::string& value);
    // Runs script (a file path when from_file) and calls func(params...); "" on any failure.
    std::string call_function(const std::string& script, const std::string& func, bool from_file,
                              const std::vector<std::string>& params);
    // The same with no arguments and the globals taken from values; script is always text.
    std::string call(const std::string& script, const std::string& func, const kv_map_t& values);
    const char* last_error() const { return _err_msg.c_str(); }

private:
    std::string run(const std::string& script, const std::string& func, bool from_file,
                    const std::map<std::string, std::string>& globals, const std::vector<std::string>& params);

    lua_State* lua_state;                           // owned; one thread at a time
    std::string _err_msg;
    std::map<std::string, std::string> _for_kv;
};
