// File system commands of the simulated key.
#include "SimKey.h"

namespace simkey {

// Runs the file commands on a flat node table in which each node names its parent by index and
// node 0 is the root. Select, create and delete move m_curDf and m_curEf, which the RSA and SM2
// commands use as well, so a file must be selected or just created before it can be read or
// written. Allowed checks the right stored with a file, and CreateAllowed checks the current
// directory; both go by the login flags.
bool CSimKey::Allowed(ERight r) const
{
    switch (r) {
    case ERight::Free: return true;
    case ERight::Auth: return m_userOk || m_mfAuth || m_dirAuth;
    case ERight::User: return m_userOk;
    case ERight::Never: return false;
    }
    return false;
}

bool CSimKey::CreateAllowed() const
{
    return m_curDf == 0 ? m_mfAuth : (m_mfAuth || m_dirAuth);
}

// A deleted node stays in the table with type 0, so a valid index alone does not prove that the
// file still exists.
SNode* CSimKey::CurrentEf()
{
    if (m_curEf < 0 || m_nodes[m_curEf].type == 0) return nullptr;
    return &m_nodes[m_curEf];
}

CSimKey::SReply CSimKey::Files(const SApdu& a)
{
    auto id16 = [&](size_t at) { return static_cast<uint16_t>(a.data[at] << 8 | a.data[at + 1]); };
    if (a.ins == 0xA4) {
        if (a.p1 == 0x00) {
            m_curDf = 0;
            m_curEf = -1;
            return {{}, 0x9000};
        }
        if (a.data.size() != 2) return {{}, 0x6700};
        if (a.p1 == 0x01) {
            int dir = Child(m_curDf, id16(0));
            // A directory missing below the current one is looked up below the root, so a
            // neighbour can be selected without going back first.
            if (dir < 0) dir = Child(0, id16(0));
            if (dir < 0 || !m_nodes[dir].IsDir()) return {{}, 0x6A82};
            m_curDf = dir;
            m_curEf = -1;
            return {{}, 0x9000};
        }
        int ef = Child(m_curDf, id16(0));
        if (ef < 0 || m_nodes[ef].IsDir()) return {{}, 0x6A82};
        m_curEf = ef;
        return {{}, 0x9000};
    }
    if (a.ins == 0xE0) {
        if (!CreateAllowed()) return {{}, 0x6982};
        if (a.data.size() < 4) return {{}, 0x6700};
        if (Child(m_curDf, id16(0)) >= 0) return {{}, 0x6A89};
        SNode n;
        n.id = id16(0);
        n.type = a.p2;
        n.parent = m_curDf;
        // For type 3 the second pair of bytes is the size: 00 20 gives 32 bytes of FF.
        if (a.p2 == 0x03) n.data.assign(id16(2), 0xFF);
        if (a.p2 == 0x11 || a.p2 == 0x19) n.use = m_curDf == 0 ? ERight::Free : ERight::User;
        m_nodes.push_back(n);
        int index = static_cast<int>(m_nodes.size()) - 1;
        if (n.IsDir()) {
            m_curDf = index;
            m_curEf = -1;
        } else {
            m_curEf = index;
        }
        return {{}, 0x9000};
    }
    if (a.ins == 0xE4) {
        if (a.data.size() != 2) return {{}, 0x6700};
        if (!CreateAllowed()) return {{}, 0x6982};
        int ef = Child(m_curDf, id16(0));
        if (ef < 0) return {{}, 0x6A82};
        // The slot is kept because parent links, m_curDf and m_curEf are indexes, which erasing a
        // node would shift.
        m_nodes[ef].type = 0;
        m_nodes[ef].parent = -1;
        if (m_curEf == ef) m_curEf = -1;
        return {{}, 0x9000};
    }
    if (a.ins == 0xCE) {
        if (!(m_dirAuth || m_mfAuth)) return {{}, 0x6982};
        for (SNode& n : m_nodes)
            if (n.parent == m_curDf) {
                n.type = 0;
                n.parent = -1;
            }
        m_curEf = -1;
        return {{}, 0x9000};
    }
    SNode* ef = CurrentEf();
    if (ef == nullptr) return {{}, 0x6986};
    if (ef->type != 0x03) return {{}, 0x6981};
    size_t offset = static_cast<size_t>(a.p1) << 8 | a.p2;
    if (a.ins == 0xB0) {
        size_t n = a.le < 0 ? 256 : static_cast<size_t>(a.le);
        // A read past the end is refused, not shortened: without Le, 256 bytes are asked for, so a
        // 32-byte file gives 6B00.
        if (offset + n > ef->data.size()) return {{}, 0x6B00};
        return {Bytes(ef->data.begin() + offset, ef->data.begin() + offset + n), 0x9000};
    }
    if (!Allowed(ef->write)) return {{}, 0x6982};
    if (offset + a.data.size() > ef->data.size()) return {{}, 0x6B00};
    std::copy(a.data.begin(), a.data.end(), ef->data.begin() + offset);
    return {{}, 0x9000};
}

}  // namespace simkey
