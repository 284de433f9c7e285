// An engine's OpenSSL error library: a library code taken on first need,
// its strings loaded once and unloaded with the engine (OpenSSL must keep
// no pointer into an unmapped library). OpenSSL 3 has no function texts:
// the library keeps its own and puts them in the error record.
#ifndef QG_ENGINE_COMMON_ERRORLIB_H
#define QG_ENGINE_COMMON_ERRORLIB_H

#include <openssl/err.h>

#include <mutex>

struct SErrFunctionText {
    int code;
    const char* text;
};

class CEngineErrorLib {
public:
    // reasons: packed with library 0 and ended by a zero record; the
    // tables must outlive the object.
    CEngineErrorLib(const SErrFunctionText* functions, size_t count, ERR_STRING_DATA* reasons,
                    const char* libName);
    ~CEngineErrorLib();
    CEngineErrorLib(const CEngineErrorLib&) = delete;
    CEngineErrorLib& operator=(const CEngineErrorLib&) = delete;

    void LoadStrings();
    void Put(int function, int reason, const char* file, int line);
    const char* FunctionText(int function) const;
    int Library();

private:
    const SErrFunctionText* m_functions;
    size_t m_count;
    ERR_STRING_DATA* m_reasons;
    ERR_STRING_DATA m_libName[2];
    std::mutex m_lock;
    int m_library = 0;
    bool m_loaded = false;
};

#endif
