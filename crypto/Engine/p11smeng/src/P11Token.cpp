/*
 * Signs and decrypts with SM2 keys that stay behind PKCS#11 handles: each operation finds its
 * private key by role and container name, then makes one init call and one single-part call. The
 * globals hold the state shared by these functions. Searches, attribute reads and key operations
 * run on g_Session, so the module must be initialized and the session open beforehand.
 */
#include "P11Token.h"

#include <cstdio>
#include <cstring>

CK_SESSION_HANDLE g_Session = 0;
CK_SLOT_ID g_slotID = 0;
// Has to be false again after a C_Finalize, or P11EnsureInitialized would skip the next
// C_Initialize.
bool g_initflag = false;
char g_szRootLocation[1024] = "";
char g_szSignContainerName[256] = "ExchContainer";
char g_szEncContainerName[256] = "ExchContainer";
char g_szIssueName[256] = "talvern";

namespace {

const size_t kMaxCerts = 16;
const size_t kMaxKeys = 10;

// The attributes point at members of the same object, so a copy would still refer to the original.
// Pass it by reference, as Search does.
struct STemplate {
    CK_ULONG cls;
    CK_ULONG type;
    CK_BBOOL token = CK_TRUE;
    LOCATION_ATTR_VALUE location{};
    CK_ATTRIBUTE attrs[4];
    CK_ULONG count = 0;

    STemplate(CK_ULONG objectClass, CK_ATTRIBUTE_TYPE typeAttr, CK_ULONG typeValue, unsigned long keyspec,
              const char* container)
        : cls(objectClass), type(typeValue)
    {
        attrs[count++] = {CKA_CLASS, &cls, sizeof(cls)};
        attrs[count++] = {typeAttr, &type, sizeof(type)};
        attrs[count++] = {CKA_TOKEN, &token, sizeof(token)};
        // A keyspec of 0 leaves the location out and ignores the container, so three attributes
        // instead of four are matched and objects of any container qualify.
        if (keyspec) {
            location.keyspec = keyspec;
            // Cuts the name to 255 characters plus terminator. The rest of the field stays zero
            // from the initializer, which gives equal names equal bytes.
            snprintf(location.szContainer, sizeof(location.szContainer), "%s", container ? container : "");
            attrs[count++] = {CKA_LOCATION_ATTRIBUTES, &location, sizeof(location)};
        }
    }
};

// Writes failedStep only when a PKCS#11 call fails. It is untouched on success and when P11() is
// null, so callers should preset it.
CK_RV Search(STemplate& t, size_t max, std::vector<CK_OBJECT_HANDLE>& out, const char** failedStep)
{
    const SP11Functions* f = P11();
    out.clear();
    if (!f) return CKR_GENERAL_ERROR;
    CK_RV rv = f->C_FindObjectsInit(g_Session, t.attrs, t.count);
    if (rv != CKR_OK) {
        if (failedStep) *failedStep = "C_FindObjectsInit";
        return rv;
    }
    std::vector<CK_OBJECT_HANDLE> handles(max);
    CK_ULONG n = 0;
    rv = f->C_FindObjects(g_Session, handles.data(), max, &n);
    // Ends the search even if C_FindObjects failed, since a search left open would make the next
    // C_FindObjectsInit fail with CKR_OPERATION_ACTIVE.
    CK_RV fin = f->C_FindObjectsFinal(g_Session);
    if (rv != CKR_OK) {
        if (failedStep) *failedStep = "C_FindObjects";
        return rv;
    }
    if (fin != CKR_OK) {
        if (failedStep) *failedStep = "C_FindObjectsFinal";
        return fin;
    }
    // Clamps the reported count to the buffer size. Matches beyond max are dropped without an
    // error.
    out.assign(handles.begin(), handles.begin() + static_cast<long>(n < max ? n : max));
    return CKR_OK;
}

}  // namespace

CK_RV P11EnsureInitialized()
{
    if (g_initflag) return CKR_OK;
    const SP11Functions* f = P11();
    if (!f) return CKR_GENERAL_ERROR;
    CK_RV rv = f->C_Initialize(nullptr);
    if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        g_initflag = true;
        return CKR_OK;
    }
    return rv;
}

void P11CloseSession(CK_SESSION_HANDLE h, bool logout)
{
    const SP11Functions* f = P11();
    if (!f || !h) return;
    // Must precede the close, as it needs a valid handle. PKCS#11 shares the login among the
    // application's sessions on a token, so this logs those out too.
    if (logout) f->C_Logout(h);
    f->C_CloseSession(h);
}

