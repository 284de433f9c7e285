// Per-process cache of verified PINs, wiped when cleared and at exit.
#include <string.h>

#include <mutex>

#include "PinCacheInternal.h"
#include "TvnSupport.h"

namespace {

// Holds a fixed table of PINs by device serial, with one user and one administrator PIN in each
// record. Writing reuses the record of the serial, or else takes a free one; reading copies a PIN
// out, and clearing wipes whole records by serial or by device path. These operations run under
// g_cacheLock, and an empty serial marks a free record.
LocalPinEntry localPinData[TVN_PIN_CACHE_SIZE];
// The key-removal path clears without the process lock; this keeps it
// from racing a write.
std::mutex g_cacheLock;

void Wipe(void* p, size_t n)
{
    // Unlike a plain memset, explicit_bzero is not optimized away when the memory is not read
    // again.
    explicit_bzero(p, n);
}

void CopyField(char* field, size_t room, const char* value)
{
    Wipe(field, room);
    // Copying at most room - 1 bytes after the wipe leaves a terminating NUL.
    if (value != nullptr) strncpy(field, value, room - 1);
}

char* PinField(LocalPinEntry& e, int pinKind)
{
    return pinKind != 0 ? e.userPin : e.soPin;
}

char* OtherPinField(LocalPinEntry& e, int pinKind)
{
    return pinKind != 0 ? e.soPin : e.userPin;
}

template <typename Match>
int32_t ClearWhere(const char* key, Match match)
{
    // An empty key is refused because it would match unused records. A key that matches nothing
    // still returns 0.
    if (key == nullptr || key[0] == '\0') return -1;
    std::lock_guard<std::mutex> lock(g_cacheLock);
    for (LocalPinEntry& e : localPinData)
        if (match(e)) Wipe(&e, sizeof e);
    return 0;
}

// Its destructor runs at normal process exit and wipes the table.
struct CExitWipe {
    ~CExitWipe() { ukey::WipeAllLocalPins(); }
} g_exitWipe;

}  // namespace

namespace ukey {

void WipeAllLocalPins()
{
    std::lock_guard<std::mutex> lock(g_cacheLock);
    Wipe(localPinData, sizeof localPinData);
}

const LocalPinEntry* LocalPinTable()
{
    return localPinData;
}

}  // namespace ukey

extern "C" {

QG_EXPORT int32_t WriteLocalPin(const char* serial, const char* devicePath, int pinKind, const char* pin)
{
    if (serial == nullptr || serial[0] == '\0') return -1;
    std::lock_guard<std::mutex> lock(g_cacheLock);
    LocalPinEntry* slot = nullptr;
    for (LocalPinEntry& e : localPinData)
        if (strcmp(e.serial, serial) == 0) {
            slot = &e;
            break;
        }
    bool fresh = slot == nullptr;
    for (int i = 0; slot == nullptr && i < TVN_PIN_CACHE_SIZE; ++i)
        if (localPinData[i].serial[0] == '\0') slot = &localPinData[i];
    // With the table full, the last record is given up for the new serial.
    if (slot == nullptr) slot = &localPinData[TVN_PIN_CACHE_SIZE - 1];
    if (fresh) {
        CopyField(slot->serial, sizeof slot->serial, serial);
        // A record taken over from another key may still hold that key's other PIN, which must not
        // appear under the new serial. A record found by serial keeps its other PIN.
        Wipe(OtherPinField(*slot, pinKind), sizeof slot->userPin);
    }
    CopyField(slot->devicePath, sizeof slot->devicePath, devicePath);
    CopyField(PinField(*slot, pinKind), sizeof slot->userPin, pin);
    return 0;
}

QG_EXPORT int32_t ReadLocalPin(const char* serial, int pinKind, char* out)
{
    if (serial == nullptr || serial[0] == '\0' || out == nullptr) return -1;
    std::lock_guard<std::mutex> lock(g_cacheLock);
    for (LocalPinEntry& e : localPinData)
        if (strcmp(e.serial, serial) == 0) {
            // Copies the whole field, so out needs room for sizeof userPin bytes. If only the
            // other kind was stored, the result is 0 with an empty string.
            memcpy(out, PinField(e, pinKind), sizeof e.userPin);
            return 0;
        }
    return -1;
}

QG_EXPORT int32_t ClearLocalPin(const char* serial)
{
    return ClearWhere(serial, [&](const LocalPinEntry& e) { return strcmp(e.serial, serial) == 0; });
}

QG_EXPORT int32_t ClearLocalPinByPath(const char* devicePath)
{
    return ClearWhere(devicePath, [&](const LocalPinEntry& e) { return strcmp(e.devicePath, devicePath) == 0; });
}

}  // extern "C"
