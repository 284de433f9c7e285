// TLCP record layer: framing, size limits, SM4-CBC with HMAC-SM3 (explicit
// IV, MAC-then-encrypt) and SM4-GCM protection, socket I/O that never blocks
// the caller more than the socket itself does: on a blocking socket with a
// receive time-out, one call of the caller waits that long in all.
#ifndef QGTLS_TLCPRECORD_H
#define QGTLS_TLCPRECORD_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "CallDeadline.h"
#include "RecordArrival.h"
#include "Sm4Gcm.h"
#include "TlcpCrypto.h"

namespace qgtls {

enum ERecordType : uint8_t {
    RT_CHANGE_CIPHER_SPEC = 20,
    RT_ALERT = 21,
    RT_HANDSHAKE = 22,
    RT_APPLICATION_DATA = 23
};

constexpr uint16_t kTlcpVersion = 0x0101;
constexpr size_t kMaxPlaintext = 16384;
constexpr size_t kMaxCiphertext = kMaxPlaintext + 2048;

enum EIo { IO_OK, IO_WANT_READ, IO_WANT_WRITE, IO_EOF, IO_SYSCALL, IO_FATAL };

/* Random bytes drawn from libcrypto's generator a few hundred at a time: a
   connection takes its hello random and one explicit IV per CBC record from
   here instead of asking the generator for each. */
class CRandomPool {
public:
    ~CRandomPool();
    bool Take(uint8_t* out, size_t length); /* length at most kPoolSize */

    static constexpr size_t kPoolSize = 256;

private:
    uint8_t m_bytes[kPoolSize] = {};
    size_t m_left = 0;
};

class CCipherState {
public:
    explicit CCipherState(CRandomPool* random);
    ~CCipherState();
    CCipherState(const CCipherState&) = delete;
    CCipherState& operator=(const CCipherState&) = delete;

    /* CBC (one key schedule serves either direction): macKey 32 bytes;
       GCM: macKey null and fixedIv 4 bytes. */
    bool Activate(bool gcm, const uint8_t* macKey, const uint8_t key[16], const uint8_t* fixedIv);
    bool Active() const { return m_active; }
    /* Appends the record's protected body to out (left as it was on failure). */
    bool Seal(uint8_t type, const uint8_t* in, size_t length, Bytes* out);
    /* Replaces out with the record's data. False for every kind of bad record
       alike (bad_record_mac), out then empty. */
    bool Open(uint8_t type, const uint8_t* in, size_t length, Bytes* out);

private:
    void Header(uint8_t type, size_t length, uint8_t out[13]) const;
    bool CbcSeal(uint8_t type, const uint8_t* in, size_t length, Bytes* out);
    bool CbcOpen(uint8_t type, const uint8_t* in, size_t length, Bytes* out);
    bool GcmSeal(uint8_t type, const uint8_t* in, size_t length, Bytes* out);
    bool GcmOpen(uint8_t type, const uint8_t* in, size_t length, Bytes* out);

    bool m_active = false;
    bool m_gcm = false;
    CRandomPool* m_random = nullptr;
    uint32_t m_roundKeys[32] = {}; /* CBC */
    CSm4Gcm m_gcmCipher;
    CHmacSm3 m_mac;
    uint8_t m_fixedIv[4] = {};
    uint64_t m_seq = 0;
};

class CTlcpRecordLayer {
public:
    CTlcpRecordLayer() : m_read(&m_random), m_write(&m_random) {}
    void SetFd(int fd)
    {
        m_fd = fd;
        m_arrival.Forget();
    }
    /* A new call of the caller: its wait for input starts afresh; with
       recvMayWait its first wait is the recv itself (CCallDeadline). */
    void BeginCall(bool recvMayWait = false) { m_call.Begin(recvMayWait); }
    int Fd() const { return m_fd; }

    /* One record, opened. On IO_FATAL Reason() and AlertToSend() tell why. */
    EIo ReadRecord(uint8_t* type, Bytes* payload);
    bool Queue(uint8_t type, const uint8_t* data, size_t length);
    EIo Flush();
    /* Acknowledge what arrives next at once rather than after the delayed-ACK
       timer (TCP only; other sockets are left alone). */
    void AckPromptly();
    bool Random(uint8_t* out, size_t length) { return m_random.Take(out, length); }
    bool OutputPending() const { return m_outPos < m_out.size(); }
    bool InputBuffered() const { return m_inEnd > m_inPos; }
    /* The next record has wholly arrived, in the buffer and on the socket. */
    bool RecordWaiting() const
    {
        return m_arrival.WholeRecordArrived(m_fd, m_in.get() + m_inPos, m_inEnd - m_inPos, m_inTaken);
    }
    /* Bytes held for input, read or not: bounded by one read ahead of a record. */
    size_t InputFootprint() const { return m_in ? kInputCapacity : 0; }

    /* Room for a whole record and as much again read ahead. */
    static constexpr size_t kInputCapacity = 2 * (kMaxCiphertext + 5);

    CCipherState& ReadState() { return m_read; }
    CCipherState& WriteState() { return m_write; }
    int Reason() const { return m_reason; }
    uint8_t AlertToSend() const { return m_alert; }
    int SavedErrno() const { return m_errno; }

private:
    EIo Fill(size_t want);

    CRandomPool m_random; /* before the states that use it */
    int m_fd = -1;
    /* kInputCapacity bytes once the first read comes, never zeroed: a
       process's first handshake touches only the pages its records fill.
       Unread bytes are [m_inPos, m_inEnd). */
    std::unique_ptr<uint8_t[]> m_in;
    size_t m_inPos = 0;
    size_t m_inEnd = 0;
    /* Bytes taken from the socket, a running count (SetFd has the gauge
       forget what it knew, not this). */
    uint64_t m_inTaken = 0;
    mutable CRecordArrival m_arrival;
    CCallDeadline m_call;
    Bytes m_out;
    size_t m_outPos = 0;
    CCipherState m_read;
    CCipherState m_write;
    int m_reason = 0;
    uint8_t m_alert = 0;
    int m_errno = 0;
};

} // namespace qgtls

#endif
