#include "TlcpKeyTables.h"

#include <cstring>

#include "TlcpMemo.h"

namespace qgtls {

namespace {

struct SKeyUse {
    uint8_t point[65] = {};
    KeyTable table; // null until the key's second use
};

CMemo<SKeyUse, 8>& Uses() {
    static auto* memo = new CMemo<SKeyUse, 8>; // outlives exit handlers
    return *memo;
}

void FreeTable(const SM2_KEY_TABLE* table) { SM2_KEY_TABLE_Free(const_cast<SM2_KEY_TABLE*>(table)); }

} // namespace

KeyTable KeyTableFor(const uint8_t point[65]) {
    if (point[0] != 0x04)
        return nullptr;
    auto same = [point](const SKeyUse& e) { return std::memcmp(e.point, point, 65) == 0; };
    bool seen = false;
    KeyTable table;
    Uses().Find(same, [&](const SKeyUse& e) {
        seen = true;
        table = e.table;
    });
    if (table)
        return table;
    if (!seen) {
        Uses().Add([point](SKeyUse& e) {
            std::memcpy(e.point, point, 65);
            e.table.reset();
        });
        return nullptr;
    }
    // Made outside the lock; a thread that raced us to it keeps its own.
    SM13_ECC_PUBLIC_KEY pub;
    std::memcpy(pub.Qx, point + 1, 32);
    std::memcpy(pub.Qy, point + 33, 32);
    SM2_KEY_TABLE* made = SM2_KEY_TABLE_New(&pub);
    if (!made)
        return nullptr;
    table = KeyTable(made, FreeTable);
    Uses().Find(same, [&table](SKeyUse& e) {
        if (!e.table)
            e.table = table;
    });
    return table;
}

} // namespace qgtls
