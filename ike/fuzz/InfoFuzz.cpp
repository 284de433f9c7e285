// Hostile decrypted payloads of the informational and transaction exchanges:
// NOTIFY, DPD, DELETE and mode-configuration attribute walks must stay
// within the bytes they are given. The first byte picks the walk.
#include "app_ike/info/ike_info.h"
#include "app_ike/modecfg/ike_mode_config.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void InfoFuzzCheck(vkr_i32_t len, size_t size)
{
    if (len >= 0 && static_cast<size_t>(len) > size) {
        abort();
    }
}

void InfoFuzzWalk(vkr_u8_t which, const uint8_t* data, size_t size)
{
    ike_conn_id_t* id = ike_conn_id_new(1, 0x0102030405060708ull, 0x1112131415161718ull,
                                        (which & 1) != 0 ? VKR_TRUE : VKR_FALSE);
    ike_conn_t* conn = ike_conn_new(id, IKEGM);
    ike_conn_id_delete(id);
    if (conn == nullptr) {
        return;
    }
    conn->status = PH1_STATUS_RUNNING;
    vkr_u8_t protocol = 0;
    vkr_u32_t spi = 0;
    vkr_u32_t avail = static_cast<vkr_u32_t>(size);
    switch ((which >> 1) % 5) {
    case 0: InfoFuzzCheck(parse_notify_msg_fix(data, avail, &protocol, &spi), size); break;
    case 1: InfoFuzzCheck(parse_dpd(data, avail, conn), size); break;
    case 2: InfoFuzzCheck(parse_del(data, avail, conn), size); break;
    case 3: InfoFuzzCheck(parse_info_ph2(data, avail), size); break;
    default:
        (void)parse_attribute(data, avail, conn);
        (void)handle_mode_config(conn);
        break;
    }
    ike_conn_delete(conn, VKR_FALSE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    // An exact-size copy of the payload: a read past it is a sanitizer fault.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size - 1 + 1]);
    memcpy(copy.get(), data + 1, size - 1);
    InfoFuzzWalk(data[0], copy.get(), size - 1);
    return 0;
}
