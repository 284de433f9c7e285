// A software PKCS#11 token with SM2 objects: certificates and private keys
// in sign and encryption roles of named containers, the vendor mechanism
// that signs a digest (raw r || s) and decrypts X || Y || C2 || C3, a user
// PIN with tries, slot events and injected failures.
#include <SoftP11Control.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Exports a function under its plain C name, so a loader can find it by name even when the library
// is built with hidden visibility.
#define SOFTP11_API extern "C" __attribute__((visibility("default")))

namespace {

// A certificate object fills value, a private key object fills priv. The struct has no destructor
// and a copy duplicates only the pointer, so SoftP11_Reset and ~SState free priv and no two
// objects may hold the same one.
struct SObject {
    CK_OBJECT_CLASS cls;
    LOCATION_ATTR_VALUE location;
    std::vector<unsigned char> value;  // certificate DER
    BIGNUM* priv = nullptr;
};

// The two flags fail differently in C_GetTokenInfo: answers is fixed when the slot is added and
// yields a device error, while present follows the slot events and yields a missing token.
struct SSlot {
    bool answers;
    bool present = true;
};

// The one state behind all entry points. Whoever touches it holds lock, and the helpers below rely
// on their caller for that. Login, search results and the chosen sign and decrypt keys belong to
// the token, not to a session, so a second session shares and overwrites them.
struct SState {
    std::mutex lock;
    std::condition_variable wake;
    std::vector<SSlot> slots;
    // Objects are only appended until a reset clears them all, so a handle keeps naming the same
    // object, and 0 stays free to mean none.
    std::vector<SObject> objects;  // handle = index + 1
    std::string pin = "12345678";
    int tries = 10;
    bool initialized = false;
    std::map<std::string, CK_RV> failures;
    std::map<std::string, int> calls;
    std::map<CK_SESSION_HANDLE, bool> sessions;
    CK_SESSION_HANDLE next = 1;
    bool loggedIn = false;
    std::vector<CK_OBJECT_HANDLE> found;
    size_t foundPos = 0;
    CK_OBJECT_HANDLE signKey = 0, decryptKey = 0;
    std::deque<CK_SLOT_ID> events;
    std::vector<unsigned char> lastDecrypt;
    ~SState()
    {
        for (auto& o : objects) BN_clear_free(o.priv);
    }
};

SState& S()
{
    static SState s;
    return s;
}

// Counts the call and answers an injected failure (CKR_OK when none).
CK_RV Enter(const char* name)
{
    // Counting comes before the failure lookup, so calls that end in an injected failure show up
    // in SoftP11_Calls too.
    S().calls[name]++;
    auto it = S().failures.find(name);
    return it == S().failures.end() ? CKR_OK : it->second;
}

// Compares one template attribute with an object. Lengths must agree exactly before a value is
// read, and an attribute type not listed here matches nothing, so a template that contains one
// finds no objects.
bool Matches(const SObject& o, const CK_ATTRIBUTE& a)
{
    switch (a.type) {
    case CKA_CLASS:
        return a.ulValueLen == sizeof(CK_ULONG) && *static_cast<CK_ULONG*>(a.pValue) == o.cls;
    case CKA_TOKEN:
        return a.ulValueLen == 1 && *static_cast<CK_BBOOL*>(a.pValue) == CK_TRUE;
    case CKA_CERTIFICATE_TYPE:
        // Asking for a certificate type also rules out key objects, even when the template has no
        // CKA_CLASS; the key type below does the reverse.
        return o.cls == CKO_CERTIFICATE && a.ulValueLen == sizeof(CK_ULONG) &&
               *static_cast<CK_ULONG*>(a.pValue) == CKC_X_509;
    case CKA_KEY_TYPE:
        return o.cls == CKO_PRIVATE_KEY && a.ulValueLen == sizeof(CK_ULONG) &&
               *static_cast<CK_ULONG*>(a.pValue) == CKK_ECC;
    case CKA_LOCATION_ATTRIBUTES: {
        if (a.ulValueLen != sizeof(LOCATION_ATTR_VALUE)) return false;
        auto* want = static_cast<LOCATION_ATTR_VALUE*>(a.pValue);
        // Role and container name must both agree. strncmp stops at the terminator, so whatever
        // the caller left behind the name in the buffer has no effect.
        return want->keyspec == o.location.keyspec &&
               strncmp(want->szContainer, o.location.szContainer, sizeof(want->szContainer)) == 0;
    }
    default:
        return false;
    }
}

bool Session(CK_SESSION_HANDLE h)
{
    return S().sessions.count(h) != 0;
}

// Follows the PKCS#11 two-call pattern: a null pValue asks for the length, a second call fetches
// the data. For a 500-byte certificate the first call sets ulValueLen to 500; a buffer of 100 gets
// CK_UNAVAILABLE_INFORMATION as its length and no bytes.
CK_RV CopyOut(CK_ATTRIBUTE& a, const void* data, size_t len)
{
    if (!a.pValue) {
        a.ulValueLen = len;
        return CKR_OK;
    }
    if (a.ulValueLen < len) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_BUFFER_TOO_SMALL;
    }
    memcpy(a.pValue, data, len);
    a.ulValueLen = len;
    return CKR_OK;
}

