/*
 * Gives the engine its own error library inside OpenSSL, with reason texts, a library name and
 * function names. ERR_TSE_load_strings registers the texts once, and ERR_TSE_put_error adds a
 * record to the calling thread's error queue. Both get the library number from LibraryCode, which
 * requests it from OpenSSL on first use. The number and the load flag are changed under g_errLock.
 */
#include "TVNVarnoltError.h"

#include <openssl/err.h>

#include <mutex>

namespace {

// The text may be null for a listed code, so a null answer does not prove that the code is
// unknown.
struct SFunctionText {
    int code;
    const char* text;
};

// OpenSSL 3 keeps no function texts: the engine keeps its own and hands the
// text to the error record's function slot.
const SFunctionText kFunctions[] = {
    {TSE_F_CMD_LOGIN, "CMD_LOGIN"},
    {TSE_F_CMD_LOGOUT, "CMD_LOGOUT"},
    {TSE_F_CMD_GET_PASSWORD, "CMD_GET_PASSWORD"},
    {TSE_F_CMD_CHANGE_PWD, "CMD_CHANGE_PWD"},
    {TSE_F_CMD_READ_BINFILE, "CMD_READ_BINFILE"},
    {TSE_F_CMD_WRITE_BINFILE, "CMD_WRITE_BINFILE"},
    {TSE_F_CMD_GET_DEV_SERIAL, "CMD_GET_DEV_SEARIAL"},
    {TSE_F_CMD_SET_RM_HANDER, "CMD_SET_RM_HANDER"},
    {TSE_F_CMD_GET_CERT, "CMD_GET_CERT"},
    {TSE_F_CMD_GET_BASIC_KEY, "CMD_GET_BASIC_KEY"},
    {TSE_F_CMD_GEN_KEY_WITH_IV, "CMD_GEN_KEY_WITH_IV"},
    {TSE_F_CMD_IMPORT_KEY_WITH_IV, "CMD_IMPORT_KEY_WITH_IV"},
    {TSE_F_CMD_EXPORT_KEY_WITH_IV, "CMD_EXPORT_KEY_WITH_IV"},
    {TSE_F_CMD_SYN_KEY, nullptr},
    {TSE_F_CMD_CHECK_PUB_KEY, nullptr},
    {TSE_F_CMD_GEN_KEY_PAIR, nullptr},
    {TSE_F_CMD_DESTROY_BASIC_KEY, "CMD_DESTROY_BASIC_KEY"},
    {TSE_F_CMD_DESTROY_KEY_WITH_IV, "CMD_DESTROY_KEY_WITH_IV"},
    {TSE_F_CMD_DESTROY_KEY_BY_IMPORT_KEY, "CMD_DESTROY_KEY_BY_IMPORT_KEY"},
    {TSE_F_TSE_DESTROY_KEK_WITH_IV, "CMD_DETROY_KEY_BY_KEK_WITH_IV"},
    {TSE_F_READ_KEY, "READ_KEY"},
    {TSE_F_ECC_IMPORT_KEY, "IMPORT_KEY"},
    {TSE_F_ECC_EXPORT_KEY, "EXPORT_KEY"},
    {TSE_F_CIPHER_INIT, "CIPHER_INIT"},
    {TSE_F_CIPHER_UPDATE, "CIPHER_UPDATE"},
    {TSE_F_GEN_SCH_HASH, "GEN_SCH_HASH"},
    {TSE_F_DEGEST_INIT, "DEGEST_INIT"},
    {TSE_F_DEGEST_UPDATE, "DEGEST_UPDATE"},
    {TSE_F_DEGEST_FINAL, "DEGEST_FINAL"},
    {TSE_F_ECDSA_SIGN, "ECDSA_SIGN"},
    {TSE_F_ECDSA_VERIFY, "ECDSA_VERIFY"},
};

// Packed with library 0 because the real number is known only at run time; ERR_load_strings adds
// it to the entries, so the table cannot be const.
#define TSE_REASON_STRING(name, code) {ERR_PACK(0, 0, code), #name},
ERR_STRING_DATA g_reasons[] = {TSE_REASONS(TSE_REASON_STRING){0, nullptr}};
#undef TSE_REASON_STRING

ERR_STRING_DATA g_libName[] = {{0, "tvn_varnoltbengine"}, {0, nullptr}};

std::mutex g_errLock;
// Zero means that no number has been requested yet.
int TSE_lib_error_code = 0;
// Reads the other way round: 1 until the strings are loaded, 0 afterwards.
int TSE_err_init = 1;

int LibraryCode()
{
    std::lock_guard<std::mutex> g(g_errLock);
    if (TSE_lib_error_code == 0) TSE_lib_error_code = ERR_get_next_error_library();
    return TSE_lib_error_code;
}

// An unloaded engine takes its strings with it: OpenSSL must not keep
// pointers into the unmapped library.
struct CUnloadStrings {
    ~CUnloadStrings()
    {
        // Unloads only what was really registered.
        if (!TSE_err_init && TSE_lib_error_code) {
            ERR_unload_strings(TSE_lib_error_code, g_reasons);
            ERR_unload_strings(TSE_lib_error_code, g_libName);
        }
    }
} g_unloadStrings;

}  // namespace

void ERR_TSE_load_strings()
{
    // LibraryCode locks g_errLock itself and the mutex is not recursive, so this call has to come
    // before the guard or the thread would block itself.
    int lib = LibraryCode();
    std::lock_guard<std::mutex> g(g_errLock);
    if (!TSE_err_init) return;
    TSE_err_init = 0;
    ERR_load_strings(lib, g_reasons);
    // A zero code ends a string table: the name's record carries its code.
    g_libName[0].error = ERR_PACK(lib, 0, 0);
    ERR_load_strings(lib, g_libName);
}

void ERR_TSE_put_error(int function, int reason, const char* file, int line)
{
    // Works before the strings are loaded as well: the record then carries its codes without
    // registered texts.
    int lib = LibraryCode();
    const char* text = TSE_function_text(function);
    ERR_new();
    ERR_set_debug(file, line, text ? text : "");
    ERR_set_error(lib, reason, nullptr);
}

const char* TSE_function_text(int function)
{
    for (const auto& f : kFunctions)
        if (f.code == function) return f.text;
    return nullptr;
}

// Returns 0 until a number has been assigned and, unlike LibraryCode, does not request one.
int TSE_error_library()
{
    std::lock_guard<std::mutex> g(g_errLock);
    return TSE_lib_error_code;
}
