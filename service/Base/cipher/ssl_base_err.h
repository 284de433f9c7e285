// The service's own OpenSSL error library, GetSSLBaseInfo (library number 197).
#ifndef SSL_BASE_ERR_H
#define SSL_BASE_ERR_H

// Numbers that make up the service's OpenSSL error codes: the library, the functions and two
// groups of reasons. Both groups are registered under the one library number, so their values must
// not overlap: one uses 129 and 130, the other stays within 1 to 14.
const int ERR_LIB_GetSSLBaseInfo = 197;

enum {
    GetSSLBaseInfo_F_GetEngineInfo = 1,
    GetSSLBaseInfo_F_ReadEngineInfo = 2
};

enum {
    GetSSLBaseInfo_R_CONFIG_FILE_NOT_EXIST = 129,
    GetSSLBaseInfo_R_ENGINE_CONFIG_INDEX_ERR = 130
};

enum {
    BASE_R_MALLOC_FAIL = 1,
    BASE_R_CREATE_SOCKET_FAIL = 3,
    BASE_R_BIND_SOCKET_FAIL = 4,
    BASE_R_NET_CONNECT_FAIL = 6,
    BASE_R_DATA_RECV_ERR = 7,
    BASE_R_DATA_SEND_ERR = 8,
    BASE_R_OPEN_FILE_FAIL = 10,
    BASE_R_WRITE_FILE_FAIL = 11,
    BASE_R_READ_FILE_FAIL = 12,
    BASE_R_DATA_NULL = 14
};

void ERR_load_GetSSLBaseInfo_strings();
void ERR_unload_GetSSLBaseInfo_strings();
void ERR_GetSSLBaseInfo_error(int func, int reason, char* file, int line);

#endif
