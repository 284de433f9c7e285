/* Engine control commands and their argument records, shared by the engine
 * hub and every engine. Each command is ENGINE_ctrl(e, number, 0, record,
 * NULL); its int result goes back to the hub's caller unchanged. */
#ifndef QG_ENGINE_TSECMD_H
#define QG_ENGINE_TSECMD_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* These tags are the ones OpenSSL uses, so the records can name the types without including its
   headers, and a file that includes both sees the same types. */
typedef struct evp_cipher_st EVP_CIPHER;
typedef struct evp_pkey_st EVP_PKEY;

#define TSE_ENGINE_CMD_BASE 200
#define TSE_CMD_BASE (TSE_ENGINE_CMD_BASE + 100)
/* 456, against 300 for TSE_CMD_BASE. The TSE numbers now end at 339; an offset of 160 would give
   460 and clash with CASE_CMD_CREATE_SESSION. */
#define CASE_CMD_BASE (TSE_ENGINE_CMD_BASE + 0x100)

#define TSE_LOGIN (TSE_CMD_BASE + 1)
#define TSE_LOGOUT (TSE_CMD_BASE + 2)
#define TSE_GET_PASSWORD (TSE_CMD_BASE + 3)
#define TSE_CHANGE_PASSWORD (TSE_CMD_BASE + 4)
#define TSE_READ_BINFILE (TSE_CMD_BASE + 5)
#define TSE_WRITE_BINFILE (TSE_CMD_BASE + 6)
#define TSE_GET_DEVICE_SERIAL (TSE_CMD_BASE + 7)
#define TSE_SET_RM_HANDLER (TSE_CMD_BASE + 8)
#define TSE_GET_CERT (TSE_CMD_BASE + 9)
/* Do not derive error function codes from command offsets: this command has offset 10 and
   TSE_GET_BASICKEY 11, while TSE_F_CMD_GEN_KEY_WITH_IV is 11 and TSE_F_CMD_GET_BASIC_KEY 10. */
#define TSE_GEN_KEY_WITH_IV (TSE_CMD_BASE + 10)
#define TSE_GET_BASICKEY (TSE_CMD_BASE + 11)
#define TSE_IMPORT_KEY_WITH_IV (TSE_CMD_BASE + 12)
#define TSE_EXPORT_KEY_WITH_IV (TSE_CMD_BASE + 13)
#define TSE_SYN_KEY (TSE_CMD_BASE + 14)
#define TSE_CHECK_PUB_KEY (TSE_CMD_BASE + 15)
#define TSE_GEN_KEY_PAIR (TSE_CMD_BASE + 16)
#define TSE_DESTROY_BASICKEY (TSE_CMD_BASE + 17)
#define TSE_DESTROY_KEY_WITH_IV (TSE_CMD_BASE + 18)
#define TSE_DESTROY_IMPORTKEY_WITH_IV (TSE_CMD_BASE + 19)
#define TSE_DESTROY_KEK_WITH_IV (TSE_CMD_BASE + 20)
/* Offset 21 has no command. The numbers are the contract between the hub and the engines, so
   closing the gap would shift later commands for an engine built earlier. */
#define TSE_KEY_IS_EXIST (TSE_CMD_BASE + 22)
#define TSE_SET_P12_FILE (TSE_CMD_BASE + 23)
#define TSE_SET_ROOTCER_FILE (TSE_CMD_BASE + 24)
#define TSE_SET_CONTAINER_NAME (TSE_CMD_BASE + 25)
#define TSE_SET_ANDROID_CONTEXT (TSE_CMD_BASE + 26)
#define TSE_SET_CERT_ISSUE (TSE_CMD_BASE + 27)
#define TSE_GET_CONTAINER_NAME (TSE_CMD_BASE + 28)
#define TSE_GET_ERRINFO (TSE_CMD_BASE + 29)
#define TSE_KEY_EVENT (TSE_CMD_BASE + 30)
#define TSE_MAKE_P10_REQ (TSE_CMD_BASE + 31)
#define TSE_MAKE_IMPORT_CERT (TSE_CMD_BASE + 32)
#define TSE_GEN_KEY_PAIR_CARD (TSE_CMD_BASE + 33)
#define TSE_QUERY_IF_LOGINED (TSE_CMD_BASE + 34)
#define TSE_ENGINE_RESET (TSE_CMD_BASE + 35)
#define TSE_KEY_TO_SKFSESSIONKEY (TSE_CMD_BASE + 36)
#define TSE_FREE_SKFSESSIONKEY (TSE_CMD_BASE + 37)
#define TSE_UNBLOCK_PIN (TSE_CMD_BASE + 38)
#define TSE_CREATE_KEY_APPCONTAINER (TSE_CMD_BASE + 39)
#define CASE_CMD_CREATE_SESSION (CASE_CMD_BASE + 4)
#define CASE_CMD_CLOSE_SESSION (CASE_CMD_BASE + 5)

/* Certificate types of get_cert_st. */
#define UIS_CERT_USER_PUBLIC 0
#define UIS_CERT_USER_VERIFY 1
#define UIS_CERT_ROOT_VERIFY 2

