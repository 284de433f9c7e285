// The phase-1 connection table over a loaded crypto factory, with datagrams
// built byte by byte as a peer would send them.
#ifndef IKE_TESTS_IKE_CONN_TABLE_FIXTURE_H
#define IKE_TESTS_IKE_CONN_TABLE_FIXTURE_H

#include "app_ike/conn/ike_conn_manager.h"
#include "base/atomics.h"

#include "IkeCryptoFixture.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

struct IkeConnTableHeader {
    uint64_t ck_i;
    uint64_t ck_r;
    uint8_t version;
    uint8_t exchange;
    uint32_t message_id;
    size_t body; // payload bytes after the header
};

class IkeConnTableFixture : public IkeCryptoFixture {
protected:
    void SetUp() override
    {
        IkeCryptoFixture::SetUp();
        ASSERT_EQ(0, atomics_init());
        vchar_hash_seed();
        ASSERT_EQ(0, ike_conn_mgr_init());
    }

    void TearDown() override
    {
        EXPECT_EQ(0, ike_conn_mgr_flush(VKR_TRUE));
        EXPECT_EQ(0u, ike_conn_mgr_get_count());
        EXPECT_EQ(0u, ike_conn_mgr_get_half_open_count(nullptr));
        EXPECT_EQ(0, ike_conn_mgr_final());
        atomics_final();
        IkeCryptoFixture::TearDown();
    }

    static std::string Datagram(const IkeConnTableHeader& h)
    {
        std::string d(28 + h.body, '\0');
        uint32_t id = htonl(h.message_id);
        uint32_t len = htonl(static_cast<uint32_t>(d.size()));
        memcpy(&d[0], &h.ck_i, 8);
        memcpy(&d[8], &h.ck_r, 8);
        d[16] = 1; // SA payload follows
        d[17] = static_cast<char>(h.version);
        d[18] = static_cast<char>(h.exchange);
        memcpy(&d[20], &id, 4);
        memcpy(&d[24], &len, 4);
        for (size_t i = 0; i < h.body; i++) {
            d[28 + i] = static_cast<char>(h.ck_i + i);
        }
        return d;
    }

    // A first main-mode message of the GM version.
    static std::string First(uint64_t ck_i) { return Datagram({ck_i, 0, 0x11, 2, 0, 40}); }

    // The table keeps no pointer into the message: it is freed at once.
    static ike_conn_t* Receive(const std::string& bytes, const char* src, const char* dst = "198.51.100.7")
    {
        packet_t* p = packet_new_from_data(host_new_from_string_and_port(src, 500),
                                           host_new_from_string_and_port(dst, 500),
                                           vchar_new_data(bytes.data(), static_cast<vkr_u32_t>(bytes.size())));
        message_t* m = message_new_from_packet(p);
        if (m == nullptr) {
            packet_delete(p);
            ADD_FAILURE() << "datagram not parsed";
            return nullptr;
        }
        ike_conn_t* conn = ike_conn_mgr_checkout_by_message(m);
        message_delete(m);
        return conn;
    }

    static host_t* Host(const char* text) { return host_new_from_string_and_port(text, 500); }
};

#endif
