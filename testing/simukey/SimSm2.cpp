// SM2 commands of the simulated key.
#include "SimCrypto.h"
#include "SimKey.h"

namespace simkey {

// Runs the SM2 commands and, in Agree, the key agreement. P1 00 mostly means the temporary pair in
// m_tempSm2Pub and m_tempSm2Pri, otherwise the selected file supplies the key; generation and
// Agree find their files by id below the current directory. An empty result from a crypto helper
// is turned into an error status.
CSimKey::SReply CSimKey::Sm2(const SApdu& a)
{
    SNode* ef = CurrentEf();
    switch (a.ins) {
    case 0x32: {
        Bytes pub, pri;
        if (a.p1 == 0xC0 && a.p2 == 0x80) {
            if (!Sm2Generate(&m_tempSm2Pub, &m_tempSm2Pri)) return {{}, 0x6F00};
            return {{}, 0x9000};
        }
        if (!m_userOk) return {{}, 0x6982};
        int pubFile = Child(m_curDf, a.p1 & 0x3F), priFile = Child(m_curDf, a.p2);
        if (pubFile < 0 || priFile < 0) return {{}, 0x6A82};
        if (!Sm2Generate(&pub, &pri)) return {{}, 0x6F00};
        m_nodes[pubFile].sm2Pub = pub;
        // The private file keeps the public key as well, so 34 can export it from either file.
        m_nodes[priFile].sm2Pub = pub;
        m_nodes[priFile].sm2Pri = pri;
        return {{}, 0x9000};
    }
    case 0x34:
        // P2 chooses between the halves of the temporary pair. From a file only the public key is
        // given out.
        if (a.p1 == 0x00) return {a.p2 == 0 ? m_tempSm2Pub : m_tempSm2Pri, 0x9000};
        if (a.p1 != 0x20 || ef == nullptr) return {{}, 0x6982};
        if (ef->sm2Pub.empty()) return {{}, 0x6A88};
        return {ef->sm2Pub, 0x9000};
    case 0x36:
        if (a.p1 == 0x00) {
            (a.p2 == 0 ? m_tempSm2Pub : m_tempSm2Pri) = a.data;
            return {{}, 0x9000};
        }
        if (ef == nullptr) return {{}, 0x6986};
        if (!Allowed(ef->write) && ef->parent != 0) return {{}, 0x6982};
        (a.p2 == 0 ? ef->sm2Pub : ef->sm2Pri) = a.data;
        return {{}, 0x9000};
    case 0x38: {
        // The pointer is null both when temporary encryption is switched off and when no file is
        // selected, and both cases give 6A86.
        const Bytes* pub = a.p1 == 0x00 ? (m_tempEncrypt ? &m_tempSm2Pub : nullptr) : ef ? &ef->sm2Pub : nullptr;
        if (pub == nullptr) return {{}, 0x6A86};
        Bytes c = Sm2Encrypt(*pub, a.data);
        return c.empty() ? SReply{{}, 0x6A80} : SReply{c, 0x9000};
    }
    case 0x3A:
    case 0x3C: {
        const Bytes* pri = a.p1 == 0x00 ? &m_tempSm2Pri : ef ? &ef->sm2Pri : nullptr;
        if (pri == nullptr || pri->empty()) return {{}, 0x6A88};
        // The use right is checked for file keys only; the temporary key works without a login.
        if (a.p1 != 0x00 && !Allowed(ef->use)) return {{}, 0x6982};
        Bytes out = a.ins == 0x3A ? Sm2Decrypt(*pri, a.data) : Sm2Sign(*pri, a.data);
        return out.empty() ? SReply{{}, 0x6A80} : SReply{out, 0x9000};
    }
    case 0x3E: {
        const Bytes* pub = a.p1 == 0x00 ? (m_tempVerify ? &m_tempSm2Pub : nullptr) : ef ? &ef->sm2Pub : nullptr;
        if (pub == nullptr) return {{}, 0x6A86};
        if (a.data.size() != 96) return {{}, 0x6700};
        bool ok = Sm2Verify(*pub, Bytes(a.data.begin(), a.data.begin() + 32), Bytes(a.data.begin() + 32, a.data.end()));
        return {{}, static_cast<uint16_t>(ok ? 0x9000 : 0x6988)};
    }
    }
    return {{}, 0x6D00};
}

// Needs the user PIN and computes a shared key from one command that carries both ids, the peer's
// public keys and the caller's own temporary values. The long-term private key comes from the file
// named by P2.
CSimKey::SReply CSimKey::Agree(const SApdu& a)
{
    if (!m_userOk) return {{}, 0x6982};
    const Bytes& d = a.data;
    if (d.size() < 7 || d[0] != 0x01) return {{}, 0x6A80};
    size_t ownIdLen = d[1] << 8 | d[2], peerIdLen = d[3] << 8 | d[4];
    uint8_t role = d[5];
    int klen = d[6];
    // Seven header bytes and the two ids are followed by 64 + 64 + 32 + 32 = 192 bytes. Two
    // 16-byte ids make 231 in all, and this exact check keeps the iterators below inside the data.
    if (d.size() != 7 + ownIdLen + peerIdLen + 192) return {{}, 0x6700};
    int pubFile = Child(m_curDf, a.p1), priFile = Child(m_curDf, a.p2);
    if (pubFile < 0 || priFile < 0 || m_nodes[priFile].sm2Pri.empty()) return {{}, 0x6A88};
    auto at = d.begin() + 7;
    Bytes ownId(at, at + ownIdLen);
    at += ownIdLen;
    Bytes peerId(at, at + peerIdLen);
    at += peerIdLen;
    Bytes peerTempPub(at, at + 64), peerPub(at + 64, at + 128), ownTempX(at + 128, at + 160), ownTempPri(at + 160, at + 192);
    Bytes zOwn = Sm2Z(ownId, m_nodes[pubFile].sm2Pub), zPeer = Sm2Z(peerId, peerPub);
    // Both sides must feed the two Z values in the same order, so role 0 puts its own first and
    // any other role puts the peer's first.
    Bytes key = Sm2Agree(m_nodes[priFile].sm2Pri, ownTempX, ownTempPri, peerPub, peerTempPub, role == 0 ? zOwn : zPeer,
                         role == 0 ? zPeer : zOwn, klen);
    return key.empty() ? SReply{{}, 0x6A80} : SReply{key, 0x9000};
}

}  // namespace simkey
