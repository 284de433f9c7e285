/* The certificate utility library: DER/PEM/X.509 conversions, chains,
 * public keys, certificate fields and distinguished names, and GBK/UTF-8
 * text. Texts taken from certificates come in the local code page (GBK). */
#ifndef QG_CERTUTILS_H
#define QG_CERTUTILS_H

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CERTUTILS_API __attribute__((visibility("default")))

/* Issuing-authority layouts a caller may name; the fields are read the
 * same way for every kind. */
typedef enum enum_CER_KIND {
    CA_KIND_TVN_VER1 = 0,
    CA_KIND_TVN_VER2 = 1,
    CA_KIND_TVN_MSCK = 2,
    CA_KIND_CFCA = 3,
    CA_KIND_SHCA = 4,
    CA_KIND_AXCA = 5,
    CA_KIND_YZCA = 6,
    CA_KIND_HNCA = 7,
    CA_KIND_XJCA = 8,
    CA_KIND_NWZS = 9,
    CA_KIND_OTHER_CA = 99
} enum_CER_KIND;

/* A parsed certificate (2280 bytes). */
typedef struct st_SCertInfoV3 {
    char szUserName[40];           /* subject common name */
    char szUserID[256];            /* subject user id (UID) */
    char szDNCode[40];             /* subject name hash, hex */
    int nBits;                     /* public key bits */
    int nVersion;                  /* 1, 2 or 3 */
    char szDisName[128];           /* subject common name */
    char szDNStringAll[256];       /* subject, one line */
    char szIssuerDisName[128];     /* issuer common name */
    char szIssuerDNStringAll[256]; /* issuer, one line */
    char szCertSerial[128];        /* serial number, hex */
    char szEMail[128];
    char szOrg[128];
    char szOrgUnit[128];
    char szCity[128];
    char szProvince[128];
    char szState[128];             /* country */
    char szDescption[128];
    char szUniqueId[128];          /* subject serialNumber attribute */
    time_t beginTime;
    time_t endTime;
} SCertInfoV3;

/* One distinguished-name part (512 bytes). */
typedef struct st_SDNInfo {
    char szDNkey[256];
    char szDNvalue[256];
} SDNInfo;

/* Certificate objects from PEM text, DER bytes, or either (CertToX509 also
 * takes bare base64). Null when the input is no certificate. */
CERTUTILS_API X509* CertToX509(const void* cert, int len);
CERTUTILS_API X509* DerToX509(const void* der, int len);
CERTUTILS_API X509* PemToX509(const char* pem, int len);
/* Every certificate of a PEM bundle, a PKCS#7 (DER or PEM) or one DER
 * certificate; null when none. Free with sk_X509_pop_free(.., X509_free). */
CERTUTILS_API STACK_OF(X509)* CertToChain(const void* data, int len);

/* Texts and bytes the library allocates (release with FreeCFData); 0 on
 * success, negative on failure with *out null. PEM texts end in a NUL that
 * the length does not count. */
CERTUTILS_API int X509ToPEM(X509* x509, char** pem, int* pemLen);
CERTUTILS_API int X509ToDer(X509* x509, unsigned char** der, int* derLen);
CERTUTILS_API int CertToPEM(const void* cert, int len, char** pem, int* pemLen);
CERTUTILS_API int XChainToPEM(STACK_OF(X509)* chain, char** pem, int* pemLen);
CERTUTILS_API void FreeCFData(void* data, int type, int len);

/* A new key holding the certificate's public key, or null. */
CERTUTILS_API EVP_PKEY* GetCertEvpPubKey(const void* cert, int len);
/* The raw public key: X || Y for EC keys (64 bytes for SM2), the DER
 * public key for others. *len: room in, length out. 0 on success. */
CERTUTILS_API int PubKeyToBin(EVP_PKEY* key, unsigned char* out, int* len);

/* The issuer's common name (its whole one-line name when it has none),
 * NUL-terminated within outSize. 0 on success. */
CERTUTILS_API int GetCertIssueInfo(const void* cert, int len, char* out, int outSize);
/* Fills the record (infoSize must be at least its size). 0 on success. */
CERTUTILS_API int GetCertInfo(const void* cert, int len, SCertInfoV3* info, int infoSize, int kind);
CERTUTILS_API int GetCertInfoX(X509* x509, SCertInfoV3* info, int infoSize, int kind);
/* The subject's value for a key ("CN", "O", "emailAddress" or an OID):
 * its length, or 0 when absent or on failure. */
CERTUTILS_API int GetCertDNInfo(const void* cert, int len, const char* key, char* out, int outSize);
/* All subject parts. With out null: the count into *count. Otherwise fills
 * at most *count records. Returns the number of parts, 0 on failure. */
CERTUTILS_API int GetCertAllDNInfo(const void* cert, int len, SDNInfo* out, int* count);

/* GBK <-> UTF-8. 0 when the whole text was converted; out always ends in a
 * NUL within outSize and keeps what was converted before a failure. */
CERTUTILS_API int StrToUTF8(const char* in, char* out, int outSize);
CERTUTILS_API int UTF8toStr(const char* in, char* out, int outSize);

#ifdef __cplusplus
}
#endif

#endif
