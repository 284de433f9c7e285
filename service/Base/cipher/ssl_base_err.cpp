/*
 * Registers the text of the service's own error codes with OpenSSL and puts such errors on its
 * queue. Loading and unloading work on the same three tables and share one flag under a mutex, so
 * repeated or concurrent calls register them once. Raising an error doesn't check that flag; the
 * tables only supply the text.
 */
#include "ssl_base_err.h"

#include <openssl/err.h>

#include <mutex>

namespace {

// OpenSSL adds the library number to each code when it registers a table.
ERR_STRING_DATA g_functions[] = {
    {ERR_PACK(0, GetSSLBaseInfo_F_GetEngineInfo, 0), "GetEngineInfo"},
    {ERR_PACK(0, GetSSLBaseInfo_F_ReadEngineInfo, 0), "ReadEngineInfo"},
    {0, nullptr},
};

// A table can't be const, as the library number is written into its entries. The zero entry ends
// it, since ERR_load_strings takes no length.
ERR_STRING_DATA g_reasons[] = {
    {ERR_PACK(0, 0, GetSSLBaseInfo_R_CONFIG_FILE_NOT_EXIST), "config file not exist."},
    {ERR_PACK(0, 0, GetSSLBaseInfo_R_ENGINE_CONFIG_INDEX_ERR), "get engine config index value err."},
    {0, nullptr},
};

ERR_STRING_DATA g_baseReasons[] = {
    {ERR_PACK(0, 0, BASE_R_MALLOC_FAIL), "malloc memory fail."},
    {ERR_PACK(0, 0, BASE_R_CREATE_SOCKET_FAIL), "create socket fail."},
    {ERR_PACK(0, 0, BASE_R_BIND_SOCKET_FAIL), "bind socket fail."},
    {ERR_PACK(0, 0, BASE_R_NET_CONNECT_FAIL), "net connect fail."},
    {ERR_PACK(0, 0, BASE_R_DATA_RECV_ERR), "data recv err."},
    {ERR_PACK(0, 0, BASE_R_DATA_SEND_ERR), "data send err."},
    {ERR_PACK(0, 0, BASE_R_OPEN_FILE_FAIL), "open file fail."},
    {ERR_PACK(0, 0, BASE_R_WRITE_FILE_FAIL), "write file fail."},
    {ERR_PACK(0, 0, BASE_R_READ_FILE_FAIL), "read file fail."},
    {ERR_PACK(0, 0, BASE_R_DATA_NULL), "data is NULL."},
    {0, nullptr},
};

// Held through the whole load or unload, so no thread sees g_loaded disagree with the tables.
std::mutex g_lock;
bool g_loaded = false;

}  // namespace

void ERR_load_GetSSLBaseInfo_strings()
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_loaded) return;
    ERR_load_strings(ERR_LIB_GetSSLBaseInfo, g_functions);
    ERR_load_strings(ERR_LIB_GetSSLBaseInfo, g_reasons);
    ERR_load_strings(ERR_LIB_GetSSLBaseInfo, g_baseReasons);
    g_loaded = true;
}

void ERR_unload_GetSSLBaseInfo_strings()
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_loaded) return;
    ERR_unload_strings(ERR_LIB_GetSSLBaseInfo, g_functions);
    ERR_unload_strings(ERR_LIB_GetSSLBaseInfo, g_reasons);
    ERR_unload_strings(ERR_LIB_GetSSLBaseInfo, g_baseReasons);
    g_loaded = false;
}

// The error goes on the calling thread's own OpenSSL queue, so it must be read on the same thread.
void ERR_GetSSLBaseInfo_error(int func, int reason, char* file, int line)
{
    ERR_put_error(ERR_LIB_GetSSLBaseInfo, func, reason, file, line);
}
