/*
 * Registers an engine's reason texts and name under a library code that OpenSSL hands out at run
 * time, and raises errors under that code. LoadStrings and Put both get the code through Library,
 * so either may come first. The destructor unloads only what LoadStrings has loaded.
 */
#include "EngineErrorLib.h"

CEngineErrorLib::CEngineErrorLib(const SErrFunctionText* functions, size_t count, ERR_STRING_DATA* reasons,
                                 const char* libName)
    : m_functions(functions), m_count(count), m_reasons(reasons)
{
    m_libName[0] = {0, libName};
    m_libName[1] = {0, nullptr};
}

CEngineErrorLib::~CEngineErrorLib()
{
    if (m_loaded && m_library) {
        ERR_unload_strings(m_library, m_reasons);
        ERR_unload_strings(m_library, m_libName);
    }
}

int CEngineErrorLib::Library()
{
    std::lock_guard<std::mutex> g(m_lock);
    if (m_library == 0) m_library = ERR_get_next_error_library();
    return m_library;
}

void CEngineErrorLib::LoadStrings()
{
    // Library locks m_lock itself and the mutex is not recursive, so this call must come before
    // the guard.
    int lib = Library();
    std::lock_guard<std::mutex> g(m_lock);
    if (m_loaded) return;
    m_loaded = true;
    ERR_load_strings(lib, m_reasons);
    // A zero code ends a string table: the name's record carries its code.
    m_libName[0].error = ERR_PACK(lib, 0, 0);
    ERR_load_strings(lib, m_libName);
}

void CEngineErrorLib::Put(int function, int reason, const char* file, int line)
{
    int lib = Library();
    const char* text = FunctionText(function);
    // Opens a new record, which the next two calls fill in.
    ERR_new();
    ERR_set_debug(file, line, text ? text : "");
    ERR_set_error(lib, reason, nullptr);
}

const char* CEngineErrorLib::FunctionText(int function) const
{
    for (size_t i = 0; i < m_count; ++i)
        if (m_functions[i].code == function) return m_functions[i].text;
    return nullptr;
}
