// The utility's own OpenSSL error library.
#include <engutil/EngineTcErrors.h>

#include <openssl/err.h>

namespace {

// A value of 0 would mean that no code is fixed; loading then asks OpenSSL for a free one.
int g_libCode = ENGUTIL_ERR_LIB_CODE;
bool g_loaded = false;

// Entries carry library 0 because ERR_load_strings adds the library code in place, so the table
// cannot be const. The zero entry ends it and must stay last.
ERR_STRING_DATA g_reasons[] = {
    {ERR_PACK(0, 0, ENGUTIL_R_LOAD_ENGINE_FAIL), "load engine fail."},
    {ERR_PACK(0, 0, ENGUTIL_R_GET_CERT_FAIL), "get cert fail."},
    {ERR_PACK(0, 0, ENGUTIL_R_LOGIN_FAIL), "login fail."},
    {ERR_PACK(0, 0, 1), "malloc memory fail."},
    {ERR_PACK(0, 0, 3), "create socket fail."},
    {ERR_PACK(0, 0, 4), "bind socket fail."},
    {ERR_PACK(0, 0, 6), "net connect fail."},
    {ERR_PACK(0, 0, 7), "data recv err."},
    {ERR_PACK(0, 0, 8), "data send err."},
    {ERR_PACK(0, 0, 10), "open file fail."},
    {ERR_PACK(0, 0, 11), "write file fail."},
    {ERR_PACK(0, 0, 12), "read file fail."},
    {ERR_PACK(0, 0, 14), "data is NULL."},
    {0, nullptr}};

ERR_STRING_DATA g_lib[] = {{0, "EngineTcUtility"}, {0, nullptr}};

}  // namespace

extern "C" {

QG_EXPORT void ERR_load_EngineTcUtility_strings(void)
{
    if (g_loaded) return;
    if (g_libCode == 0) g_libCode = ERR_get_next_error_library();
    // Must follow the choice of g_libCode above, since the packed value holds that code. The entry
    // is then complete, which is why the const loader is used for it.
    g_lib[0].error = ERR_PACK(g_libCode, 0, 0);
    ERR_load_strings(g_libCode, g_reasons);
    ERR_load_strings_const(g_lib);
    g_loaded = true;
}

QG_EXPORT void ERR_unload_EngineTcUtility_strings(void)
{
    if (!g_loaded) return;
    // g_libCode survives unloading, so a later load registers the strings under the same code.
    ERR_unload_strings(g_libCode, g_reasons);
    ERR_unload_strings(0, g_lib);
    g_loaded = false;
}

QG_EXPORT void ERR_EngineTcUtility_error(int function, int reason, const char* file, int line)
{
    // ERR_new opens the record that the next two calls fill in, so the order is fixed. An unknown
    // function number gives a null function name.
    ERR_new();
    ERR_set_debug(file, line, function == ENGUTIL_F_LOADENGINE ? "LoadEngine"
                              : function == ENGUTIL_F_GETCERT  ? "GetCert"
                              : function == ENGUTIL_F_LOGIN    ? "Login"
                                                               : nullptr);
    ERR_set_error(g_libCode, reason, nullptr);
}

}  // extern "C"
