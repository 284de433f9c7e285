// RSA commands of the simulated key; numbers travel least significant byte first.
#include <algorithm>

#include "SimCrypto.h"
#include "SimKey.h"

namespace simkey {

namespace {

// Generates, exports, imports and applies RSA keys, held either in m_tempRsa or in a file. Each
// key is a map from part number to bytes, most significant first, and Reversed turns the order
// wherever a number enters or leaves. Generation finds its files by id, while the other commands
// take the selected file or, with P1 00, the temporary key.
Bytes Reversed(Bytes v)
{
    std::reverse(v.begin(), v.end());
    return v;
}

}  // namespace

CSimKey::SReply CSimKey::Rsa(const SApdu& a)
{
    SNode* ef = CurrentEf();
    switch (a.ins) {
    case 0xD0: {
        // P1 C0 with P2 80 asks for a temporary 2048-bit pair, and P1 80 for a 1024-bit one;
        // neither needs the user PIN.
        bool temp = a.p2 == 0x80 && (a.p1 == 0x80 || a.p1 == 0xC0);
        int bits = (a.p1 & 0x40) ? 2048 : 1024;
        if (temp) {
            m_tempRsa.c.clear();
            return RsaGenerate(bits, &m_tempRsa.c) ? SReply{{}, 0x9000} : SReply{{}, 0x6F00};
        }
        if (!m_userOk) return {{}, 0x6982};
        int pubFile = Child(m_curDf, a.p1 & 0x3F), priFile = Child(m_curDf, a.p2);
        if (pubFile < 0 || priFile < 0) return {{}, 0x6A82};
        std::map<int, Bytes> parts;
        if (!RsaGenerate(bits, &parts)) return {{}, 0x6F00};
        m_nodes[priFile].rsa.c = parts;
        // The public file gets parts 1 and 2 only, so an export of another part from it ends in
        // 6A88.
        m_nodes[pubFile].rsa.c = {{1, parts[1]}, {2, parts[2]}};
        return {{}, 0x9000};
    }
    case 0xD8: {
        const SRsaParts* src = a.p1 == 0x00 ? &m_tempRsa : (a.p1 == 0x20 && ef != nullptr) ? &ef->rsa : nullptr;
        if (src == nullptr) return {{}, 0x6982};
        auto it = src->c.find(a.p2);
        if (it == src->c.end()) return {{}, 0x6A88};
        return {Reversed(it->second), 0x9000};
    }
    case 0xD2: {
        SRsaParts* dst = a.p1 == 0x00 ? &m_tempRsa : ef != nullptr ? &ef->rsa : nullptr;
        if (dst == nullptr) return {{}, 0x6986};
        // Files directly below the root skip the write check. The pointer is valid here, since a
        // missing file already returned 6986.
        if (a.p1 != 0x00 && ef->parent != 0 && !Allowed(ef->write)) return {{}, 0x6982};
        dst->c[a.p2] = Reversed(a.data);
        return {{}, 0x9000};
    }
    case 0xF6:
    case 0xF8: {
        const SRsaParts* key = a.p1 == 0x00 ? &m_tempRsa : ef != nullptr ? &ef->rsa : nullptr;
        if (key == nullptr) return {{}, 0x6A88};
        // Only the private operation on a file asks for the use right; F6 and the temporary key do
        // not.
        if (a.ins == 0xF8 && a.p1 != 0x00 && !Allowed(ef->use)) return {{}, 0x6982};
        Bytes in = Reversed(a.data);
        Bytes out = a.ins == 0xF6 ? RsaPublic(key->c, in) : RsaPrivate(key->c, in, static_cast<int>(in.size()));
        return out.empty() ? SReply{{}, 0x6A80} : SReply{Reversed(out), 0x9000};
    }
    }
    return {{}, 0x6D00};
}

}  // namespace simkey
