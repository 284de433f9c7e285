/* The security-device (SKF, GM/T 0016) C interface: types, result and
 * algorithm codes, packed records, prototypes and the pointer types the
 * engines bind at run time. Shared by every SKF library we build and by the
 * engines that load one. */
#ifndef QG_SKF_SKFAPI_H
#define QG_SKF_SKFAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A library that defines these functions exports them; a caller that only
 * declares them is not affected. */
#ifndef SKF_API
#define SKF_API __attribute__((visibility("default")))
#endif

/* Fixed-width types keep the integer members and parameters the same in 32-bit and 64-bit builds.
   In particular LONG and ULONG are 32 bits here, while C's unsigned long has 64 on 64-bit Linux,
   so a plain unsigned long must not be passed where a ULONG pointer is expected: the callee would
   write only half of it. */
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
/* BOOL is a 4-byte integer and not C++ bool, so a BOOL* output such as pbDefaultPin needs a BOOL
   variable; a one-byte bool would be overrun. */
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef char CHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t FLAGS;
typedef CHAR* LPSTR;
/* The device, application and container handles below are the same void* type, so the compiler
   accepts one in place of another; the parameter names in the entry lists tell which is meant. */
typedef void* HANDLE;
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* Values for the ulPINType parameter of SKF_VerifyPIN, SKF_ChangePIN and SKF_GetPINInfo. Admin is
   0, so a zeroed variable means the administrator PIN and not the user's. */
#define ADMIN_TYPE 0
#define USER_TYPE 1

/* The RSA limits count bytes: 256 of them hold a modulus of 2048 bits. A longer key does not fit
   the RSA records, and raising the limit changes their size and so the binary interface. */
#define MAX_RSA_MODULUS_LEN 256
#define MAX_RSA_EXPONENT_LEN 4
/* Unlike the RSA limits these count bits, so the records divide by 8: 512 / 8 gives 64 bytes,
   twice what a 256-bit SM2 coordinate needs. */
#define ECC_MAX_XCOORDINATE_BITS_LEN 512
#define ECC_MAX_YCOORDINATE_BITS_LEN 512
#define ECC_MAX_MODULUS_BITS_LEN 512
#define MAX_IV_LEN 32

/* Access rights. */
#define SECURE_NEVER_ACCOUNT 0x00000000
/* The rights overlap as bits: SECURE_ANYONE_ACCOUNT, 0xFF, includes both 0x01 and 0x10, so a mask
   test for the administrator or the user also matches it, and SECURE_NEVER_ACCOUNT matches no
   mask. To recognise one exact right, compare for equality. */
#define SECURE_ADM_ACCOUNT 0x00000001
#define SECURE_USER_ACCOUNT 0x00000010
#define SECURE_ANYONE_ACCOUNT 0x000000FF

/* Device states and events. */
#define DEV_ABSENT_STATE 0x00000000
/* States and events are two separate number sets: 1 is present as a state from SKF_GetDevState but
   inserted as an event from SKF_WaitForDevEvent, and 2 is unknown in one and removed in the other. */
#define DEV_PRESENT_STATE 0x00000001
#define DEV_UNKNOW_STATE 0x00000002
#define SKF_DEV_EVENT_INSERTED 1
#define SKF_DEV_EVENT_REMOVED 2

/* Algorithm identifiers. */
#define SGD_SM1_ECB 0x00000101
/* A symmetric identifier joins a cipher in the second byte with one mode bit in the lowest: 0x01
   ECB, 0x02 CBC, 0x04 CFB, 0x08 OFB and 0x10 MAC. SGD_SMS4_CBC is therefore 0x400 | 0x02 = 0x402,
   and id & 0xFF gives the mode. */
#define SGD_SM1_CBC 0x00000102
#define SGD_SM1_CFB 0x00000104
#define SGD_SM1_OFB 0x00000108
#define SGD_SM1_MAC 0x00000110
#define SGD_SSF33_ECB 0x00000201
#define SGD_SSF33_CBC 0x00000202
#define SGD_SSF33_OFB 0x00000208
#define SGD_SMS4_ECB 0x00000401
#define SGD_SMS4_CBC 0x00000402
#define SGD_SMS4_CFB 0x00000404
#define SGD_SMS4_OFB 0x00000408
#define SGD_SMS4_MAC 0x00000410
#define SGD_RSA 0x00010000
/* The three SM2 identifiers share 0x20000 and differ in one bit of the second byte. SGD_SM2_3 is
   0x20400 and SGD_SMS4_ECB 0x401, so code that looks only at the second byte would confuse the two
   families; test the upper bits first. */
