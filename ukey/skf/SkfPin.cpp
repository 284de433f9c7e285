// PIN access control. The key checks PINs; the library keeps retry counts
// in EE09, the default-PIN flag in EE0A, and a verified PIN in the cache
// that stands in for a login.
#include <string.h>

#include "SkfCore.h"
#include "TvnFiles.h"
#include "TvnPin.h"
#include "TvnSupport.h"

namespace {

using namespace ukey::skf;

// Verifies, changes, unblocks and reports on PINs while keeping the stored retry counts in step
// with the key's answers. Each PIN operation checks its arguments, lets CPinEntry::Start open the
// handle and load the four counts, sends one PIN command, and passes the result to Apply, which
// picks the new count, stores it and returns the SKF error code. The PIN cache is updated before
// Apply, so a PIN that was replaced or refused for the user does not linger there.
// SKF_ClearSecureState touches the cache alone.
constexpr uint16_t kPinInfoFile = 0xEE09;
constexpr uint16_t kDefaultFlagFile = 0xEE0A;
constexpr size_t kMinPin = 2;
constexpr size_t kMaxPin = 32;

// The values index m_counts and follow the order of the words in EE09. Each Left must come
// directly after its Max, because Apply finds the maximum at left - 1.
enum ECount { kAdminMax = 0, kAdminLeft = 1, kUserMax = 2, kUserLeft = 3 };

bool PinLenOk(const char* pin)
{
    // Looking at no more than 33 bytes is enough to reject a long PIN. A pass also proves that a
    // NUL was found, which the later strlen calls depend on.
    size_t n = strnlen(pin, kMaxPin + 1);
    return n >= kMinPin && n <= kMaxPin;
}

// Lock, handle, connection, master file and the stored counts.
class CPinEntry {
public:
    ULONG Start(HANDLE h)
    {
        ULONG rv = m_entry.Open(h, kIdentity);
        if (rv != SAR_OK) return rv;
        if (TVN_select_mf(m_entry.K()) != 0) return SAR_FAIL;
        unsigned char buf[TVN_BINFILE_MAX];
        int len = 0;
        // Four 32-bit counts take 16 bytes, so a shorter record is refused before it is decoded.
        if (TVN_ReadPinInfo(m_entry.K(), kPinInfoFile, buf, &len) != 0 || len < 16) return SAR_READFILEERR;
        // The counts are little-endian: 0A 00 00 00 reads as 10. The cast on the top byte keeps
        // its shift by 24 out of signed int.
        for (int i = 0; i < 4; ++i)
            m_counts[i] = buf[4 * i] | buf[4 * i + 1] << 8 | buf[4 * i + 2] << 16 | static_cast<uint32_t>(buf[4 * i + 3]) << 24;
        return SAR_OK;
    }

    // Counter rule: success restores the maximum, a blocked PIN leaves 0,
    // anything else the key's count (when taken) or one less.
    ULONG Apply(int r, ECount left, bool takeKeyCount, ULONG* pulRetryCount)
    {
        ULONG rv;
        uint32_t& count = m_counts[left];
        if (r == 0) {
            // For kUserLeft (3) this reads m_counts[2], the user maximum.
            count = m_counts[left - 1];
            rv = SAR_OK;
        } else if (r == TVN_PIN_BLOCKED) {
            count = 0;
            rv = SAR_PIN_LOCKED;
        } else {
            // With takeKeyCount and r = 4 the count becomes 4 whatever was stored. Without it a
            // stored 5 becomes 4, and a stored 0 stays 0 instead of wrapping round.
            count = takeKeyCount && r > 0 ? static_cast<uint32_t>(r) : (count > 0 ? count - 1 : 0);
            rv = SAR_PIN_INCORRECT;
        }
        Save();
        if (pulRetryCount != nullptr) *pulRetryCount = count;
        return rv;
    }

    // Writes all four counts in one record, the reverse of the decoding in Start, so a change made
    // through SetCount is stored along with the one Apply makes.
    void Save()
    {
        unsigned char buf[16];
        for (int i = 0; i < 4; ++i)
            for (int b = 0; b < 4; ++b) buf[4 * i + b] = static_cast<unsigned char>(m_counts[i] >> (8 * b));
        TVN_select_mf(m_entry.K());
        TVN_WritePinInfo(m_entry.K(), kPinInfoFile, buf, sizeof buf);
    }

    CEntry& Entry() { return m_entry; }
    skf_handle* H() { return m_entry.H(); }
    usb_key_handle* K() { return m_entry.K(); }
    uint32_t Count(ECount c) const { return m_counts[c]; }
    void SetCount(ECount c, uint32_t v) { m_counts[c] = v; }

private:
    CEntry m_entry;
    uint32_t m_counts[4] = {0, 0, 0, 0};
};

}  // namespace