CK_RV FindCertificates(unsigned long keyspec, const char* container, std::vector<CK_OBJECT_HANDLE>& out,
                       const char** failedStep)
{
    STemplate t(CKO_CERTIFICATE, CKA_CERTIFICATE_TYPE, CKC_X_509, keyspec, container);
    return Search(t, kMaxCerts, out, failedStep);
}

// Returns 0 both on failure and when nothing matches; rv tells them apart, being CKR_OK in the
// second case. With several matches the first is taken.
CK_OBJECT_HANDLE FindPrivateKey(unsigned long keyspec, const char* container, CK_RV* rv)
{
    STemplate t(CKO_PRIVATE_KEY, CKA_KEY_TYPE, CKK_ECC, keyspec, container);
    std::vector<CK_OBJECT_HANDLE> keys;
    CK_RV r = Search(t, kMaxKeys, keys, nullptr);
    if (rv) *rv = r;
    return r == CKR_OK && !keys.empty() ? keys.front() : 0;
}

CK_RV ReadValue(CK_OBJECT_HANDLE h, std::vector<unsigned char>& out)
{
    const SP11Functions* f = P11();
    if (!f) return CKR_GENERAL_ERROR;
    CK_ATTRIBUTE a{CKA_VALUE, nullptr, 0};
    CK_RV rv = f->C_GetAttributeValue(g_Session, h, &a, 1);
    if (rv != CKR_OK) return rv;
    // A missing or empty value counts as success with an empty out, so callers must check the size
    // as well as the code.
    if (a.ulValueLen == 0 || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        out.clear();
        return CKR_OK;
    }
    out.assign(a.ulValueLen, 0);
    a.pValue = out.data();
    rv = f->C_GetAttributeValue(g_Session, h, &a, 1);
    // The second call may report a shorter length: 700 bytes announced and 690 delivered leave 690
    // in out.
    if (rv == CKR_OK) out.resize(a.ulValueLen);
    return rv;
}

CK_RV ReadLocation(CK_OBJECT_HANDLE h, LOCATION_ATTR_VALUE& out)
{
    const SP11Functions* f = P11();
    if (!f) return CKR_GENERAL_ERROR;
    memset(&out, 0, sizeof(out));
    CK_ATTRIBUTE a{CKA_LOCATION_ATTRIBUTES, &out, sizeof(out)};
    CK_RV rv = f->C_GetAttributeValue(g_Session, h, &a, 1);
    // Keeps the name a valid C string even if the token fills all 256 bytes.
    out.szContainer[sizeof(out.szContainer) - 1] = '\0';
    return rv;
}

// On entry *rsLen is the capacity of rs, on success the number of bytes written. Returns 1 or 0,
// not a CK_RV.
int TokenSign(const unsigned char* dgst, size_t len, unsigned char* rs, CK_ULONG* rsLen)
{
    printf("Call TCS_ECDSA_sign start\n");
    const SP11Functions* f = P11();
    if (!f || !dgst || !rs || !rsLen) return 0;
    CK_OBJECT_HANDLE key = FindPrivateKey(CALG_ECC_SIGN, g_szSignContainerName, nullptr);
    if (!key) return 0;
    CK_MECHANISM mech{CKM_ECC_CALC, nullptr, 0};
    if (f->C_SignInit(g_Session, &mech, key) != CKR_OK) return 0;
    return f->C_Sign(g_Session, const_cast<unsigned char*>(dgst), len, rs, rsLen) == CKR_OK ? 1 : 0;
}

int TokenDecrypt(const unsigned char* in, size_t inLen, unsigned char* out, CK_ULONG* outLen)
{
    const SP11Functions* f = P11();
    if (!f || !in || !out || !outLen) return 0;
    CK_RV rv = CKR_OK;
    CK_OBJECT_HANDLE key = FindPrivateKey(CALG_ECC_KEYX, g_szEncContainerName, &rv);
    if (!key) {
        // A logged value of 0 means the search itself worked but found no matching key.
        P11Log(P11_LOG_ERROR, "exx_decrypt::C_FindObjects failed = %d!!!", static_cast<int>(rv));
        return 0;
    }
    CK_MECHANISM mech{CKM_ECC_CALC, nullptr, 0};
    rv = f->C_DecryptInit(g_Session, &mech, key);
    if (rv != CKR_OK) {
        P11Log(P11_LOG_ERROR, "exx_decrypt::C_DecryptInit failed = %d!!!", static_cast<int>(rv));
        return 0;
    }
    rv = f->C_Decrypt(g_Session, const_cast<unsigned char*>(in), inLen, out, outLen);
    if (rv != CKR_OK) {
        P11Log(P11_LOG_ERROR, "exx_decrypt::C_Decrypt failed = %d!!!", static_cast<int>(rv));
        return 0;
    }
    return 1;
}