/* Key transport modes of the key-with-IV records. */
#define TSE_SYM_KEK_PK 1
#define TSE_SYM_KEK_MK 2
#define TSE_SYM_KEK_NULL 3

/* Results shared by the engines' handlers. */
#define TSE_RESULT_OK 1
#define TSE_RESULT_BAD_ARGS (-1)
#define TSE_RESULT_PIN_LOCKED (-301)
#define TSE_RESULT_LOGIN_FAILED (-302)
#define TSE_RESULT_NO_DEVICE (-303)
#define TSE_RESULT_PIN_LEN_RANGE (-313)
#define TSE_RESULT_NOT_LOADED (-316)
#define TSE_RESULT_PIN_CHANGE_FAILED (-328)
/* 0xF00 is 3840, positive like TSE_RESULT_OK, so success has to be tested as equal to 1 and not as
   greater than 0. */
#define TSE_RESULT_PIN_TRIES_BASE 0xF00

/* The password lies in the record itself, at most 64 bytes with nPwdLen giving its length, whereas
   change_password_st points at buffers that must stay valid during the ENGINE_ctrl call. */
typedef struct login_st {
    unsigned char pwd[64];
    int nPwdLen;
} login_st;

typedef struct change_password_st {
    char* pOldPwd;
    int nOldPwdLen;
    char* pNewPwd;
    int nNewPwdLen;
} change_password_st;

/* Each PIN has 32 bytes inside the record; as a C string that leaves 31 characters and the NUL. */
typedef struct key_unblock_parameter {
    char adminPin[32];
    char userPin[32];
    int nTryCount;
} key_unblock_parameter;

typedef struct get_cert_st {
    int nType;
    char* cert;
    int nCertLen;
} get_cert_st;

typedef struct basickey_st {
    int nType;
    int nIndex;
    EVP_PKEY* evpBasicKey;
} basickey_st;

/* key and iv carry no lengths, so their sizes have to be agreed by other means, such as the
   cipher. */
typedef struct gen_key_iv_st {
    const EVP_CIPHER* cipher;
    unsigned char* key;
    unsigned char* iv;
} gen_key_iv_st;

typedef struct import_key_with_iv_st {
    const EVP_CIPHER* cipher;
    unsigned int nMode;
    EVP_PKEY* pKey;
    unsigned char* kek;
    unsigned int nKeK;
    unsigned char* keiv;
    unsigned int nKeIv;
    unsigned char* wk;
    unsigned char* iv;
} import_key_with_iv_st;

/* Not interchangeable with the import record: wk and iv stand before pKey here, and the key and IV
   lengths are signed int. */
typedef struct export_key_with_iv_st {
    const EVP_CIPHER* cipher;
    unsigned int nMode;
    unsigned char* wk;
    unsigned char* iv;
    EVP_PKEY* pKey;
    unsigned char* kek;
    int nKeK;
    unsigned char* keiv;
    int nIvLen;
} export_key_with_iv_st;

typedef struct synkey_st {
    EVP_PKEY* pkey;
    unsigned char* pszCert;
    int nCertLen;
    int bForce;
} synkey_st;

typedef struct check_pub_key_st {
    int nLen;
    unsigned char* pszCert;
} check_pub_key_st;

typedef struct set_p12_file_st {
    int nLen;
    char* pP12File;
} set_p12_file_st;

typedef struct set_rootcer_file_st {
    int nLen;
    char* pRootCerFile;
} set_rootcer_file_st;

typedef struct set_container_name_st {
    int nType;
    int nLen;
    char* pContainerName;
} set_container_name_st;

typedef struct set_cert_issue_st {
    int nLen;
    char* pCertIssue;
} set_cert_issue_st;

typedef struct get_error_info_st {
    int nErrNum;
    char* pErrInfo;
} get_error_info_st;

/* Seven fixed fields of 128 bytes, 896 in total, so a text with its NUL can have 127 characters. */
typedef struct PKCS10Req_st {
    char szCountryName[128];
    char szProvinceName[128];
    char szCityName[128];
    char szOrganizeName[128];
    char szCommonName[128];
    char szDepartName[128];
    char szEmail[128];
} PKCS10Req;

typedef struct _CMDMakeP10REQ {
    PKCS10Req* req;
    char* p10;
    int p10len;
} CMDMakeP10REQ;

/* Four 4096-byte buffers with their lengths plus the type come to 16404 bytes with 4-byte int,
   which is a lot for a small thread stack. */
typedef struct _CERTIMPORTINFO_st {
    int type;
    char szSignCert[4096];
    int nSignCertlen;
    char szEncCert[4096];
    int nEncCertlen;
    char szEncPriKey[4096];
    int nEncPriKey;
    char szEncWorkKey[4096];
    int nEncWorkKey;
} QG_CertImportInfo;

typedef struct _st_qg_sessionkey {
    void* hSessionKey;
    int bFlag;
} QG_SessionKey;

/* sessionKey is embedded by value, so its handle lives in this record; copying the record copies
   the handle and not the key behind it. */
typedef struct key_to_skfsessionkey_st {
    unsigned char* pkey;
    size_t nkey_len;
    QG_SessionKey sessionKey;
} key_to_skfsessionkey_st;

#ifdef __cplusplus
}
#endif

#endif