// Holds the curve and the scratch context for one operation and frees both when the scope ends, on
// every return path.
struct SCurve {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX* bn = BN_CTX_new();
    ~SCurve()
    {
        EC_GROUP_free(group);
        BN_CTX_free(bn);
    }
};

// Pads with leading zeros to 32 bytes, since the raw formats have fixed offsets: the value 1
// becomes 31 zero bytes and 01. A number that needs more than 32 bytes makes it return false.
bool PutFixed(const BIGNUM* n, unsigned char* out)
{
    return BN_bn2binpad(n, out, 32) == 32;
}

// SM2 signature of the digest e: r = (e + x1) mod n, s = (1 + d)^-1 (k - r d) mod n.
bool Sm2Sign(const BIGNUM* d, const unsigned char* e, unsigned char* out)
{
    // The digest is signed as it comes; neither Z nor another hash is mixed in, so the caller must
    // have done that. out needs room for 64 bytes.
    SCurve c;
    const BIGNUM* n = EC_GROUP_get0_order(c.group);
    BN_CTX_start(c.bn);
    BIGNUM *k = BN_CTX_get(c.bn), *x1 = BN_CTX_get(c.bn), *r = BN_CTX_get(c.bn), *s = BN_CTX_get(c.bn),
           *t = BN_CTX_get(c.bn), *ebn = BN_CTX_get(c.bn);
    EC_POINT* p = EC_POINT_new(c.group);
    bool ok = false;
    BN_bin2bn(e, 32, ebn);
    // SM2 demands a fresh k when r is 0, r + k equals n or s is 0, and those cases continue the
    // loop. Library errors break out instead, so that the cleanup after the loop still runs. The
    // limit of 16 tries keeps it from looping forever.
    for (int i = 0; i < 16 && !ok; ++i) {
        if (!BN_priv_rand_range(k, n) || BN_is_zero(k)) continue;
        if (!EC_POINT_mul(c.group, p, k, nullptr, nullptr, c.bn) ||
            !EC_POINT_get_affine_coordinates(c.group, p, x1, nullptr, c.bn))
            break;
        BN_mod_add(r, ebn, x1, n, c.bn);
        // The sum is left unreduced on purpose: r and k are both below n, so r + k is below 2n,
        // and comparing it with n itself is enough to detect a multiple of n.
        BN_add(t, r, k);
        if (BN_is_zero(r) || BN_cmp(t, n) == 0) continue;
        // From here t is (1 + d) and then its inverse, while s goes through r d, k - r d and the
        // final product.
        BN_copy(t, d);
        BN_add_word(t, 1);
        if (!BN_mod_inverse(t, t, n, c.bn)) break;
        BN_mod_mul(s, r, d, n, c.bn);
        BN_mod_sub(s, k, s, n, c.bn);
        BN_mod_mul(s, s, t, n, c.bn);
        if (BN_is_zero(s)) continue;
        ok = PutFixed(r, out) && PutFixed(s, out + 32);
    }
    EC_POINT_free(p);
    BN_CTX_end(c.bn);
    return ok;
}

