/*
 * Finds the configured engine and registers it with OpenSSL by way of the built-in "dynamic"
 * engine. TEU_GetAlgorithmConfig reads the ini file into a struct of fixed-size strings,
 * TEU_LoadEngineEx uses the ID and path from it, and TEU_LoadEngine does the same without keeping
 * a reference. TEU_LoadAllEngine skips the [Algorithm] section and adds the listed engines in
 * order. Each call reads the file afresh, and the only state that lasts between calls is OpenSSL's
 * own engine list.
 */
#include <teuloader/TeuLoader.h>

#include "PlatformIni.h"

#include <openssl/engine.h>
#include <openssl/err.h>

#include <cstddef>
#include <cstring>

using namespace teuloader;

namespace {

// Copies a value that must fit its field with its NUL.
bool CopyField(char* dst, size_t size, const char* value)
{
    if (!value || strlen(value) >= size) return false;
    memcpy(dst, value, strlen(value) + 1);
    return true;
}

// SO_PATH, ID, LOAD and ENGINE_add on the dynamic engine; 0 or the step
// that failed (1 a control string, 2 ENGINE_add).
int LoadDynamic(ENGINE* e, const char* path, const char* id)
{
    // The order counts: LOAD opens the library and binds the engine using the path and ID set
    // before it.
    if (!ENGINE_ctrl_cmd_string(e, "SO_PATH", path, 0) || !ENGINE_ctrl_cmd_string(e, "ID", id, 0) ||
        !ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0))
        return 1;
    return ENGINE_add(e) ? 0 : 2;
}

// Fields are filled in table order and the first bad one decides the result, so those before it
// stay filled. A value too long for its field gives the same code as a missing one: 63 characters
// fit szSymmetry, 64 give -3.
int FillConfig(CONF* conf, TEU_AlgorithmConfig* dst)
{
    std::vector<SEngineEntry> engines = ReadEngines(conf);
    if (engines.empty()) return -2;
    static const struct {
        const char* key;
        size_t offset;
        size_t size;
        int missing;
    } fields[] = {
        {"Symmetry", offsetof(TEU_AlgorithmConfig, szSymmetry), sizeof(dst->szSymmetry), -3},
        {"Asymmetry", offsetof(TEU_AlgorithmConfig, szAsymmetry), sizeof(dst->szAsymmetry), -4},
        {"Sign_MD", offsetof(TEU_AlgorithmConfig, szSignMD), sizeof(dst->szSignMD), -5},
        {"Engine_ID", offsetof(TEU_AlgorithmConfig, szEngineID), sizeof(dst->szEngineID), -7},
    };
    for (const auto& f : fields) {
        const char* v = NCONF_get_string(conf, "Algorithm", f.key);
        if (!CopyField(reinterpret_cast<char*>(dst) + f.offset, f.size, v)) return f.missing;
    }
    for (const auto& entry : engines) {
        // The first entry with the configured ID decides; a refused library name there ends the
        // search with -6.
        if (entry.m_id != dst->szEngineID) continue;
        std::string path = LibraryPath(entry.m_name);
        if (path.empty()) return -6;
        // The result needs no check, since LibraryPath returns less than 1024 characters and the
        // field holds 1024.
        CopyField(dst->szEnginePath, sizeof(dst->szEnginePath), path.c_str());
        return 0;
    }
    return -6;
}

}  // namespace

extern "C" {

TEU_API int TEU_GetAlgorithmConfig(TEU_AlgorithmConfig* dst)
{
    if (!dst) return -2;
    // Cleared before anything can fail, so on an error the fields not reached are empty strings.
    memset(dst, 0, sizeof(*dst));
    CONF* conf = LoadIni();
    if (!conf) return -2;
    int rc = FillConfig(conf, dst);
    NCONF_free(conf);
    ERR_clear_error();
    return rc;
}

TEU_API ENGINE* TEU_LoadEngineEx(void)
{
    TEU_AlgorithmConfig cfg;
    // The result code is not needed, because the fields tell enough. After -6 the ID is set and
    // the path empty, so an engine OpenSSL already knows is still found, while a new one can't be
    // loaded.
    TEU_GetAlgorithmConfig(&cfg);
    if (!cfg.szEngineID[0]) return nullptr;
    ENGINE* e = ENGINE_by_id(cfg.szEngineID);
    if (e) return e;
    ERR_clear_error();
    if (!cfg.szEnginePath[0]) return nullptr;
    ENGINE_load_dynamic();
    e = ENGINE_by_id("dynamic");
    if (!e) {
        ERR_clear_error();
        return nullptr;
    }
    // The caller receives a reference of its own and must release it with ENGINE_free.
    if (LoadDynamic(e, cfg.szEnginePath, cfg.szEngineID) == 0) return e;
    ENGINE_free(e);
    return nullptr;
}

TEU_API int TEU_LoadEngine(void)
{
    ENGINE* e = TEU_LoadEngineEx();
    if (!e) return -1;
    ENGINE_free(e);  // it stays registered with OpenSSL
    return 0;
}

TEU_API int TEU_UnloadEngine(void)
{
    return 0;
}

TEU_API int TEU_LoadAllEngine(void)
{
    ENGINE_load_dynamic();
    CONF* conf = LoadIni();
    if (!conf) return -1;
    std::vector<SEngineEntry> engines = ReadEngines(conf);
    // -1 is also what remains when all entries were added, so the caller can't tell that from a
    // missing ini file by the code alone.
    int rc = engines.empty() ? -5 : -1;
    for (const auto& entry : engines) {
        // OpenSSL hands out a new copy of the dynamic engine on each lookup, so every entry gets
        // one to load its library into.
        ENGINE* e = ENGINE_by_id("dynamic");
        if (!e) {
            rc = -4;
            break;
        }
        std::string path = LibraryPath(entry.m_name);
        int step = path.empty() ? 1 : LoadDynamic(e, path.c_str(), entry.m_id.c_str());
        // ENGINE_add took a reference for OpenSSL's list, so an added engine survives this; one
        // that failed is released.
        ENGINE_free(e);
        if (step != 0) {
            // Stops at the first failure, and the engines added before it stay registered.
            rc = step == 1 ? -2 : -3;
            break;
        }
    }
    NCONF_free(conf);
    ERR_clear_error();
    return rc;
}

}  // extern "C"