#define SGD_SM2_1 0x00020100
#define SGD_SM2_2 0x00020200
#define SGD_SM2_3 0x00020400
/* The hash identifiers reuse 1, 2 and 4, which are mode bits in the cipher identifiers. A value
   such as 0x00000002 has meaning only in a parameter known to expect a hash. */
#define SGD_SM3 0x00000001
#define SGD_SHA1 0x00000002
#define SGD_SHA256 0x00000004

/* Result codes. */
#define SAR_OK 0x00000000
/* Every failure code here has the prefix 0x0A000000, and the numbers run without a gap from 0x01
   to 0x32. Read as a signed 32-bit value they are still positive, so a failure shows by comparison
   with SAR_OK and not by a test for a negative result. */
#define SAR_FAIL 0x0A000001
#define SAR_UNKNOWNERR 0x0A000002
#define SAR_NOTSUPPORTYETERR 0x0A000003
#define SAR_FILEERR 0x0A000004
#define SAR_INVALIDHANDLEERR 0x0A000005
#define SAR_INVALIDPARAMERR 0x0A000006
#define SAR_READFILEERR 0x0A000007
#define SAR_WRITEFILEERR 0x0A000008
#define SAR_NAMELENERR 0x0A000009
#define SAR_KEYUSAGEERR 0x0A00000A
#define SAR_MODULUSLENERR 0x0A00000B
#define SAR_NOTINITIALIZEERR 0x0A00000C
#define SAR_OBJERR 0x0A00000D
#define SAR_MEMORYERR 0x0A00000E
#define SAR_TIMEOUTERR 0x0A00000F
#define SAR_INDATALENERR 0x0A000010
#define SAR_INDATAERR 0x0A000011
#define SAR_GENRANDERR 0x0A000012
#define SAR_HASHOBJERR 0x0A000013
#define SAR_HASHERR 0x0A000014
#define SAR_GENRSAKEYERR 0x0A000015
#define SAR_RSAMODULUSLENERR 0x0A000016
#define SAR_CSPIMPRTPUBKEYERR 0x0A000017
#define SAR_RSAENCERR 0x0A000018
#define SAR_RSADECERR 0x0A000019
#define SAR_HASHNOTEQUALERR 0x0A00001A
#define SAR_KEYNOTFOUNTERR 0x0A00001B
#define SAR_CERTNOTFOUNTERR 0x0A00001C
#define SAR_NOTEXPORTERR 0x0A00001D
#define SAR_DECRYPTPADERR 0x0A00001E
#define SAR_MACLENERR 0x0A00001F
#define SAR_BUFFER_TOO_SMALL 0x0A000020
#define SAR_KEYINFOTYPEERR 0x0A000021
#define SAR_NOT_EVENTERR 0x0A000022
#define SAR_DEVICE_REMOVED 0x0A000023
#define SAR_PIN_INCORRECT 0x0A000024
#define SAR_PIN_LOCKED 0x0A000025
#define SAR_PIN_INVALID 0x0A000026
#define SAR_PIN_LEN_RANGE 0x0A000027
#define SAR_USER_ALREADY_LOGGED_IN 0x0A000028
#define SAR_USER_PIN_NOT_INITIALIZED 0x0A000029
#define SAR_USER_TYPE_INVALID 0x0A00002A
#define SAR_APPLICATION_NAME_INVALID 0x0A00002B
#define SAR_APPLICATION_EXISTS 0x0A00002C
#define SAR_USER_NOT_LOGGED_IN 0x0A00002D
#define SAR_APPLICATION_NOT_EXISTS 0x0A00002E
#define SAR_FILE_ALREADY_EXIST 0x0A00002F
#define SAR_NO_ROOM 0x0A000030
#define SAR_FILE_NOT_EXIST 0x0A000031
#define SAR_REACH_MAX_CONTAINER_COUNT 0x0A000032

#pragma pack(push, 1)

/* Byte packing is in force from here to the matching pop: a record's size is the plain sum of its
   members, and this one takes 2 bytes. Engines exchange these records with libraries loaded at run
   time, so a changed order, width or packing breaks both sides without a compiler message. */
