#include "lua_helper.h"

#include <cstdio>
#include <exception>

#include "logger.h"
#include "url_easy_io.h"
#include "utf8_gbk.h"

// Lua is built as C: its errors unwind with longjmp, which skips C++ destructors. The C
// functions below therefore raise no Lua error while a C++ object is alive, and no C++
// exception leaves them.

const luaL_Reg g_loadedlibs[] = {
    {"base", luaopen_base},
    {LUA_STRLIBNAME, luaopen_string},
    {LUA_OSLIBNAME, luaopen_os},
    {LUA_IOLIBNAME, luaopen_io},
    {LUA_LOADLIBNAME, luaopen_package},
    {LUA_TABLIBNAME, luaopen_table},
    {LUA_MATHLIBNAME, luaopen_math},
    {"myHttp", luaopen_myHttp},
    {nullptr, nullptr},
};

namespace {

const luaL_Reg g_myhttp_funcs[] = {
    {"post", lua_post},
    {nullptr, nullptr},
};

// The text of a string or number argument; anything else (or a missing one) reads as "".
std::string arg_text(lua_State* L, int idx)
{
    if (idx < 1) return "";
    int t = lua_type(L, idx);
    if (t != LUA_TSTRING && t != LUA_TNUMBER) return "";
    size_t len = 0;
    const char* s = lua_tolstring(L, idx, &len);
    return s == nullptr ? std::string() : std::string(s, len);
}

const long kPostTimeoutMs = 5000;

// A character set name of the GB family (GBK, GB2312, GB18030), in any letter case.
bool names_gb_set(const char* name, size_t len)
{
    for (size_t i = 0; i + 1 < len; ++i)
        if ((name[i] == 'g' || name[i] == 'G') && (name[i + 1] == 'b' || name[i + 1] == 'B')) return true;
    return false;
}

}  // namespace

int luaopen_myHttp(lua_State* L)
{
    luaL_newlib(L, g_myhttp_funcs);
    return 1;
}

int lua_post(lua_State* L)
{
    std::string rsp;
    long res_code = 0;
    try {
        int top = lua_gettop(L);
        std::string body = arg_text(L, top);
        std::string url = arg_text(L, top - 1);
        UrlEasyIO io;
        rsp = io.post(url, body, kPostTimeoutMs);
        res_code = io.get_res_code();
        // A transfer that failed after the status line (a body over "url_body_limit", a
        // time-out mid-body) brought no response the script could use.
        if (res_code > 0 && io.last_error()[0] != '\0') res_code = 0;
    } catch (const std::exception& e) {
        LOG_ERROR("=> myHttp.post failed:%s", e.what());
        rsp.clear();
        res_code = 0;
    }
    char code[32];
    snprintf(code, sizeof(code), "%ld", res_code);
    lua_pushstring(L, rsp.c_str());
    lua_pushstring(L, code);
    return 2;
}

int lua_symbol_cvt(lua_State* L)
{
    int t = lua_type(L, 1);
    if (t == LUA_TNONE || t == LUA_TNIL) {
        lua_pushliteral(L, "");
        return 1;
    }
    size_t len = 0;
    const char* s = luaL_tolstring(L, 1, &len);
    // The document's encoding is the one its declaration names: GBK text is read as GBK.
    bool gbk = false;
    if (lua_getglobal(L, "_charset") == LUA_TSTRING) {
        size_t clen = 0;
        const char* charset = lua_tolstring(L, -1, &clen);
        gbk = names_gb_set(charset, clen);
    }
    lua_pop(L, 1);
    luaL_Buffer b;
    char* out = luaL_buffinitsize(L, &b, xml_text_bound(len) + 1);
    const size_t n = gbk ? xml_text_gbk(s, len, out, true) : xml_text_utf8(s, len, out, true);
    luaL_pushresultsize(&b, n);
    return 1;
}

LuaHelper::LuaHelper() : lua_state(luaL_newstate())
{
    if (lua_state == nullptr) return;
    init_lua_libs(g_loadedlibs);
    // Result scripts escape recognized text and URLs with it before putting them into XML.
    lua_register(lua_state, "symbol_cvt", lua_symbol_cvt);
}

LuaHelper::~LuaHelper()
{
    if (lua_state != nullptr) {
        lua_close(lua_state);
        lua_state = nullptr;
    }
    _for_kv.clear();
}

void LuaHelper::init_lua_libs(const luaL_Reg* libs)
{
    if (lua_state == nullptr || libs == nullptr) return;
    for (const luaL_Reg* lib = libs; lib->func != nullptr; ++lib) {
        luaL_requiref(lua_state, lib->name, lib->func, 1);
        lua_settop(lua_state, -2);
    }
}

void LuaHelper::set(const std::string& key, const std::string& value)
{
    _for_kv[key] = value;
}

std::string LuaHelper::call_function(const std::string& script, const std::string& func, bool from_file,
                                     const std::vector<std::string>& params)
{
    return run(script, func, from_file, _for_kv, params);
}

std::string LuaHelper::call(const std::string& script, const std::string& func, const kv_map_t& values)
{
    return run(script, func, false, values, {});
}

std::string LuaHelper::run(const std::string& script, const std::string& func, bool from_file,
                           const std::map<std::string, std::string>& globals,
                           const std::vector<std::string>& params)
{
    lua_State* L = lua_state;
    if (L == nullptr) {
        _err_msg = "lua state init failed";
        return "";
    }
    lua_settop(L, 0);
    // Request headers, vendor parameters and grammar pairs reach these globals: none of them
    // may replace what the state already holds (Lua's libraries, symbol_cvt, myHttp...), or a
    // request could take a script's tools away from it.
    lua_pushglobaltable(L);
    for (const auto& kv : globals) {
        lua_pushlstring(L, kv.first.data(), kv.first.size());
        const bool exists = lua_rawget(L, -2) != LUA_TNIL;
        lua_pop(L, 1);
        if (exists) {
            LOG_WARN("=> lua global [%s] exists, value not set", kv.first.c_str());
            continue;
        }
        lua_pushlstring(L, kv.first.data(), kv.first.size());
        lua_pushlstring(L, kv.second.data(), kv.second.size());
        lua_rawset(L, -3);
    }
    lua_settop(L, 0);

    std::string err;
    int status = from_file ? luaL_loadfilex(L, script.c_str(), nullptr) : luaL_loadstring(L, script.c_str());
    // The chunk runs after the globals exist, so it may read or replace them.
    if (status == LUA_OK) status = lua_pcall(L, 0, LUA_MULTRET, 0);
    if (status == LUA_OK) {
        if (lua_getglobal(L, func.c_str()) == LUA_TNIL) {
            err = func + "() function is not in lua script";
        } else {
            for (const auto& p : params) lua_pushlstring(L, p.data(), p.size());
            status = lua_pcall(L, static_cast<int>(params.size()), 1, 0);
            if (status == LUA_OK) {
                if (lua_isstring(L, -1)) {
                    size_t len = 0;
                    const char* s = lua_tolstring(L, -1, &len);
                    std::string result(s, len);
                    lua_settop(L, 0);
                    return result;
                }
                err = func + " return type is not string";
            }
        }
    }
    // Otherwise Lua's own load or runtime message is on top of the stack.
    if (err.empty() && lua_gettop(L) > 0 && lua_isstring(L, -1)) err = lua_tostring(L, -1);
    _err_msg = err.empty() ? std::string("lua error without a message") : err;
    lua_settop(L, 0);
    return "";
}
