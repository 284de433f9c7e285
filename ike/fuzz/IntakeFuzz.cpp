// Hostile datagrams through the transport's intake and on to the connection
// table, as the receive loop hands them over but without sockets: the
// keep-alive and marker rules, the length and header checks, the version
// and first-message rules, then the look-up or creation of the responder's
// connection. A connection created for a datagram is removed again, and
// whatever the datagram, the table must be empty afterwards. First byte:
// bit 0 the responder role, bit 1 the datagram arrives on port 4500, bit 2
// IPv6 addresses, bit 3 half-open limits of one; the rest is the datagram.
#include "app_ike/conn/ike_conn_manager.h"
#include "app_ike/crypto/crypto.h"
#include "app_ike/network/ike_network.h"
#include "base/host.h"
#include "base/ike_message.h"
#include "base/vchar.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

bool IntakeFuzzReady()
{
    // SHA-1 of first messages comes from the crypto layer
    static const bool ready = crypto_init() == 0 && crypto_load_plugins() && ike_conn_mgr_init() == 0;
    return ready;
}

void IntakeFuzzOne(uint8_t mode, const uint8_t* data, size_t size)
{
    ike_network_t net = {};
    net.initiator_only = (mode & 1) ? VKR_FALSE : VKR_TRUE;
    net.peer_half_open_limit = (mode & 8) ? 1 : IKE_NETWORK_PEER_HALF_OPEN;
    net.global_half_open_limit = (mode & 8) ? 1 : IKE_NETWORK_GLOBAL_HALF_OPEN;
    const vkr_u16_t port = (mode & 2) ? 4500 : IKE_NETWORK_PORT;
    const bool v6 = (mode & 4) != 0;
    host_t* src = host_new_from_string_and_port(v6 ? "2001:db8::1" : "192.0.2.1", port);
    host_t* dst = host_new_from_string_and_port(v6 ? "2001:db8::2" : "192.0.2.2", port);
    vchar_t bytes = vchar_new_data(data, static_cast<vkr_u32_t>(size));
    packet_t* packet = src != nullptr && dst != nullptr ? packet_new_from_data(src, dst, bytes) : nullptr;
    if (packet == nullptr) {
        host_delete(src);
        host_delete(dst);
        vchar_delete(&bytes);
        return;
    }
    message_t* msg = ike_network_accept_packet_on(&net, packet);
    if (msg != nullptr) {
        ike_conn_t* conn = ike_conn_mgr_checkout_by_message(msg);
        if (conn != nullptr) {
            ike_conn_mgr_checkin_and_delete(conn);
        }
        message_delete(msg);
    }
    if (ike_conn_mgr_get_count() != 0 || ike_conn_mgr_get_half_open_count(nullptr) != 0) {
        abort(); // a datagram left a connection behind
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || !IntakeFuzzReady()) {
        return 0;
    }
    IntakeFuzzOne(data[0], data + 1, size - 1);
    return 0;
}