typedef struct Struct_Version {
    BYTE major;
    BYTE minor;
} VERSION;

/* 294 bytes in all. AlgSymCap starts at offset 198 (2 + 64 + 64 + 32 + 32 + 2 + 2), which is not a
   multiple of 4. The compiler allows for this when the member is read through the record, but a
   ULONG* taken to it is misaligned. */
typedef struct Struct_DEVINFO {
    VERSION Version;
    /* A text that fills its array leaves no room for a NUL, so reading is to be bounded by the
       array size, here 64, and not left to strlen. */
    CHAR Manufacturer[64];
    CHAR Issuer[64];
    CHAR Label[32];
    CHAR SerialNumber[32];
    VERSION HWVersion;
    VERSION FirmwareVersion;
    ULONG AlgSymCap;
    ULONG AlgAsymCap;
    ULONG AlgHashCap;
    ULONG DevAuthAlgId;
    ULONG TotalSpace;
    ULONG FreeSpace;
    ULONG MaxECCBufferSize;
    ULONG MaxBufferSize;
    /* Counts towards the 294 bytes, so a new field has to be taken out of this space for the
       record to keep its size. */
    BYTE Reserved[64];
} DEVINFO, *PDEVINFO;

/* 268 bytes: two ULONGs, 256 for the modulus and 4 for the exponent. The arrays have their full
   size for shorter keys too, and BitLen tells how much is used: 1024 bits are 128 of the 256
   bytes. */
typedef struct Struct_RSAPUBLICKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

/* 1164 bytes: 8 for the two ULONGs, 256 + 4 for the public part, 256 for the private exponent and
   five half-size numbers of 128. It holds the complete private key as plain bytes, so a buffer
   with it has to be wiped after use. */
typedef struct Struct_RSAPRIVATEKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
    BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];
    /* The primes and the three values derived from them are half as long as the modulus: 2048 bits
       come from two primes of 1024 bits, 128 bytes each. */
    BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

