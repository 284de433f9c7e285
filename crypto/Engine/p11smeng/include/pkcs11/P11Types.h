// The PKCS#11 types, constants and entry points the SM2 token engine uses,
// with the vendor values of SM2 tokens. CK_ULONG is 64 bits (LP64).
#ifndef QG_P11_TYPES_H
#define QG_P11_TYPES_H

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char CK_BYTE;
// One byte wide, so a boolean attribute such as CKA_TOKEN is passed with a length of 1, not the 8
// of a CK_ULONG attribute.
typedef CK_BYTE CK_BBOOL;
typedef CK_BYTE CK_UTF8CHAR;
// The handle, flag, type and return code aliases below take their width from here. The token
// module must agree on it, because struct offsets and attribute lengths depend on it: a CKA_CLASS
// value is passed as 8 bytes.
typedef unsigned long CK_ULONG;
typedef CK_ULONG CK_RV;
typedef CK_ULONG CK_FLAGS;
typedef CK_ULONG CK_SLOT_ID;
typedef CK_ULONG CK_SESSION_HANDLE;
typedef CK_ULONG CK_OBJECT_HANDLE;
typedef CK_ULONG CK_USER_TYPE;
typedef CK_ULONG CK_ATTRIBUTE_TYPE;
typedef CK_ULONG CK_MECHANISM_TYPE;
typedef CK_ULONG CK_OBJECT_CLASS;
typedef CK_ULONG CK_KEY_TYPE;
typedef CK_ULONG CK_CERTIFICATE_TYPE;
typedef CK_ULONG CK_NOTIFICATION;
typedef CK_RV (*CK_NOTIFY)(CK_SESSION_HANDLE, CK_NOTIFICATION, void*);

typedef struct CK_VERSION {
    CK_BYTE major;
    CK_BYTE minor;
} CK_VERSION;

// The caller allocates this and C_GetTokenInfo fills it in, so field order and widths are a binary
// contract with the module. The four text fields take 96 bytes, flags starts at offset 96 without
// padding, the eleven CK_ULONG fields end at 184, and the versions and utcTime reach 204, which
// alignment rounds up to 208.
typedef struct CK_TOKEN_INFO {
    // PKCS#11 pads these texts with blanks and adds no null terminator, so they must be handled by
    // field size, not as C strings.
    CK_UTF8CHAR label[32];
    CK_UTF8CHAR manufacturerID[32];
    CK_UTF8CHAR model[16];
    char serialNumber[16];
    CK_FLAGS flags;
    CK_ULONG ulMaxSessionCount;
    CK_ULONG ulSessionCount;
    CK_ULONG ulMaxRwSessionCount;
    CK_ULONG ulRwSessionCount;
    CK_ULONG ulMaxPinLen;
    CK_ULONG ulMinPinLen;
    CK_ULONG ulTotalPublicMemory;
    CK_ULONG ulFreePublicMemory;
    CK_ULONG ulTotalPrivateMemory;
    CK_ULONG ulFreePrivateMemory;
    CK_VERSION hardwareVersion;
    CK_VERSION firmwareVersion;
    char utcTime[16];
} CK_TOKEN_INFO;

// The length field works in both directions in C_GetAttributeValue: it goes in as the capacity of
// pValue and comes back as the real length. A null pValue asks for the length alone. In a search
// template the same struct carries the value to match.
typedef struct CK_ATTRIBUTE {
    CK_ATTRIBUTE_TYPE type;
    // Only a pointer, so the buffer behind it must stay alive for as long as the attribute is in
    // use.
    void* pValue;
    CK_ULONG ulValueLen;
} CK_ATTRIBUTE;

// A mechanism without parameters carries a null pointer and length 0, as CKM_ECC_CALC does in
// TokenSign and TokenDecrypt.
typedef struct CK_MECHANISM {
    CK_MECHANISM_TYPE mechanism;
    void* pParameter;
    CK_ULONG ulParameterLen;
} CK_MECHANISM;

#define CK_TRUE 1
#define CK_FALSE 0
// All 64 bits set. It can come back in ulValueLen when a value can't be read, so test for it
// before using the length as an allocation size.
#define CK_UNAVAILABLE_INFORMATION (~0UL)

#define CKR_OK 0x00UL
#define CKR_HOST_MEMORY 0x02UL
#define CKR_SLOT_ID_INVALID 0x03UL
#define CKR_GENERAL_ERROR 0x05UL
#define CKR_FUNCTION_FAILED 0x06UL
#define CKR_ARGUMENTS_BAD 0x07UL
#define CKR_NO_EVENT 0x08UL
#define CKR_ATTRIBUTE_TYPE_INVALID 0x12UL
#define CKR_DEVICE_ERROR 0x30UL
#define CKR_DEVICE_REMOVED 0x32UL
#define CKR_ENCRYPTED_DATA_INVALID 0x40UL
#define CKR_ENCRYPTED_DATA_LEN_RANGE 0x41UL
#define CKR_KEY_HANDLE_INVALID 0x60UL
#define CKR_MECHANISM_INVALID 0x70UL
#define CKR_OBJECT_HANDLE_INVALID 0x82UL
#define CKR_OPERATION_ACTIVE 0x90UL
#define CKR_OPERATION_NOT_INITIALIZED 0x91UL
#define CKR_PIN_INCORRECT 0xA0UL
#define CKR_PIN_INVALID 0xA1UL
#define CKR_PIN_LEN_RANGE 0xA2UL
#define CKR_PIN_LOCKED 0xA4UL
#define CKR_SESSION_HANDLE_INVALID 0xB3UL
#define CKR_TOKEN_NOT_PRESENT 0xE0UL
#define CKR_USER_ALREADY_LOGGED_IN 0x100UL
#define CKR_USER_NOT_LOGGED_IN 0x101UL
#define CKR_BUFFER_TOO_SMALL 0x150UL
#define CKR_CRYPTOKI_NOT_INITIALIZED 0x190UL
// Not a failure for P11EnsureInitialized, since the host process may have initialized the module
// already.
#define CKR_CRYPTOKI_ALREADY_INITIALIZED 0x191UL