void Sm3(const std::vector<unsigned char>& in, unsigned char* out)
{
    EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
    unsigned int len = 0;
    EVP_Digest(in.data(), in.size(), out, &len, md, nullptr);
    EVP_MD_free(md);
}

// Decryption of X || Y || C2 || C3 (C1 C2 C3 order).
bool Sm2Decrypt(const BIGNUM* d, const unsigned char* in, size_t inLen, std::vector<unsigned char>& out)
{
    // X, Y and C3 take 32 bytes each, so anything up to 96 bytes has no message. An input of 112
    // bytes gives n = 16, with C2 at offsets 64 to 79 and C3 at 80 to 111.
    if (inLen <= 96) return false;
    size_t n = inLen - 96;
    SCurve c;
    BIGNUM* x = BN_bin2bn(in, 32, nullptr);
    BIGNUM* y = BN_bin2bn(in + 32, 32, nullptr);
    EC_POINT* c1 = EC_POINT_new(c.group);
    EC_POINT* p = EC_POINT_new(c.group);
    unsigned char xy[64];
    // Setting the coordinates fails for a point that is not on the curve, which ends the chain
    // before d is used. After the multiplication x and y are reused for the shared point d * C1.
    bool ok = EC_POINT_set_affine_coordinates(c.group, c1, x, y, c.bn) &&
              EC_POINT_mul(c.group, p, nullptr, c1, d, c.bn) &&
              EC_POINT_get_affine_coordinates(c.group, p, x, y, c.bn) && PutFixed(x, xy) && PutFixed(y, xy + 32);
    if (ok) {
        out.assign(n, 0);
        unsigned char block[32];
        // The key stream is SM3(x || y || counter) with a 4-byte big-endian counter that starts at
        // 1. A 40-byte message takes two blocks and uses only the first 8 bytes of the second.
        for (size_t off = 0, ct = 1; off < n; off += 32, ++ct) {
            std::vector<unsigned char> z(xy, xy + 64);
            for (int b = 3; b >= 0; --b) z.push_back(static_cast<unsigned char>(ct >> (8 * b)));
            Sm3(z, block);
            for (size_t i = 0; i < 32 && off + i < n; ++i) out[off + i] = in[64 + off + i] ^ block[i];
        }
        // C3 must equal SM3(x || message || y). It can only be checked after decryption, so out
        // already holds bytes when this returns false, and the caller must discard them.
        std::vector<unsigned char> h(xy, xy + 32);
        h.insert(h.end(), out.begin(), out.end());
        h.insert(h.end(), xy + 32, xy + 64);
        Sm3(h, block);
        ok = memcmp(block, in + 64 + n, 32) == 0;
    }
    EC_POINT_free(c1);
    EC_POINT_free(p);
    BN_free(x);
    BN_free(y);
    return ok;
}

// Returns null for 0, for a handle past the end and for a certificate. The pointer leads into the
// objects vector, so it must not be kept after the lock is released or an object is added.
const SObject* Key(CK_OBJECT_HANDLE h)
{
    if (h == 0 || h > S().objects.size()) return nullptr;
    const SObject& o = S().objects[h - 1];
    return o.cls == CKO_PRIVATE_KEY ? &o : nullptr;
}

}  // namespace