/* Coordinates and numbers of 64 bytes hold 32-byte values right-aligned. */
typedef struct Struct_ECCPUBLICKEYBLOB {
    ULONG BitLen;
    /* A 32-byte X therefore starts at XCoordinate + 32, after 32 bytes of padding. From a key in
       the form 0x04 || X || Y, bytes 1 to 32 go there and bytes 33 to 64 go to YCoordinate + 32. */
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

/* 68 bytes. The private number sits in the last 32 bytes of its array, so copying 32 bytes from
   the start would take the padding instead of the key. */
typedef struct Struct_ECCPRIVATEKEYBLOB {
    ULONG BitLen;
    BYTE PrivateKey[ECC_MAX_MODULUS_BITS_LEN / 8];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

/* CipherLen bytes of Cipher follow the record's fixed part. */
typedef struct Struct_ECCCIPHERBLOB {
    /* The point and the hash come first in fixed places: X at 0, Y at 64, HASH at 128, CipherLen
       at 160 and Cipher at 164. */
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE HASH[32];
    ULONG CipherLen;
    /* Placeholder for a longer run of bytes. The buffer for a 48-byte plaintext needs
       SKF_ECCCIPHERBLOB_HEAD + 48 = 212 bytes; a plain local ECCCIPHERBLOB has room for one cipher
       byte. */
    BYTE Cipher[1];
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

/* 128 bytes: r and s as two fixed 64-byte numbers, with 32-byte values in their last half.
   OpenSSL's DER signature has another layout, so a conversion must cut or add these leading bytes. */
typedef struct Struct_ECCSIGNATUREBLOB {
    BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

/* 44 bytes without padding. SKF_EncryptInit and SKF_DecryptInit take the record by value,
   SKF_MacInit by pointer, so layout and size are part of the calling convention for the first two. */
typedef struct Struct_BLOCKCIPHERPARAM {
    BYTE IV[MAX_IV_LEN];
    /* Number of IV bytes in use, which can be at most the 32 of the array; a 16-byte block cipher
       such as SMS4 uses 16 in CBC mode. */
    ULONG IVLen;
    ULONG PaddingType;
    ULONG FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

/* The fixed part places PubKey at 76 and ECCCipherBlob at 208, so Cipher begins at 372 of 373
   bytes. The cipher record must stay last, because its bytes run on past the end: a wrapped key of
   16 bytes needs 372 + 16 = 388. */
typedef struct SKF_ENVELOPEDKEYBLOB {
    ULONG Version;
    ULONG ulSymmAlgID;
    ULONG ulBits;
    /* Same 64 bytes as PrivateKey of ECCPRIVATEKEYBLOB, but encrypted with the cipher named by
       ulSymmAlgID; the key for that cipher comes in ECCCipherBlob. */
    BYTE cbEncryptedPriKey[64];
    ECCPUBLICKEYBLOB PubKey;
    ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

/* 44 bytes. ReadRights and WriteRights take the SECURE_ values above, and SKF_CreateFile has the
   same two as parameters. The 32 bytes of FileName include any NUL. */
typedef struct Struct_FILEATTRIBUTE {
    CHAR FileName[32];
    ULONG FileSize;
    ULONG ReadRights;
    ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;

#pragma pack(pop)

/* Fixed part of an ECC cipher record, without its first cipher byte. */
#define SKF_ECCCIPHERBLOB_HEAD (sizeof(ECCCIPHERBLOB) - 1)

/* Vendor extensions: multi-packet cipher record (4-byte packing). */
#pragma pack(push, 4)
typedef struct Struct_CIPHERDATABLOB_EX {
    /* With 4-byte packing a 64-bit build puts pInData at 40, outDataLen at 48 and pOutData at 52,
       for 60 bytes in all; default alignment would make it 64. The MultiEx calls take an array of
       these, so a wrong size already misplaces the second record. */
    BYTE iv[32];
    /* Bytes of iv in use, at most 32. Each record brings its own IV, so the packets of one call do
       not have to share one. */
    ULONG ivLen;
    ULONG inDataLen;
    BYTE* pInData;
    ULONG outDataLen;
    BYTE* pOutData;
} CIPHERDATABLOB_EX, *PCIPHERDATABLOB_EX;
#pragma pack(pop)

/* Soft-card extension records. */
typedef struct LogPara_Tag {
    /* Outside both packing regions, so default alignment applies; since 256 is a multiple of 4,
       LogLevel follows directly and the size is 260. */
    char LogPath[256];
    int LogLevel;
} LogPara_Tag;

/* SKFE_SetDevicePara takes an array of nCount pointers to such records and not an array of
   records, so each has to be addressed through its own pointer. */
typedef struct ConfigParameter_TAG {
    char DevClass[256];
    char LibPath[256];
} ConfigParameter_TAG;

/* Every entry point, as SKF_ENTRY(name, result, parameter list). The
 * engines bind them by name; libraries implement them. */
#define SKF_STANDARD_ENTRIES(X)                                                                          \
    X(SKF_WaitForDevEvent, ULONG, (LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent))               \
    X(SKF_CancelWaitForDevEvent, ULONG, (void))                                                           \
    X(SKF_EnumDev, ULONG, (BOOL bPresent, LPSTR szNameList, ULONG* pulSize))                              \
    X(SKF_ConnectDev, ULONG, (LPSTR szName, DEVHANDLE* phDev))                                            \
    X(SKF_DisConnectDev, ULONG, (DEVHANDLE hDev))                                                         \
    X(SKF_GetDevState, ULONG, (LPSTR szDevName, ULONG* pulDevState))                                      \
    X(SKF_SetLabel, ULONG, (DEVHANDLE hDev, LPSTR szLabel))                                               \
    X(SKF_GetDevInfo, ULONG, (DEVHANDLE hDev, DEVINFO* pDevInfo))                                         \
    X(SKF_LockDev, ULONG, (DEVHANDLE hDev, ULONG ulTimeOut))                                              \
    X(SKF_UnlockDev, ULONG, (DEVHANDLE hDev))                                                             \
    X(SKF_Transmit, ULONG, (DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData,            \
                            ULONG* pulDataLen))                                                           \
    X(SKF_ChangeDevAuthKey, ULONG, (DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen))                    \
    X(SKF_DevAuth, ULONG, (DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen))                                \
    X(SKF_ChangePIN, ULONG, (HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,   \
                             ULONG* pulRetryCount))                                                       \
    X(SKF_GetPINInfo, ULONG, (HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,        \
                              ULONG* pulRemainRetryCount, BOOL* pbDefaultPin))                            \
    X(SKF_VerifyPIN, ULONG, (HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,                     \
                             ULONG* pulRetryCount))                                                       \
    X(SKF_UnblockPIN, ULONG, (HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,            \
                              ULONG* pulRetryCount))                                                      \
    X(SKF_ClearSecureState, ULONG, (HAPPLICATION hApplication))                                           \
    X(SKF_CreateApplication, ULONG, (DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,                   \
                                     DWORD dwAdminPinRetryCount, LPSTR szUserPin,                         \
                                     DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,                 \
                                     HAPPLICATION* phApplication))                                        \
    X(SKF_EnumApplication, ULONG, (DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize))                      \
    X(SKF_DeleteApplication, ULONG, (DEVHANDLE hDev, LPSTR szAppName))                                    \
    X(SKF_OpenApplication, ULONG, (DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication))         \
    X(SKF_CloseApplication, ULONG, (HAPPLICATION hApplication))                                           \
    X(SKF_CreateFile, ULONG, (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,              \
                              ULONG ulReadRights, ULONG ulWriteRights))                                   \
    X(SKF_DeleteFile, ULONG, (HAPPLICATION hApplication, LPSTR szFileName))                               \
    X(SKF_EnumFiles, ULONG, (HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize))                \
    X(SKF_GetFileInfo, ULONG, (HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo))    \
    X(SKF_ReadFile, ULONG, (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,    \
                            BYTE* pbOutData, ULONG* pulOutLen))                                           \
    X(SKF_WriteFile, ULONG, (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData,   \
                             ULONG ulSize))                                                               \
    X(SKF_CreateContainer, ULONG, (HAPPLICATION hApplication, LPSTR szContainerName,                      \
                                   HCONTAINER* phContainer))                                              \
    X(SKF_DeleteContainer, ULONG, (HAPPLICATION hApplication, LPSTR szContainerName))                     \
    X(SKF_OpenContainer, ULONG, (HAPPLICATION hApplication, LPSTR szContainerName,                        \
                                 HCONTAINER* phContainer))                                                \
    X(SKF_CloseContainer, ULONG, (HCONTAINER hContainer))                                                 \
    X(SKF_EnumContainer, ULONG, (HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize))       \
    X(SKF_GetContainerType, ULONG, (HCONTAINER hContainer, ULONG* pulContainerType))                      \
    X(SKF_ImportCertificate, ULONG, (HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen)) \
    X(SKF_ExportCertificate, ULONG, (HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,                 \
                                     ULONG* pulCertLen))                                                  \
    X(SKF_GenRandom, ULONG, (DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen))                          \
    X(SKF_GenExtRSAKey, ULONG, (DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob))               \
    X(SKF_GenRSAKeyPair, ULONG, (HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob))        \
    X(SKF_ImportRSAKeyPair, ULONG, (HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey,          \
                                    ULONG ulWrappedKeyLen, BYTE* pbEncryptedData,                         \
                                    ULONG ulEncryptedDataLen))                                            \
    X(SKF_RSASignData, ULONG, (HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,   \
                               ULONG* pulSignLen))                                                        \
    X(SKF_RSAVerify, ULONG, (DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData,              \
                             ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen))                        \
    X(SKF_RSAExportSessionKey, ULONG, (HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey,   \
                                       BYTE* pbData, ULONG* pulDataLen, HANDLE* phSessionKey))            \
    X(SKF_ExtRSAPubKeyOperation, ULONG, (DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob,                \
                                         BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,                 \
                                         ULONG* pulOutputLen))                                            \
    X(SKF_ExtRSAPriKeyOperation, ULONG, (DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob,               \
                                         BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,                 \
                                         ULONG* pulOutputLen))                                            \
    X(SKF_GenECCKeyPair, ULONG, (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob))          \
    X(SKF_ImportECCKeyPair, ULONG, (HCONTAINER hContainer, ENVELOPEDKEYBLOB* pEnvelopedKeyBlob))          \
    X(SKF_ECCSignData, ULONG, (HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,                      \
                               ECCSIGNATUREBLOB* pSignature))                                             \
    X(SKF_ECCVerify, ULONG, (DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,              \
                             ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature))                              \
    X(SKF_ECCExportSessionKey, ULONG, (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey,   \
                                       ECCCIPHERBLOB* pData, HANDLE* phSessionKey))                       \
    X(SKF_ExtECCEncrypt, ULONG, (DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText,     \
                                 ULONG ulPlainTextLen, ECCCIPHERBLOB* pCipherText))                       \
    X(SKF_ExtECCDecrypt, ULONG, (DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,                       \
                                 ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText, ULONG* pulPlainTextLen))  \
    X(SKF_ExtECCSign, ULONG, (DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData,            \
                              ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature))                             \
    X(SKF_ExtECCVerify, ULONG, (DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,           \
                                ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature))                           \
    X(SKF_GenerateAgreementDataWithECC, ULONG, (HCONTAINER hContainer, ULONG ulAlgId,                     \
                                                ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,         \
                                                ULONG ulIDLen, HANDLE* phAgreementHandle))                \
    X(SKF_GenerateAgreementDataAndKeyWithECC, ULONG,                                                      \
      (HANDLE hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,                         \
       ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,     \
       ULONG ulIDLen, BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle))                      \
    X(SKF_GenerateKeyWithECC, ULONG, (HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,          \
                                      ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,    \
                                      HANDLE* phKeyHandle))                                               \
    X(SKF_ExportPublicKey, ULONG, (HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen)) \
    X(SKF_ImportSessionKey, ULONG, (HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData,             \
                                    ULONG ulWrapedLen, HANDLE* phKey))                                    \
    X(SKF_SetSymmKey, ULONG, (DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey))                 \
    X(SKF_EncryptInit, ULONG, (HANDLE hKey, BLOCKCIPHERPARAM EncryptParam))                               \
    X(SKF_Encrypt, ULONG, (HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,             \
                           ULONG* pulEncryptedLen))                                                       \
    X(SKF_EncryptUpdate, ULONG, (HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,       \
                                 ULONG* pulEncryptedLen))                                                 \
    X(SKF_EncryptFinal, ULONG, (HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen))          \
    X(SKF_DecryptInit, ULONG, (HANDLE hKey, BLOCKCIPHERPARAM DecryptParam))                               \
    X(SKF_Decrypt, ULONG, (HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,        \
                           ULONG* pulDataLen))                                                            \
    X(SKF_DecryptUpdate, ULONG, (HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,  \
                                 ULONG* pulDataLen))                                                      \
    X(SKF_DecryptFinal, ULONG, (HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen))          \
    X(SKF_DigestInit, ULONG, (DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, BYTE* pucID,      \
                              ULONG ulIDLen, HANDLE* phHash))                                             \
    X(SKF_Digest, ULONG, (HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData,                  \
                          ULONG* pulHashLen))                                                             \
    X(SKF_DigestUpdate, ULONG, (HANDLE hHash, BYTE* pbData, ULONG ulDataLen))                             \
    X(SKF_DigestFinal, ULONG, (HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen))                         \
    X(SKF_MacInit, ULONG, (HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac))                      \
    X(SKF_Mac, ULONG, (HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen))    \
    X(SKF_MacUpdate, ULONG, (HANDLE hMac, BYTE* pbData, ULONG ulDataLen))                                 \
    X(SKF_MacFinal, ULONG, (HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen))                          \
    X(SKF_CloseHandle, ULONG, (HANDLE hHandle))

/* Vendor extensions some libraries offer; callers look them up by name. */
#define SKF_VENDOR_ENTRIES(X)                                                                            \
    X(SKF_GetConProperty, ULONG, (HCONTAINER hContainer, ULONG* pulProperty))                             \
    X(SKF_GetDevAuthInfo, ULONG, (DEVHANDLE hDev, ULONG* pulAlgId, ULONG* pulRetry, BOOL* pbDefault))     \
    X(SKF_GetDevAuthSymmAlgID, ULONG, (DWORD * pdwAlgId))                                                 \
    X(SKF_RSADecrypt, ULONG, (HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut,              \
                              ULONG* pulOutLen))                                                          \
    X(SKF_RSAPriKeyDecrypt, ULONG, (HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut,        \
                                    ULONG* pulOutLen))                                                    \
    X(SKF_RSAPriKeyEncrypt, ULONG, (HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut,        \
                                    ULONG* pulOutLen))                                                    \
    X(SKF_ExtRSAPriKeyOperationEx, ULONG, (HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen,              \
                                           BYTE* pbOut, ULONG* pulOutLen))                                \
    X(SKF_RSAPubKeyEncrypt, ULONG, (DEVHANDLE hDev, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbIn, ULONG ulInLen,  \
                                    BYTE* pbOut, ULONG* pulOutLen))                                       \
    X(SKF_RSAPubKeyDecrypt, ULONG, (DEVHANDLE hDev, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbIn, ULONG ulInLen,  \
                                    BYTE* pbOut, ULONG* pulOutLen))                                       \
    X(SKF_ExtRSAPubKeyOperationEx, ULONG, (DEVHANDLE hDev, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbIn,         \
                                           ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen))                 \
    X(SKF_PrvKeyDecrypt, ULONG, (HCONTAINER hContainer, DWORD dwKeySpec, ECCCIPHERBLOB* pCipher,          \
                                 BYTE* pbOut, ULONG* pulOutLen))                                          \
    X(SKF_ECCDecrypt, ULONG, (HCONTAINER hContainer, BYTE bSign, ECCCIPHERBLOB* pCipher, BYTE* pbOut,     \
                              ULONG* pulOutLen))                                                          \
    X(SKF_ECCPrvKeyDecryptEx, ULONG, (HCONTAINER hContainer, BYTE bSign, ECCCIPHERBLOB* pCipher,          \
                                      BYTE* pbOut, ULONG* pulOutLen))                                     \
    X(SKFE_ECCDecrypt, ULONG, (HCONTAINER hContainer, BOOL bSign, ECCCIPHERBLOB* pCipher, BYTE* pbOut,    \
                               ULONG* pulOutLen))                                                         \
    X(SKF_ECCPrvKeyDecrypt, ULONG, (HCONTAINER hContainer, ECCCIPHERBLOB* pCipher, BYTE* pbOut,           \
                                    ULONG* pulOutLen))                                                    \
    X(SKF_ECCExportSessionKeyByHandle, ULONG, (HANDLE hSessionKey, ECCPUBLICKEYBLOB* pPubKey,             \
                                               ECCCIPHERBLOB* pData))                                     \
    X(SKF_ECCExportSessionKeyByHandleEx, ULONG, (HANDLE hSessionKey, ECCPUBLICKEYBLOB* pPubKey,           \
                                                 ECCCIPHERBLOB* pData))                                   \
    X(SKF_GenerateAgreementDataAndKeyWithECCEx, ULONG,                                                    \
      (HANDLE hContainer, BYTE bFlag, ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,             \
       ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,     \
       ULONG ulIDLen, BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle))                      \
    X(SKFE_Initialize, ULONG, (const char* szWorkDir))                                                    \
    X(SKFE_SetLogPara, ULONG, (LogPara_Tag * pLogPara))                                                   \
    X(SKFE_SetDevicePara, ULONG, (int nCount, ConfigParameter_TAG** ppParams))                            \
    X(SKF_EncryptUpdateWithIvEx, ULONG, (HANDLE hKey, BYTE* pbIv, ULONG ulIvLen, BYTE* pbIn,              \
                                         ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen))                   \
    X(SKF_DecryptUpdateWithIvEx, ULONG, (HANDLE hKey, BYTE* pbIv, ULONG ulIvLen, BYTE* pbIn,              \
                                         ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen))                   \
    X(SKF_EncryptUpdateMultiEx, ULONG, (HANDLE hKey, ULONG ulCount, CIPHERDATABLOB_EX * pBlobs))          \
    X(SKF_DecryptUpdateMultiEx, ULONG, (HANDLE hKey, ULONG ulCount, CIPHERDATABLOB_EX * pBlobs))

/* Prototypes and the pointer types dll_<name>. */
#define SKF_DECLARE_ENTRY(name, ret, params) \
    SKF_API ret name params;                 \
    typedef ret(*dll_##name) params;
/* The macro turns one list entry into two declarations: for SKF_UnlockDev a prototype and the
   pointer type dll_SKF_UnlockDev, taking a DEVHANDLE and returning ULONG. Both come from the same
   text, so they cannot drift apart, and a new function needs just one entry in its list. A wrong
   parameter there goes unnoticed for a function bound by name, since the lookup gives an untyped
   address; the mismatch shows only at run time. Declaring a vendor function does not require a
   library to offer it. */
SKF_STANDARD_ENTRIES(SKF_DECLARE_ENTRY)
SKF_VENDOR_ENTRIES(SKF_DECLARE_ENTRY)
#undef SKF_DECLARE_ENTRY

#ifdef __cplusplus
}
#endif

#endif
