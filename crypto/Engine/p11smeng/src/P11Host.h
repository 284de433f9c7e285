// What the engine takes from the process that hosts it: the PKCS#11
// functions of the token module, the logger and the SM4-ECB object texts.
// They are looked up among the symbols already loaded, so the engine links
// none of those libraries and loads without them.
#ifndef QG_P11SMENG_HOST_H
#define QG_P11SMENG_HOST_H

#include <pkcs11/P11Types.h>

struct SP11Functions {
#define QG_P11_POINTER(name, params) CK_RV(*name) params = nullptr;
    QG_P11_FUNCTIONS(QG_P11_POINTER)
#undef QG_P11_POINTER
};

// The host's PKCS#11 functions; null when one is missing.
const SP11Functions* P11();
// Log levels of the host's logger.
enum { P11_LOG_INFO = 20000, P11_LOG_WARNING = 30000, P11_LOG_ERROR = 40000 };
void P11Log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The host's SM4-ECB object texts (oid, short name, long name); false when absent.
bool HostEcbTexts(const char** oid, const char** sn, const char** ln);

#endif