#define CKF_DONT_BLOCK 0x01UL
// The session flags are separate bits to be combined with OR: a read-write session is 0x02 | 0x04
// = 0x06. PKCS#11 requires CKF_SERIAL_SESSION in each C_OpenSession call.
#define CKF_RW_SESSION 0x02UL
#define CKF_SERIAL_SESSION 0x04UL

#define CKU_USER 1UL

#define CKO_CERTIFICATE 1UL
#define CKO_PRIVATE_KEY 3UL
// Zero is a real certificate type here, not a mark for "unset", so it still has to be put in a
// template to select X.509 certificates.
#define CKC_X_509 0UL

#define CKA_CLASS 0x00UL
#define CKA_TOKEN 0x01UL
#define CKA_VALUE 0x11UL
#define CKA_CERTIFICATE_TYPE 0x80UL
#define CKA_KEY_TYPE 0x100UL

// Attributes, key types and mechanisms are separate number spaces, so sharing one base causes no
// clash. The UL suffix keeps the sums unsigned: CKA_LOCATION_ATTRIBUTES is 0x80000005 and CKK_ECC
// is 0x80000001.
#define CKA_VENDOR_DEFINED 0x80000000UL
#define CKK_VENDOR_DEFINED 0x80000000UL
#define CKM_VENDOR_DEFINED 0x80000000UL

// Vendor values of SM2 tokens.
#define CKA_LOCATION_ATTRIBUTES (CKA_VENDOR_DEFINED + 5)
#define CKA_USERPIN_COUNT (CKA_VENDOR_DEFINED + 6)
#define CKK_ECC (CKK_VENDOR_DEFINED + 1)
#define CKM_ECC_CALC (CKM_VENDOR_DEFINED + 2)

// Which container an object belongs to and in which role.
#define CALG_ECC_SIGN 0x2E00UL
// Differs from CALG_ECC_SIGN only in bit 0x8000. Both are used as the keyspec of a location:
// TokenSign searches with the signing value, TokenDecrypt with this one.
#define CALG_ECC_KEYX 0xAE00UL
#define AT_SIGNATURE 2UL
// Travels as the raw value of CKA_LOCATION_ATTRIBUTES, 8 + 256 = 264 bytes. PKCS#11 templates
// match on the exact value, so the bytes after the end of the name matter too and should be zeroed
// before the name is written.
typedef struct LOCATION_ATTR_VALUE {
    unsigned long keyspec;
    char szContainer[256];
} LOCATION_ATTR_VALUE;

// One list keeps the prototypes, the pointers in SP11Functions and the lookups in P11() in step.
// An added entry becomes mandatory at once, because P11() returns null if any name can't be found.
// The parameter list has its own parentheses so that its commas don't split the macro argument.
#define QG_P11_FUNCTIONS(X)                                                                                     \
    X(C_Initialize, (void* args))                                                                               \
    X(C_Finalize, (void* reserved))                                                                             \
    X(C_GetSlotList, (CK_BBOOL tokenPresent, CK_SLOT_ID* list, CK_ULONG* count))                                \
    X(C_GetTokenInfo, (CK_SLOT_ID slot, CK_TOKEN_INFO* info))                                                   \
    X(C_OpenSession, (CK_SLOT_ID slot, CK_FLAGS flags, void* app, CK_NOTIFY notify, CK_SESSION_HANDLE* session)) \
    X(C_CloseSession, (CK_SESSION_HANDLE session))                                                              \
    X(C_Login, (CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR* pin, CK_ULONG pinLen))               \
    X(C_Logout, (CK_SESSION_HANDLE session))                                                                    \
    X(C_SetPIN, (CK_SESSION_HANDLE session, CK_UTF8CHAR* oldPin, CK_ULONG oldLen, CK_UTF8CHAR* newPin,          \
                 CK_ULONG newLen))                                                                              \
    X(C_FindObjectsInit, (CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count))                      \
    X(C_FindObjects, (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG max, CK_ULONG* count))    \
    X(C_FindObjectsFinal, (CK_SESSION_HANDLE session))                                                          \
    X(C_GetAttributeValue, (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ,           \
                            CK_ULONG count))                                                                    \
    X(C_SignInit, (CK_SESSION_HANDLE session, CK_MECHANISM* mech, CK_OBJECT_HANDLE key))                        \
    X(C_Sign, (CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG len, CK_BYTE* sig, CK_ULONG* sigLen))         \
    X(C_DecryptInit, (CK_SESSION_HANDLE session, CK_MECHANISM* mech, CK_OBJECT_HANDLE key))                     \
    X(C_Decrypt, (CK_SESSION_HANDLE session, CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* outLen))      \
    X(C_WaitForSlotEvent, (CK_FLAGS flags, CK_SLOT_ID* slot, void* reserved))

// The return type is supplied here and not by the list, so an entry has to be a function returning
// CK_RV.
#define QG_P11_DECLARE(name, params) CK_RV name params;
QG_P11_FUNCTIONS(QG_P11_DECLARE)
#undef QG_P11_DECLARE

#ifdef __cplusplus
}
#endif

#endif
