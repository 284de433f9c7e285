// PIN, administrator PIN and external authentication of the simulated key.
#include <openssl/rand.h>
#include <string.h>

#include "SimCrypto.h"
#include "SimKey.h"

namespace simkey {

namespace {

// DES MAC: the first block is the initial value; retail final step for a
// 16-byte key.
Bytes DesMac(const Bytes& key, const Bytes& data)
{
    // The data must hold at least 8 bytes, and callers pad it to a multiple of 8 because the loop
    // leaves out an incomplete last block.
    Bytes chain(data.begin(), data.begin() + 8);
    for (size_t b = 8; b + 8 <= data.size(); b += 8) {
        for (int i = 0; i < 8; ++i) chain[i] ^= data[b + i];
        chain = Des(key.data(), chain.data(), true);
    }
    if (key.size() == 16) {
        chain = Des(key.data() + 8, chain.data(), false);
        chain = Des(key.data(), chain.data(), true);
    }
    // Four bytes are kept because Unblock and ChangeSo compare the result with the last four bytes
    // of their command data.
    chain.resize(4);
    return chain;
}

}  // namespace

// Derives the 8-byte root authentication key from the last 6 of the 15 serial bytes, so a change
// through SetSerial changes this key as well.
Bytes CSimKey::MfKey() const
{
    uint8_t six[6];
    memcpy(six, m_serial.data() + 9, 6);
    six[3] = m_secrets.serialReplace;
    uint8_t div[16], mixed[16];
    // The block is filled as 4 + 1 + 4 + 1 + 6 = 16 bytes. It is first mixed into the root key and
    // then serves as the key that encrypts the result.
    memcpy(div, m_secrets.divWord1, 4);
    div[4] = m_secrets.divFiller;
    memcpy(div + 5, m_secrets.divWord2, 4);
    div[9] = m_secrets.divFiller;
    memcpy(div + 10, six, 6);
    for (int i = 0; i < 16; ++i) mixed[i] = m_secrets.rootKey[i] ^ div[i];
    Bytes cipher;
    for (int b = 0; b < 2; ++b) {  // two-key triple DES, key = the diversification block
        Bytes x = Des(div, mixed + 8 * b, true);
        x = Des(div + 8, x.data(), false);
        x = Des(div, x.data(), true);
        cipher.insert(cipher.end(), x.begin(), x.end());
    }
    Bytes d = Md5(cipher);
    Bytes key(8);
    // The 16-byte digest is folded to 8 bytes, the size of a single DES key.
    for (int i = 0; i < 8; ++i) key[i] = d[i] ^ d[i + 8];
    return key;
}

// Counts a failed try and returns 63Cx with the tries left in the low four bits, so 3 left give
// 63C3. The administrator commands pass null for the flag because they test m_soTries itself.
uint16_t CSimKey::WrongPin(int* tries, bool* blocked)
{
    if (*tries > 0) --*tries;
    if (*tries == 0) {
        if (blocked != nullptr) *blocked = true;
        return 0x63C0;
    }
    return static_cast<uint16_t>(0x63C0 | *tries);
}

CSimKey::SReply CSimKey::VerifyPin(const SApdu& a)
{
    if (m_userBlocked) return {{}, 0x6983};
    bool right;
    if (a.p1 == 0x01) {
        if (a.data.size() != 16 || m_challenge.size() < 8) return {{}, 0x6985};
        Bytes key = Sha1(m_userCipher16);
        Bytes plain = Sm4("ECB", false, key.data(), nullptr, a.data);
        // The decrypted block must be 08 00, the first eight challenge bytes, 80 and five zeros.
        Bytes expect(16, 0);
        expect[0] = 0x08;
        memcpy(expect.data() + 2, m_challenge.data(), 8);
        expect[10] = 0x80;
        right = plain == expect;
        // The challenge is used up whether the PIN was right or not, so the next try needs a new
        // one.
        m_challenge.clear();
    } else {
        right = a.data == m_userCipher6;
    }
    if (!right) return {{}, WrongPin(&m_userTries, &m_userBlocked)};
    m_userTries = m_userMax;
    m_userOk = true;
    return {{}, 0x9000};
}

CSimKey::SReply CSimKey::ChangePin(const SApdu& a)
{
    if (m_userBlocked) return {{}, 0x6983};
    // This branch replaces only m_userCipher6 and the secure one only m_userCipher16, while
    // SetUserPin sets both.
    if (a.cla == 0x80) {  // classic: old, FF, new
        if (a.data.size() != 13 || a.data[6] != 0xFF) return {{}, 0x6700};
        if (!std::equal(m_userCipher6.begin(), m_userCipher6.end(), a.data.begin()))
            return {{}, WrongPin(&m_userTries, &m_userBlocked)};
        m_userCipher6.assign(a.data.begin() + 7, a.data.end());
    } else {  // secure: encrypted block and MAC under the old PIN's key
        if (a.data.size() != 36 || m_challenge.size() < 8) return {{}, 0x6700};
        Bytes key = Sha1(m_userCipher16);
        key.resize(16);
        // header, 32 bytes of the command, 0x80, zeros to 48; sized once
        // (gcc 12 at -O3 takes an insert after the header for a read past it)
        static const uint8_t kHeader[] = {0x84, 0x5E, 0x81, 0x00, 0x24};
        Bytes macInput(48, 0);
        memcpy(macInput.data(), kHeader, sizeof(kHeader));
        memcpy(macInput.data() + sizeof(kHeader), a.data.data(), 32);
        macInput[sizeof(kHeader) + 32] = 0x80;
        // The initial value is eight challenge bytes and eight zeros, which ties the MAC to this
        // one challenge.
        Bytes iv(m_challenge.begin(), m_challenge.begin() + 8);
        iv.resize(16, 0);
        Bytes mac = Sm4("CBC", true, key.data(), iv.data(), macInput);
        m_challenge.clear();
        // The 48 bytes make three cipher blocks, and the MAC is the start of the last one, at
        // offset 32. In the command it follows the 32 encrypted bytes.
        if (!std::equal(mac.begin() + 32, mac.begin() + 36, a.data.begin() + 32))
            return {{}, WrongPin(&m_userTries, &m_userBlocked)};
        Bytes block = Sm4("ECB", false, key.data(), nullptr, Bytes(a.data.begin(), a.data.begin() + 32));
        // The MAC already matched here, so a badly built block gives 6A80 without costing a try.
        if (block[0] != 0x10 || block[1] != 0x00 || block[18] != 0x80) return {{}, 0x6A80};
        m_userCipher16.assign(block.begin() + 2, block.begin() + 18);
    }
    m_userTries = m_userMax;
    return {{}, 0x9000};
}

CSimKey::SReply CSimKey::Unblock(const SApdu& a)
{
    // The data is a 6-byte or 16-byte PIN form followed by a 4-byte MAC, and its length decides
    // which stored form is replaced.
    if (a.data.size() != 10 && a.data.size() != 20) return {{}, 0x6700};
    size_t n = a.data.size() - 4;
    Bytes fold(8);
    for (int i = 0; i < 8; ++i) fold[i] = m_adminKey[i] ^ m_adminKey[i + 8];
    // DesMac takes its first block as the initial value, so eight zeros go in front; no challenge
    // is involved.
    Bytes macInput(8, 0);
    macInput.insert(macInput.end(), a.data.begin(), a.data.begin() + n);
    macInput.push_back(0x80);
    // Rounds 8 + n + 1 up to whole blocks: n = 6 turns 15 into 16, and n = 16 turns 25 into 32.
    macInput.resize((n + 16) / 8 * 8, 0);
    Bytes mac = DesMac(fold, macInput);
    // With no tries left even a correct MAC is refused, so the counter has to be tested before the
    // comparison.
    if (m_soTries == 0) return {{}, 0x6983};
    if (!std::equal(mac.begin(), mac.end(), a.data.begin() + n)) return {{}, WrongPin(&m_soTries, nullptr)};
    m_soTries = m_soMax;
    (n == 6 ? m_userCipher6 : m_userCipher16).assign(a.data.begin(), a.data.begin() + n);
    m_userTries = m_userMax;
    m_userBlocked = false;
    return {{}, 0x9000};
}

CSimKey::SReply CSimKey::ChangeSo(const SApdu& a)
{
    if (a.data.size() != 23 || m_challenge.size() < 4) return {{}, 0x6700};
    Bytes macInput(m_challenge.begin(), m_challenge.begin() + 4);
    macInput.resize(8, 0);
    Bytes header{0x84, 0xD4, 0x01, 0x14, 0x17};
    macInput.insert(macInput.end(), header.begin(), header.end());
    macInput.insert(macInput.end(), a.data.begin(), a.data.begin() + 19);
    macInput.push_back(0x80);
    // The parts add up to 8 + 5 + 19 + 1 = 33 bytes, and 40 is the next multiple of 8.
    macInput.resize(40, 0);
    m_challenge.clear();
    if (m_soTries == 0) return {{}, 0x6983};
    // The whole 16-byte key is used here, so DesMac takes its retail final step; Unblock folds the
    // same key to 8 bytes and skips that step.
    Bytes mac = DesMac(m_adminKey, macInput);
    if (!std::equal(mac.begin(), mac.end(), a.data.begin() + 19)) return {{}, WrongPin(&m_soTries, nullptr)};
    // The first three data bytes are covered by the MAC but not stored; the new key is the 16
    // bytes after them.
    m_adminKey.assign(a.data.begin() + 3, a.data.begin() + 19);
    m_soTries = m_soMax;
    return {{}, 0x9000};
}

CSimKey::SReply CSimKey::Pins(const SApdu& a)
{
    switch (a.ins) {
    case 0x84: {
        // Without Le the challenge has 8 bytes. A shorter one is stored too, so each command that
        // uses it checks the length it needs.
        int n = a.le < 0 ? 8 : a.le;
        m_challenge.assign(n, 0);
        RAND_bytes(m_challenge.data(), n);
        return {m_challenge, 0x9000};
    }
    case 0x82: {
        if (a.data.size() != 8 || m_challenge.size() < 8) return {{}, 0x6985};
        // The current directory decides which key is tested and, below, which flag is set, so the
        // host must select before it authenticates.
        Bytes key = m_curDf == 0 ? MfKey() : Bytes(m_secrets.dirKey, m_secrets.dirKey + 8);
        Bytes expect = Des(key.data(), m_challenge.data(), true);
        m_challenge.clear();
        if (expect != a.data) return {{}, 0x6300};
        (m_curDf == 0 ? m_mfAuth : m_dirAuth) = true;
        return {{}, 0x9000};
    }
    case 0x22:
        if (m_modeUnknown) return {{}, 0x6D00};
        return {{0x00, static_cast<uint8_t>(m_secure ? 0x88 : 0x08)}, 0x9000};
    case 0x20: return VerifyPin(a);
    // Both commands share 5E. ChangePin also takes class 80 for its classic form, so a classic
    // change needs a P1 other than 00 to get there.
    case 0x5E: return a.cla == 0x80 && a.p1 == 0x00 ? Unblock(a) : ChangePin(a);
    case 0xD4: return ChangeSo(a);
    }
    return {{}, 0x6D00};
}

}  // namespace simkey
