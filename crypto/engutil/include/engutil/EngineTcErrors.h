/* Result codes of the engine utility and its OpenSSL error library. */
#ifndef QG_ENGUTIL_ENGINETCERRORS_H
#define QG_ENGUTIL_ENGINETCERRORS_H

#include <qg_export.h>

enum {
    V4_E_ENGINE_NOT_LOADED = -112,
    /* The same number that the hub's TSE_GetCert gives for a null buffer or length. */
    V4_E_ENGINE_PARAM = -180,
    V4_E_KEY_LOCKED = -301,
    V4_E_KEY_WRONG_PIN = -302,
    V4_E_KEY_OPEN = -303,
    V4_E_KEY_NO_CERT = -304,
    V4_E_KEY_SHARED_PIN = -309,
    V4_E_KEY_EXT_LIB = -310,
    V4_E_KEY_PIN_CHANGE = -312,
    V4_E_KEY_PIN_LEN = -313,
    V4_E_ENGINE_LOAD = -314,
    V4_E_ENGINE_INIT = -315,
    V4_E_ENGINE_SKF_LOAD = -316,
    V4_E_CERT_PARSE = -317,
    V4_E_NOT_LOGINED = -318,
    V4_E_NO_KEY = -319,
    V4_E_SIGN_INIT = -321,
    V4_E_SIGN_UPDATE = -322,
    V4_E_SIGN_FINAL = -323,
    V4_E_VERIFY = -324,
    V4_E_PADDING = -325,
    V4_E_STREAM_UPDATE = -326,
    /* LoadCert also returns this when no public key can be read from the signing certificate. */
    V4_E_SIGN_KEY_MISMATCH = -327
};

/* Engine answers the utility interprets. */
enum {
    /* The tries left are added to this base, so an answer of 3844 means a wrong PIN with four
       tries to go. */
    ENGINE_ANSWER_PIN_TRIES_BASE = 3840,
    ENGINE_ANSWER_SKF_LOAD_FAILED = 182
};

/* OpenSSL leaves library numbers from 128 to 255 to applications, and 198 lies in that range. */
#define ENGUTIL_ERR_LIB_CODE 198
#define ENGUTIL_F_LOADENGINE 1
#define ENGUTIL_F_GETCERT 2
#define ENGUTIL_F_LOGIN 3
#define ENGUTIL_R_LOAD_ENGINE_FAIL 129
#define ENGUTIL_R_GET_CERT_FAIL 130
#define ENGUTIL_R_LOGIN_FAIL 131

extern "C" {
QG_EXPORT void ERR_load_EngineTcUtility_strings(void);
QG_EXPORT void ERR_unload_EngineTcUtility_strings(void);
QG_EXPORT void ERR_EngineTcUtility_error(int function, int reason, const char* file, int line);
}

#endif