extern "C" {

ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount)
{
    CPinEntry pin;
    if (hApplication == nullptr) return SAR_INVALIDHANDLEERR;
    if (ulPINType != ADMIN_TYPE && ulPINType != USER_TYPE) return SAR_USER_TYPE_INVALID;
    if (szPIN == nullptr) return SAR_INVALIDPARAMERR;
    if (!PinLenOk(szPIN)) return SAR_PIN_LEN_RANGE;
    ULONG rv = pin.Start(hApplication);
    if (rv != SAR_OK) return rv;
    const skf_handle* h = pin.H();
    if (ulPINType == USER_TYPE) {
        int r = TVN_VerifyPin(pin.K(), szPIN, static_cast<int>(strlen(szPIN)));
        // The cache follows the latest user check: success stores the PIN for this serial, any
        // other result drops what was remembered.
        if (r == 0)
            WriteLocalPin(h->serial, h->deviceName, USER_TYPE, szPIN);
        else
            ClearLocalPin(h->serial);
        return pin.Apply(r, kUserLeft, true, pulRetryCount);
    }
    // The administrator PIN is checked by changing it to itself; a verified
    // one is remembered so files restricted to the administrator can be used.
    int r = TVN_ChangeSoPin(pin.K(), szPIN, szPIN);
    if (r == 0) WriteLocalPin(h->serial, h->deviceName, ADMIN_TYPE, szPIN);
    return pin.Apply(r, kAdminLeft, false, pulRetryCount);
}

ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin, ULONG* pulRetryCount)
{
    CPinEntry pin;
    if (hApplication == nullptr) return SAR_INVALIDHANDLEERR;
    if (szOldPin == nullptr || szNewPin == nullptr) return SAR_INVALIDPARAMERR;
    if (!PinLenOk(szOldPin) || !PinLenOk(szNewPin)) return SAR_PIN_LEN_RANGE;
    ULONG rv = pin.Start(hApplication);
    if (rv != SAR_OK) return rv;
    if (ulPINType == ADMIN_TYPE) {
        int r = TVN_ChangeSoPin(pin.K(), szOldPin, szNewPin);
        // The cached PIN would no longer match the key after a successful change, so the caller
        // has to verify again.
        if (r == 0) ClearLocalPin(pin.H()->serial);
        return pin.Apply(r, kAdminLeft, false, pulRetryCount);
    }
    size_t oldLen = strlen(szOldPin);
    size_t newLen = strlen(szNewPin);
    // The command takes the old PIN, an 0xFF separator and the new PIN. Changing 1234 to 567890
    // sends 4 + 1 + 6 = 11 bytes; two PINs of 32 fill the 65 bytes exactly.
    unsigned char buf[2 * kMaxPin + 1];
    memcpy(buf, szOldPin, oldLen);
    buf[oldLen] = 0xFF;
    memcpy(buf + oldLen + 1, szNewPin, newLen);
    int r = TVN_ChangePin(pin.K(), static_cast<int>(oldLen + newLen + 1), buf);
    memset(buf, 0, sizeof buf);
    ClearLocalPin(pin.H()->serial);
    rv = pin.Apply(r, kUserLeft, true, pulRetryCount);
    if (rv == SAR_OK) {
        // A nonzero byte in EE0A makes SKF_GetPINInfo report that the user PIN is no longer the
        // default. It is written only once the change has succeeded.
        const unsigned char changed = 1;
        TVN_select_mf(pin.K());
        TVN_WritePinInfo(pin.K(), kDefaultFlagFile, &changed, 1);
    }
    return rv;
}

ULONG SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG* pulRetryCount)
{
    CPinEntry pin;
    if (hApplication == nullptr) return SAR_INVALIDHANDLEERR;
    if (szAdminPIN == nullptr || szNewUserPIN == nullptr) return SAR_INVALIDPARAMERR;
    if (!PinLenOk(szAdminPIN) || !PinLenOk(szNewUserPIN)) return SAR_PIN_LEN_RANGE;
    ULONG rv = pin.Start(hApplication);
    if (rv != SAR_OK) return rv;
    // The key judges the administrator PIN here, so the result and the count returned to the
    // caller belong to the administrator, not to the user PIN being reset.
    int r = TVN_ReloadUserPin(pin.K(), szAdminPIN, szNewUserPIN);
    if (r == 0) {
        // This must precede Apply, whose Save writes the refilled user count together with the
        // administrator's.
        pin.SetCount(kUserLeft, pin.Count(kUserMax));
        ClearLocalPin(pin.H()->serial);
    }
    return pin.Apply(r, kAdminLeft, false, pulRetryCount);
}

ULONG SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount, ULONG* pulRemainRetryCount,
                     BOOL* pbDefaultPin)
{
    CPinEntry pin;
    if (hApplication == nullptr) return SAR_INVALIDHANDLEERR;
    if (pulMaxRetryCount == nullptr || pulRemainRetryCount == nullptr || pbDefaultPin == nullptr)
        return SAR_INVALIDPARAMERR;
    ULONG rv = pin.Start(hApplication);
    if (rv != SAR_OK) return rv;
    unsigned char flag[TVN_BINFILE_MAX];
    int len = 0;
    // Both files are read before any output is set, so a failure leaves the caller's variables
    // unchanged.
    if (TVN_select_mf(pin.K()) != 0 || TVN_ReadPinInfo(pin.K(), kDefaultFlagFile, flag, &len) != 0 || len < 1)
        return SAR_READFILEERR;
    pin.Entry().Disconnect();
    bool admin = ulPINType == ADMIN_TYPE;
    *pulMaxRetryCount = pin.Count(admin ? kAdminMax : kUserMax);
    *pulRemainRetryCount = pin.Count(admin ? kAdminLeft : kUserLeft);
    *pbDefaultPin = admin || flag[0] == 0 ? TRUE : FALSE;
    return SAR_OK;
}

// Forgets the cached PINs of this key. The handle is opened to learn the serial they are filed
// under; no retry count is read or changed.
ULONG SKF_ClearSecureState(HAPPLICATION hApplication)
{
    CEntry entry;
    ULONG rv = entry.Open(hApplication, kIdentity);
    if (rv != SAR_OK) return rv;
    entry.Disconnect();
    ClearLocalPin(entry.H()->serial);
    return SAR_OK;
}

}  // extern "C"