SOFTP11_API void SoftP11_Reset(void)
{
    std::lock_guard<std::mutex> g(S().lock);
    // The numbers have to be freed before objects.clear(), which would drop the only pointers to
    // them. The initialized flag and the session counter are left alone, so old session handles
    // are not handed out again.
    for (auto& o : S().objects) BN_clear_free(o.priv);
    SState& s = S();
    s.slots.clear();
    s.objects.clear();
    s.pin = "12345678";
    s.tries = 10;
    s.failures.clear();
    s.calls.clear();
    s.sessions.clear();
    s.loggedIn = false;
    s.found.clear();
    s.events.clear();
    s.lastDecrypt.clear();
    s.signKey = s.decryptKey = 0;
}

SOFTP11_API CK_SLOT_ID SoftP11_AddSlot(int answers)
{
    std::lock_guard<std::mutex> g(S().lock);
    S().slots.push_back({answers != 0});
    // The id is the slot's index, so the first slot after a reset is 0.
    return S().slots.size() - 1;
}

SOFTP11_API void SoftP11_SetPin(const char* pin, int tries)
{
    std::lock_guard<std::mutex> g(S().lock);
    S().pin = pin;
    S().tries = tries;
}

SOFTP11_API int SoftP11_PinTries(void)
{
    std::lock_guard<std::mutex> g(S().lock);
    return S().tries;
}

SOFTP11_API void SoftP11_AddObject(unsigned long keyspec, const char* container, const unsigned char* certDer,
                                   int certLen, const unsigned char* keyDer, int keyLen)
{
    std::lock_guard<std::mutex> g(S().lock);
    SObject cert{CKO_CERTIFICATE, {}, {}, nullptr};
    cert.location.keyspec = keyspec;
    snprintf(cert.location.szContainer, sizeof(cert.location.szContainer), "%s", container);
    cert.value.assign(certDer, certDer + certLen);
    // The copy takes over the role and container that pair the key with its certificate. It is
    // made before the move empties cert, and while priv is still null, so no number gets two
    // owners.
    SObject key = cert;
    S().objects.push_back(std::move(cert));
    if (!keyDer) return;
    const unsigned char* p = keyDer;
    EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &p, keyLen);
    key.cls = CKO_PRIVATE_KEY;
    key.value.clear();
    // With key.priv null, OpenSSL allocates the number and the object becomes its owner. If the
    // DER does not parse, the key object is still added without a number: searches find it, but
    // C_Sign answers CKR_FUNCTION_FAILED and C_Decrypt CKR_ENCRYPTED_DATA_INVALID.
    if (pkey) EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &key.priv);
    EVP_PKEY_free(pkey);
    S().objects.push_back(std::move(key));
}

SOFTP11_API void SoftP11_Fail(const char* function, CK_RV rv)
{
    std::lock_guard<std::mutex> g(S().lock);
    if (rv == CKR_OK)
        S().failures.erase(function);
    else
        S().failures[function] = rv;
}

SOFTP11_API int SoftP11_Calls(const char* function)
{
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().calls.find(function);
    return it == S().calls.end() ? 0 : it->second;
}

SOFTP11_API void SoftP11_RaiseEvent(CK_SLOT_ID slot, int removed)
{
    std::lock_guard<std::mutex> g(S().lock);
    // An id that no slot has changes no slot, but its event is still queued and delivered.
    if (slot < S().slots.size()) S().slots[slot].present = !removed;
    S().events.push_back(slot);
    S().wake.notify_all();
}

SOFTP11_API int SoftP11_OpenSessions(void)
{
    std::lock_guard<std::mutex> g(S().lock);
    return static_cast<int>(S().sessions.size());
}

SOFTP11_API int SoftP11_LastDecryptInput(unsigned char* out, int room)
{
    std::lock_guard<std::mutex> g(S().lock);
    int n = static_cast<int>(S().lastDecrypt.size());
    if (n > room) return -1;
    if (n) memcpy(out, S().lastDecrypt.data(), static_cast<size_t>(n));
    return n;
}

