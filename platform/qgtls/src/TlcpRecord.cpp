#include "TlcpRecord.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "TlcpAlerts.h"
#include "smalgo.h"

namespace qgtls {

namespace {

constexpr size_t kMac = 32;
constexpr size_t kBlock = 16;
constexpr size_t kGcmExplicit = 8;
constexpr size_t kGcmTag = 16;

void PutSeq(uint64_t seq, uint8_t* out) {
    for (int i = 7; i >= 0; --i) {
        out[i] = uint8_t(seq);
        seq >>= 8;
    }
}

// All ones when a < b (both below 2^63), else zero, without a branch.
size_t LessMask(size_t a, size_t b) { return size_t(0) - ((a - b) >> (sizeof(size_t) * 8 - 1)); }

// All ones when x (below 2^63) is non-zero.
size_t NonZeroMask(size_t x) { return size_t(0) - ((size_t(0) - x) >> (sizeof(size_t) * 8 - 1)); }

// The kernel's generator: libcrypto's own costs its first caller in a
// process more than a whole warm handshake to set up, the system call a few
// microseconds. libcrypto's serves only where the call is missing.
bool SystemRandom(uint8_t* out, size_t length) {
    size_t got = 0;
    while (got < length) {
        ssize_t n = getrandom(out + got, length - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return RAND_bytes(out, int(length)) == 1;
        got += size_t(n);
    }
    return true;
}

} // namespace

CRandomPool::~CRandomPool() { SecureClear(m_bytes, sizeof(m_bytes)); }

bool CRandomPool::Take(uint8_t* out, size_t length) {
    if (length > kPoolSize)
        return false;
    if (length > m_left) {
        if (!SystemRandom(m_bytes, kPoolSize))
            return false;
        m_left = kPoolSize;
    }
    uint8_t* from = m_bytes + kPoolSize - m_left;
    std::memcpy(out, from, length);
    SecureClear(from, length); // given out once only
    m_left -= length;
    return true;
}

CCipherState::CCipherState(CRandomPool* random) : m_random(random) {}

CCipherState::~CCipherState() {
    SecureClear(m_roundKeys, sizeof(m_roundKeys));
}

bool CCipherState::Activate(bool gcm, const uint8_t* macKey, const uint8_t key[16], const uint8_t* fixedIv) {
    m_gcm = gcm;
    m_seq = 0;
    if (gcm) {
        std::memcpy(m_fixedIv, fixedIv, 4);
        if (!m_gcmCipher.SetKey(key))
            return false;
    } else {
        m_mac.Init(macKey, kMac);
        if (SM4_KEY_INIT(key, 16, m_roundKeys, 32) != 1)
            return false;
    }
    m_active = true;
    return true;
}

void CCipherState::Header(uint8_t type, size_t length, uint8_t out[13]) const {
    PutSeq(m_seq, out);
    out[8] = type;
    out[9] = uint8_t(kTlcpVersion >> 8);
    out[10] = uint8_t(kTlcpVersion);
    out[11] = uint8_t(length >> 8);
    out[12] = uint8_t(length);
}

bool CCipherState::Seal(uint8_t type, const uint8_t* in, size_t length, Bytes* out) {
    if (!m_active) {
        out->insert(out->end(), in, in + length);
        return true;
    }
    if (m_seq == UINT64_MAX)
        return false;
    bool ok = m_gcm ? GcmSeal(type, in, length, out) : CbcSeal(type, in, length, out);
    ++m_seq;
    return ok;
}

bool CCipherState::Open(uint8_t type, const uint8_t* in, size_t length, Bytes* out) {
    if (!m_active) {
        out->assign(in, in + length);
        return true;
    }
    bool ok = m_gcm ? GcmOpen(type, in, length, out) : CbcOpen(type, in, length, out);
    ++m_seq;
    // A record refused before it was decrypted leaves nothing either: the
    // caller's buffer may still hold the record before it.
    if (!ok) {
        SecureClear(out->data(), out->size());
        out->clear();
    }
    return ok;
}

bool CCipherState::CbcSeal(uint8_t type, const uint8_t* in, size_t length, Bytes* out) {
    uint8_t header[13];
    Header(type, length, header);
    size_t padLength = kBlock - (length + kMac) % kBlock; // 1..16 bytes, each padLength-1
    size_t bodyLength = length + kMac + padLength;
    size_t at = out->size();
    out->resize(at + kBlock + bodyLength);
    uint8_t* iv = out->data() + at;
    uint8_t* body = iv + kBlock;
    // MAC and encryption in one pass from the caller's data: no plaintext
    // copy is left behind.
    if (!m_random->Take(iv, kBlock) ||
        m_mac.SealSm4Cbc(m_roundKeys, iv, header, sizeof(header), in, length, body) != bodyLength) {
        SecureClear(iv, kBlock + bodyLength);
        out->resize(at);
        return false;
    }
    return true;
}

bool CCipherState::CbcOpen(uint8_t type, const uint8_t* in, size_t length, Bytes* out) {
    // IV, then at least one block holding the MAC and one padding byte.
    if (length < kBlock + ((kMac + 1 + kBlock - 1) / kBlock) * kBlock || length % kBlock != 0)
        return false;
    size_t bodyLength = length - kBlock;
    // Decrypted straight into the caller's buffer, which keeps only the data
    // once every check has passed.
    Bytes& plain = *out;
    plain.resize(bodyLength);
    SM4_X_CBC_DE_MODE(in + kBlock, int(bodyLength), m_roundKeys, in, plain.data());

    // Padding check and MAC position without data-dependent branches.
    size_t pad = plain[bodyLength - 1];
    size_t good = ~LessMask(bodyLength, pad + 1 + kMac); // room for pad, its length byte and the MAC
    size_t toCheck = bodyLength < 256 ? bodyLength : 256;
    for (size_t i = 1; i <= toCheck; ++i) {
        size_t inPad = LessMask(i - 1, pad + 1); // i-th byte from the end belongs to the padding
        good &= ~(inPad & NonZeroMask(size_t(plain[bodyLength - i]) ^ pad));
    }
    size_t dataLength = bodyLength - kMac - 1 - (pad & good);

    uint8_t header[13];
    Header(type, dataLength, header);
    uint8_t mac[kMac];
    const uint8_t* parts[] = {header, plain.data()};
    size_t lengths[] = {13, dataLength};
    m_mac.Compute(parts, lengths, 2, mac);
    // Hash the bytes a shorter record skipped so the work does not depend on the padding.
    size_t extra = (bodyLength - kMac - 1) - dataLength;
    if (extra > 0) {
        CSm3 dummy;
        dummy.Update(plain.data(), extra);
        uint8_t sink[32];
        dummy.Final(sink);
    }
    bool macOk = CRYPTO_memcmp(mac, plain.data() + dataLength, kMac) == 0;
    bool ok = macOk && good == ~size_t(0) && dataLength <= kMaxPlaintext;
    if (ok) {
        plain.resize(dataLength);
    } else {
        SecureClear(plain.data(), plain.size());
        plain.clear();
    }
    return ok;
}

bool CCipherState::GcmSeal(uint8_t type, const uint8_t* in, size_t length, Bytes* out) {
    uint8_t aad[13];
    Header(type, length, aad);
    uint8_t nonce[12];
    std::memcpy(nonce, m_fixedIv, 4);
    PutSeq(m_seq, nonce + 4);
    size_t at = out->size();
    out->resize(at + kGcmExplicit + length + kGcmTag);
    uint8_t* sealed = out->data() + at;
    std::memcpy(sealed, nonce + 4, kGcmExplicit);
    if (m_gcmCipher.Seal(nonce, aad, 13, in, length, sealed + kGcmExplicit, sealed + kGcmExplicit + length))
        return true;
    out->resize(at);
    return false;
}

bool CCipherState::GcmOpen(uint8_t type, const uint8_t* in, size_t length, Bytes* out) {
    if (length < kGcmExplicit + kGcmTag)
        return false;
    size_t dataLength = length - kGcmExplicit - kGcmTag;
    if (dataLength > kMaxPlaintext)
        return false;
    uint8_t aad[13];
    Header(type, dataLength, aad);
    uint8_t nonce[12];
    std::memcpy(nonce, m_fixedIv, 4);
    std::memcpy(nonce + 4, in, kGcmExplicit);
    out->resize(dataLength);
    if (!m_gcmCipher.Open(nonce, aad, 13, in + kGcmExplicit, dataLength, in + kGcmExplicit + dataLength,
                          out->data())) {
        out->clear();
        return false;
    }
    return true;
}

EIo CTlcpRecordLayer::Fill(size_t want) {
    while (m_inEnd - m_inPos < want) {
        // Only a part of one record is ever left unread: move it to the front
        // so the buffer never grows past one read ahead of a record.
        if (m_inPos > 0) {
            std::memmove(m_in.get(), m_in.get() + m_inPos, m_inEnd - m_inPos);
            m_inEnd -= m_inPos;
            m_inPos = 0;
        }
        if (!m_in)
            m_in.reset(new (std::nothrow) uint8_t[kInputCapacity]);
        if (!m_in) {
            m_errno = ENOMEM;
            return IO_SYSCALL;
        }
        ssize_t n = m_call.Recv(m_fd, m_in.get() + m_inEnd, kInputCapacity - m_inEnd);
        if (n > 0) {
            m_inEnd += size_t(n);
            m_inTaken += uint64_t(n);
            continue;
        }
        if (n == 0)
            return IO_EOF;
        m_errno = errno;
        return errno == EAGAIN || errno == EWOULDBLOCK ? IO_WANT_READ : IO_SYSCALL;
    }
    return IO_OK;
}

EIo CTlcpRecordLayer::ReadRecord(uint8_t* type, Bytes* payload) {
    EIo io = Fill(5);
    if (io != IO_OK)
        return io;
    const uint8_t* h = m_in.get() + m_inPos;
    size_t length = size_t(h[3]) << 8 | h[4];
    uint16_t version = uint16_t(h[1] << 8 | h[2]);
    if (h[0] < RT_CHANGE_CIPHER_SPEC || h[0] > RT_APPLICATION_DATA) {
        m_reason = SSL_R_UNEXPECTED_RECORD;
        m_alert = ALERT_UNEXPECTED_MESSAGE;
        return IO_FATAL;
    }
    // A standard-TLS server answers with its own version in an alert; read that alert.
    if (version != kTlcpVersion && !(h[0] == RT_ALERT && h[1] == 3)) {
        m_reason = SSL_R_WRONG_VERSION_NUMBER;
        m_alert = ALERT_PROTOCOL_VERSION;
        return IO_FATAL;
    }
    if (length > (m_read.Active() ? kMaxCiphertext : kMaxPlaintext)) {
        m_reason = SSL_R_ENCRYPTED_LENGTH_TOO_LONG;
        m_alert = ALERT_RECORD_OVERFLOW;
        return IO_FATAL;
    }
    io = Fill(5 + length);
    if (io != IO_OK)
        return io == IO_EOF ? IO_EOF : io;
    h = m_in.get() + m_inPos;
    *type = h[0];
    bool ok = m_read.Open(h[0], h + 5, length, payload);
    m_inPos += 5 + length;
    if (!ok) {
        m_reason = SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC;
        m_alert = ALERT_BAD_RECORD_MAC;
        return IO_FATAL;
    }
    if (payload->size() > kMaxPlaintext) {
        m_reason = SSL_R_DATA_LENGTH_TOO_LONG;
        m_alert = ALERT_RECORD_OVERFLOW;
        return IO_FATAL;
    }
    return IO_OK;
}

bool CTlcpRecordLayer::Queue(uint8_t type, const uint8_t* data, size_t length) {
    do {
        // Each record is sealed straight behind its header in the output, so
        // header and body leave in one send.
        size_t n = length < kMaxPlaintext ? length : kMaxPlaintext;
        size_t at = m_out.size();
        m_out.resize(at + 5);
        if (!m_write.Seal(type, data, n, &m_out)) {
            m_out.resize(at);
            return false;
        }
        size_t sealed = m_out.size() - at - 5;
        uint8_t* header = m_out.data() + at;
        header[0] = type;
        header[1] = uint8_t(kTlcpVersion >> 8);
        header[2] = uint8_t(kTlcpVersion);
        header[3] = uint8_t(sealed >> 8);
        header[4] = uint8_t(sealed);
        data += n;
        length -= n;
    } while (length > 0);
    return true;
}

EIo CTlcpRecordLayer::Flush() {
    while (m_outPos < m_out.size()) {
        ssize_t n = send(m_fd, m_out.data() + m_outPos, m_out.size() - m_outPos, MSG_NOSIGNAL);
        if (n > 0) {
            m_outPos += size_t(n);
            continue;
        }
        m_errno = errno;
        if (n < 0 && errno == EINTR)
            continue;
        return (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ? IO_WANT_WRITE : IO_SYSCALL;
    }
    m_out.clear();
    m_outPos = 0;
    return IO_OK;
}

void CTlcpRecordLayer::AckPromptly() {
    int on = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof(on));
}

} // namespace qgtls
