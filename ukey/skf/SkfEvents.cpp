// Device events, enumeration and presence. These entries take no process
// lock: a wait may block for long while other threads use keys.
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "SkfCore.h"
#include "TvnSkf.h"
#include "TvnSupport.h"

extern "C" {
// Nonzero while a wait runs, zero to end it. It is shared by the whole process and by several
// threads, so the code here reads and writes it through atomic calls.
SKF_API int bWait = 0;
}

namespace {

using ukey::skf::CEntry;

constexpr ULONG kMinNameRoom = 128;
constexpr int kPollSlices = 10;  // a round of 500 ms, cancel checked every 50 ms
const char kLockLabel[] = "TVN LockTab";

// The list is a run of NUL-ended names closed by an empty one. With "A\0BC\0\0" the offset goes 0,
// 2, 5 and stops on the empty name, giving "A" and "BC". On failure it returns before clear(), so
// the caller's vector keeps its old content.
bool ListKeys(std::vector<std::string>* names)
{
    char buf[1024];
    size_t len = sizeof buf;
    if (TVN_get_device_list(buf, &len) < 0) return false;
    names->clear();
    for (size_t at = 0; at < len && buf[at] != '\0';) {
        size_t n = strnlen(buf + at, len - at);
        names->emplace_back(buf + at, n);
        at += n + 1;
    }
    return true;
}

// Compares by name, so a changed order is no event. The pointer returned points into from and
// holds only while that vector is left unchanged; null means that nothing is missing.
const std::string* FirstMissing(const std::vector<std::string>& from, const std::vector<std::string>& in)
{
    for (const std::string& name : from) {
        bool found = false;
        for (const std::string& other : in) found = found || other == name;
        if (!found) return &name;
    }
    return nullptr;
}

bool Waiting()
{
    return __atomic_load_n(&bWait, __ATOMIC_SEQ_CST) != 0;
}

// Needs kMinNameRoom bytes at szDevName, which the caller has checked. A name of 200 characters is
// cut to 127 plus the NUL, and the length handed back leaves the NUL out.
ULONG Report(const std::string& name, ULONG event, LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent)
{
    __atomic_store_n(&bWait, 0, __ATOMIC_SEQ_CST);
    size_t n = name.size() < kMinNameRoom - 1 ? name.size() : kMinNameRoom - 1;
    memcpy(szDevName, name.data(), n);
    szDevName[n] = '\0';
    *pulDevNameLen = static_cast<ULONG>(n);
    *pulEvent = event;
    return SAR_OK;
}

}  // namespace

extern "C" {

ULONG SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent)
{
    if (szDevName == nullptr || pulDevNameLen == nullptr || pulEvent == nullptr) return SAR_INVALIDPARAMERR;
    // The room is checked before the wait, since the name is known only once the event has
    // happened.
    if (*pulDevNameLen < kMinNameRoom) {
        *pulDevNameLen = kMinNameRoom;
        return SAR_NAMELENERR;
    }
    // Every present key is watched, compared by name; a failed listing
    // leaves the last good picture in place instead of looking like a removal.
    std::vector<std::string> known;
    if (!ListKeys(&known)) known.clear();
    __atomic_store_n(&bWait, 1, __ATOMIC_SEQ_CST);
    while (Waiting()) {
        // The flag is tested before each 50 ms sleep, so a cancel does not have to sit out the
        // full round.
        for (int i = 0; i < kPollSlices && Waiting(); ++i) usleep(50000);
        std::vector<std::string> now;
        if (!ListKeys(&now)) continue;
        // A removal is looked for first and wins over an insertion found in the same round.
        if (const std::string* gone = FirstMissing(known, now)) {
            // The cached PIN goes with the key, so a login does not outlive its removal.
            ClearLocalPinByPath(gone->c_str());
            return Report(*gone, SKF_DEV_EVENT_REMOVED, szDevName, pulDevNameLen, pulEvent);
        }
        if (const std::string* added = FirstMissing(now, known))
            return Report(*added, SKF_DEV_EVENT_INSERTED, szDevName, pulDevNameLen, pulEvent);
        known.swap(now);
    }
    return SAR_NOT_EVENTERR;
}

ULONG SKF_CancelWaitForDevEvent(void)
{
    __atomic_store_n(&bWait, 0, __ATOMIC_SEQ_CST);
    return SAR_OK;
}

ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize)
{
    if (pulSize == nullptr) return SAR_INVALIDPARAMERR;
    if (!bPresent) {
        // The extra zero byte gives the one-name list its second, closing NUL.
        char list[sizeof kLockLabel + 1] = {0};
        memcpy(list, kLockLabel, sizeof kLockLabel);
        ULONG rv = ukey::skf::CopyOut(list, sizeof list, reinterpret_cast<BYTE*>(szNameList), pulSize);
        return rv == SAR_BUFFER_TOO_SMALL ? SAR_FAIL : rv;
    }
    char list[256] = {0};
    size_t len = sizeof list;
    if (TVN_get_device_list(list, &len) < 0) return SAR_FAIL;
    if (len < 2) len = 2;  // an empty list is two NULs
    ULONG rv = ukey::skf::CopyOut(list, static_cast<uint32_t>(len), reinterpret_cast<BYTE*>(szNameList), pulSize);
    return rv == SAR_BUFFER_TOO_SMALL ? SAR_FAIL : rv;
}

// Presence is tested by trying to connect. A key that cannot be reached is an answer, not an
// error, so the call still returns SAR_OK.
ULONG SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState)
{
    CEntry entry;
    if (szDevName == nullptr || pulDevState == nullptr) return SAR_INVALIDPARAMERR;
    *pulDevState = entry.Connect(szDevName) ? DEV_PRESENT_STATE : DEV_ABSENT_STATE;
    return SAR_OK;
}

}  // extern "C"