// Has to come first in an entry point: it declares g in the function's own scope, so the lock
// lasts until the return, and an injected failure leaves before anything but the call count
// changes. The mutex is not recursive, so entry points must not call each other. g is a
// unique_lock because C_WaitForSlotEvent passes it to a condition variable.
#define GUARD(name)                                   \
    std::unique_lock<std::mutex> g(S().lock);         \
    if (CK_RV injected = Enter(name)) return injected

SOFTP11_API CK_RV C_Initialize(void*)
{
    GUARD("C_Initialize");
    if (S().initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    S().initialized = true;
    return CKR_OK;
}

SOFTP11_API CK_RV C_Finalize(void*)
{
    GUARD("C_Finalize");
    if (!S().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    S().initialized = false;
    // Threads blocked in C_WaitForSlotEvent wake up, see the cleared flag and return, once this
    // function has released the lock. Slots, objects, the PIN and its tries survive for the next
    // C_Initialize.
    S().wake.notify_all();
    S().sessions.clear();
    S().loggedIn = false;
    return CKR_OK;
}

SOFTP11_API CK_RV C_GetSlotList(CK_BBOOL, CK_SLOT_ID* list, CK_ULONG* count)
{
    GUARD("C_GetSlotList");
    if (!count) return CKR_ARGUMENTS_BAD;
    if (!S().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (list && *count < S().slots.size()) return CKR_BUFFER_TOO_SMALL;
    if (list)
        for (size_t i = 0; i < S().slots.size(); ++i) list[i] = i;
    *count = S().slots.size();
    return CKR_OK;
}

SOFTP11_API CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info)
{
    GUARD("C_GetTokenInfo");
    if (!S().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (slot >= S().slots.size()) return CKR_SLOT_ID_INVALID;
    // Tested before presence, so a slot that does not answer reports a device error even after its
    // token was removed.
    if (!S().slots[slot].answers) return CKR_DEVICE_ERROR;
    if (!S().slots[slot].present) return CKR_TOKEN_NOT_PRESENT;
    if (!info) return CKR_ARGUMENTS_BAD;
    // PKCS#11 text fields are padded with blanks and have no terminator. The fill also puts blanks
    // into flags, which is why it is set to 0 afterwards; otherwise stray flag bits would be
    // reported.
    memset(info, ' ', sizeof(*info));
    memcpy(info->label, "soft sm2 token", 14);
    info->flags = 0;
    return CKR_OK;
}

SOFTP11_API CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE* session)
{
    GUARD("C_OpenSession");
    if (!S().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (slot >= S().slots.size() || !session) return CKR_ARGUMENTS_BAD;
    *session = S().next++;
    S().sessions[*session] = true;
    return CKR_OK;
}

SOFTP11_API CK_RV C_CloseSession(CK_SESSION_HANDLE session)
{
    GUARD("C_CloseSession");
    if (!S().sessions.erase(session)) return CKR_SESSION_HANDLE_INVALID;
    // The login belongs to the token and ends with its last session: with two sessions open,
    // closing one leaves the user logged in.
    if (S().sessions.empty()) S().loggedIn = false;
    return CKR_OK;
}

SOFTP11_API CK_RV C_Login(CK_SESSION_HANDLE session, CK_USER_TYPE, CK_UTF8CHAR* pin, CK_ULONG len)
{
    GUARD("C_Login");
    if (!Session(session)) return CKR_SESSION_HANDLE_INVALID;
    if (S().loggedIn) return CKR_USER_ALREADY_LOGGED_IN;
    // Checked before the comparison, so a locked token refuses the correct PIN as well.
    if (S().tries <= 0) return CKR_PIN_LOCKED;
    if (!pin || std::string(reinterpret_cast<char*>(pin), len) != S().pin) {
        // A null PIN costs a try like a wrong one. With one try left, the wrong PIN brings the
        // count to 0 and is itself answered with CKR_PIN_LOCKED.
        S().tries--;
        return S().tries <= 0 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
    }
    // Success restores 10 tries, whatever number SoftP11_SetPin had given.
    S().tries = 10;
    S().loggedIn = true;
    return CKR_OK;
}

SOFTP11_API CK_RV C_Logout(CK_SESSION_HANDLE session)
{
    GUARD("C_Logout");
    if (!Session(session)) return CKR_SESSION_HANDLE_INVALID;
    if (!S().loggedIn) return CKR_USER_NOT_LOGGED_IN;
    S().loggedIn = false;
    return CKR_OK;
}

SOFTP11_API CK_RV C_SetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR* oldPin, CK_ULONG oldLen, CK_UTF8CHAR* newPin,
                           CK_ULONG newLen)
{
    GUARD("C_SetPIN");
    if (!Session(session)) return CKR_SESSION_HANDLE_INVALID;
    if (!oldPin || !newPin || std::string(reinterpret_cast<char*>(oldPin), oldLen) != S().pin)
        return CKR_PIN_INCORRECT;
    // The old PIN is compared first, so the length of the new one is only judged once the old one
    // was right.
    if (newLen < 4) return CKR_PIN_LEN_RANGE;
    S().pin.assign(reinterpret_cast<char*>(newPin), newLen);
    return CKR_OK;
}

SOFTP11_API CK_RV C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count)
{
    GUARD("C_FindObjectsInit");
    if (!Session(session)) return CKR_SESSION_HANDLE_INVALID;
    // The whole result is worked out here and C_FindObjects merely hands it out, so objects added
    // or a login made afterwards need a new search. An empty template matches every object visible
    // at this moment.
    S().found.clear();
    S().foundPos = 0;
    for (size_t i = 0; i < S().objects.size(); ++i) {
        const SObject& o = S().objects[i];
        // Private objects need the user's login.
        if (o.cls == CKO_PRIVATE_KEY && !S().loggedIn) continue;
        bool all = true;
        for (CK_ULONG a = 0; a < count && all; ++a) all = Matches(o, templ[a]);
        if (all) S().found.push_back(i + 1);
    }
    return CKR_OK;
}

// Each call goes on where the previous one stopped, and a count of 0 marks the end: five matches
// read with max 2 arrive as 2, 2, 1 and then 0.
SOFTP11_API CK_RV C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG max, CK_ULONG* count)
{
    GUARD("C_FindObjects");
    if (!Session(session)) return CKR_SESSION_HANDLE_INVALID;
    if (!objects || !count) return CKR_ARGUMENTS_BAD;
    *count = 0;
    while (*count < max && S().foundPos < S().found.size()) objects[(*count)++] = S().found[S().foundPos++];
    return CKR_OK;
}

