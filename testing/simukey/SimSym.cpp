// Cipher and SM3 commands of the simulated key. The fixture has no SM1 or
// SSF33, so every algorithm byte runs SM4: the tests check the command
// paths and the chunking, not those ciphers.
#include "SimCrypto.h"
#include "SimKey.h"

namespace simkey {

CSimKey::SReply CSimKey::Cipher(const SApdu& a)
{
    // Three layouts meet here. 0xF3 carries the key at offset 0 and then the blocks; 0xE3 has an
    // algorithm byte first, so its head is 1 + 16 = 17; 0xE1 adds a 16-byte IV after the key, so 1
    // + 16 + 16 = 33.
    bool longForm = a.ins != 0xF3;
    if (longForm && !m_long) return {{}, 0x6D00};
    size_t head = a.ins == 0xE1 ? 33 : a.ins == 0xE3 ? 17 : 16;
    if (a.data.size() < head || (a.data.size() - head) % 16 != 0) return {{}, 0x6700};
    Bytes payload(a.data.begin() + head, a.data.end());
    const uint8_t* key = a.data.data() + (longForm ? 1 : 0);
    Bytes out;
    if (a.ins == 0xE1) {
        const char* mode = a.p1 == 2 ? "OFB" : "CBC";
        out = Sm4(mode, a.p1 != 1, key, a.data.data() + 17, payload);
    } else {
        out = Sm4("ECB", a.p1 == 0, key, nullptr, payload);
    }
    return {out, 0x9000};
}

CSimKey::SReply CSimKey::Hash(const SApdu& a)
{
    if (a.ins == 0x48) {
        if (a.p1 == 0x03) {
            // Byte 1 holds the ID length: with 0x10 there, bytes 2 to 17 are the ID and the rest
            // is the public key.
            if (a.data.size() < 2 || a.data[0] != 0 || a.data.size() < 2u + a.data[1]) return {{}, 0x6700};
            Bytes id(a.data.begin() + 2, a.data.begin() + 2 + a.data[1]);
            m_zValue = Sm2Z(id, Bytes(a.data.begin() + 2 + a.data[1], a.data.end()));
            return {{}, 0x9000};
        }
        if (a.data.size() > 64 || (a.p1 != 2 && a.p1 != 4)) return {{}, 0x6700};
        // P2 0 and 1 start a new message, 0 and 3 return its digest. Pieces of 64, 64 and 10 bytes
        // sent with P2 1, 2, 3 hash as 138 bytes.
        if (a.p2 == 0 || a.p2 == 1) m_shortHash = a.p1 == 4 ? m_zValue : Bytes();
        m_shortHash.insert(m_shortHash.end(), a.data.begin(), a.data.end());
        if (a.p2 == 0 || a.p2 == 3) return {Sm3(m_shortHash), 0x9000};
        return {{}, 0x9000};
    }
    if (!m_long) return {{}, 0x6D00};
    switch (a.p2) {
    case 0:
        m_longHash.clear();
        if (a.data.size() > 64) {
            // Byte 0 is skipped and the last 64 bytes are the public key, so 81 bytes hold a
            // 16-byte ID.
            Bytes id(a.data.begin() + 1, a.data.end() - 64);
            m_longHash = Sm2Z(id, Bytes(a.data.end() - 64, a.data.end()));
        }
        return {{}, 0x9000};
    case 1:
        if (a.data.empty() || a.data[0] != 0) return {{}, 0x6700};
        m_longHash.insert(m_longHash.end(), a.data.begin() + 1, a.data.end());
        return {{}, 0x9000};
    case 2: return {Sm3(m_longHash), 0x9000};
    }
    return {{}, 0x6A86};
}

}  // namespace simkey