SOFTP11_API CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE session)
{
    GUARD("C_FindObjectsFinal");
    return Session(session) ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

SOFTP11_API CK_RV C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ,
                                      CK_ULONG count)
{
    GUARD("C_GetAttributeValue");
    if (!Session(session)) return CKR_SESSION_HANDLE_INVALID;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& a = templ[i];
        // The vendor tries counter is a token attribute, read through handle 0.
        if (object == 0 && a.type == CKA_USERPIN_COUNT) {
            CK_ULONG tries = static_cast<CK_ULONG>(S().tries);
            if (CK_RV rv = CopyOut(a, &tries, sizeof(tries))) return rv;
            continue;
        }
        if (object == 0 || object > S().objects.size()) return CKR_OBJECT_HANDLE_INVALID;
        const SObject& o = S().objects[object - 1];
        // Stays the answer for any attribute the object does not offer. CKA_VALUE is given for
        // certificates only, so the private number cannot be read out this way.
        CK_RV rv = CKR_ATTRIBUTE_TYPE_INVALID;
        if (a.type == CKA_VALUE && o.cls == CKO_CERTIFICATE) rv = CopyOut(a, o.value.data(), o.value.size());
        if (a.type == CKA_LOCATION_ATTRIBUTES) rv = CopyOut(a, &o.location, sizeof(o.location));
        if (a.type == CKA_CLASS) rv = CopyOut(a, &o.cls, sizeof(o.cls));
        if (rv != CKR_OK) return rv;
    }
    return CKR_OK;
}

// Starts an operation with the vendor mechanism on a private key.
CK_RV OperationInit(CK_SESSION_HANDLE session, CK_MECHANISM* mech, CK_OBJECT_HANDLE key, CK_OBJECT_HANDLE& slot)
{
    if (!Session(session)) return CKR_SESSION_HANDLE_INVALID;
    if (!mech || mech->mechanism != CKM_ECC_CALC) return CKR_MECHANISM_INVALID;
    if (!Key(key)) return CKR_KEY_HANDLE_INVALID;
    // Written only after all checks have passed, so a refused init leaves an earlier choice of key
    // in place.
    slot = key;
    return CKR_OK;
}

SOFTP11_API CK_RV C_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM* mech, CK_OBJECT_HANDLE key)
{
    GUARD("C_SignInit");
    return OperationInit(session, mech, key, S().signKey);
}

SOFTP11_API CK_RV C_Sign(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG len, CK_BYTE* sig, CK_ULONG* sigLen)
{
    GUARD("C_Sign");
    if (!Session(session)) return CKR_SESSION_HANDLE_INVALID;
    // The key is looked up again from its handle. Without a successful init the handle is 0, Key
    // returns null and the call ends as not initialized.
    const SObject* key = Key(S().signKey);
    S().signKey = 0;
    if (!key) return CKR_OPERATION_NOT_INITIALIZED;
    if (!data || len != 32 || !sigLen) return CKR_ARGUMENTS_BAD;
    if (!sig || *sigLen < 64) {
        *sigLen = 64;
        return sig ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    }
    if (!key->priv || !Sm2Sign(key->priv, data, sig)) return CKR_FUNCTION_FAILED;
    *sigLen = 64;
    return CKR_OK;
}

SOFTP11_API CK_RV C_DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM* mech, CK_OBJECT_HANDLE key)
{
    GUARD("C_DecryptInit");
    return OperationInit(session, mech, key, S().decryptKey);
}

SOFTP11_API CK_RV C_Decrypt(CK_SESSION_HANDLE session, CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* outLen)
{
    GUARD("C_Decrypt");
    if (!Session(session)) return CKR_SESSION_HANDLE_INVALID;
    const SObject* key = Key(S().decryptKey);
    S().decryptKey = 0;
    if (!key) return CKR_OPERATION_NOT_INITIALIZED;
    if (!in || !outLen) return CKR_ARGUMENTS_BAD;
    // Recorded before decryption, so a test can inspect the input through SoftP11_LastDecryptInput
    // even when the token rejects it.
    S().lastDecrypt.assign(in, in + inLen);
    std::vector<unsigned char> plain;
    // The plaintext goes to a local vector first, so nothing reaches the caller's buffer if the C3
    // check fails or the buffer is too small.
    if (!key->priv || !Sm2Decrypt(key->priv, in, inLen, plain)) return CKR_ENCRYPTED_DATA_INVALID;
    if (!out || *outLen < plain.size()) {
        *outLen = plain.size();
        return out ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    }
    memcpy(out, plain.data(), plain.size());
    *outLen = plain.size();
    return CKR_OK;
}

SOFTP11_API CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, void*)
{
    GUARD("C_WaitForSlotEvent");
    if (!S().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (S().events.empty() && (flags & CKF_DONT_BLOCK)) return CKR_NO_EVENT;
    // Waiting releases the lock, which lets SoftP11_RaiseEvent and C_Finalize get in. The
    // condition is tested again after each wake-up, so a spurious one does not end the wait.
    S().wake.wait(g, [] { return !S().events.empty() || !S().initialized; });
    // An empty queue at this point means that C_Finalize ended the wait. Events still queued are
    // delivered first, oldest first.
    if (S().events.empty()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (slot) *slot = S().events.front();
    S().events.pop_front();
    return CKR_OK;
}
