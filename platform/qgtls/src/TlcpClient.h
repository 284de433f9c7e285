// The TLCP client handshake and application data on one socket.
#ifndef QGTLS_TLCPCLIENT_H
#define QGTLS_TLCPCLIENT_H

#include <openssl/x509.h>

#include "TlcpRecord.h"
#include "TlsBackend.h"

namespace qgtls {

class CTlcpClient : public CTlsBackend {
public:
    explicit CTlcpClient(CTlsContext* ctx);
    ~CTlcpClient() override;

    int SetFd(int fd) override;
    int GetFd() const override { return m_record.Fd(); }
    int SetSession(CTlsSession* session) override;
    CTlsSession* Get0Session() override { return m_session; }
    int SessionReused() const override { return m_resumed ? 1 : 0; }
    int DoHandshake() override;
    int Read(void* buffer, int length) override;
    int Write(const void* buffer, int length) override;
    int Pending() const override { return int(m_appData.size() - m_appPos); }
    int RecordWaiting() const override { return m_record.RecordWaiting() ? 1 : 0; }
    int GetError(int result) const override;
    int Shutdown() override;
    void SetShutdown(int mode) override { m_shutdown = mode; }
    long GetVerifyResult() const override { return m_verifyResult; }
    X509* Get1PeerCertificate() const override;
    uint16_t NegotiatedSuite() const override { return m_suite; }
    const char* Version() const override { return "TLCP"; }

private:
    enum EState {
        ST_START,
        ST_SERVER_HELLO,
        ST_CERTIFICATE,
        ST_KEY_EXCHANGE,
        ST_REQUEST_OR_DONE,
        ST_HELLO_DONE,
        ST_SERVER_CCS,
        ST_SERVER_FINISHED,
        ST_FLUSH_FINAL,
        ST_DONE,
        ST_FAILED
    };
    enum EStep { STEP_NEXT, STEP_BLOCKED, STEP_FAILED };

    EStep Step();
    EStep SendClientHello();
    EStep OnServerHello(const Bytes& body);
    EStep OnCertificate(const Bytes& body);
    EStep OnKeyExchange(const Bytes& body);
    EStep OnRequestOrDone(uint8_t type, const Bytes& body);
    EStep SendClientFlight();
    EStep OnServerFinished(const Bytes& body);
    bool SendChangeCipherAndFinished();

    /* Next handshake message, or the change-cipher-spec marker (type 0). */
    EIo NextMessage(uint8_t* type, Bytes* body);
    EIo HandleRecord(uint8_t type, const Bytes& payload);
    /* Records that bring nothing are allowed a few in a row, not a stream. */
    EIo CountEmptyRecord();
    EIo CountIgnoredMessage();
    void CountProgress();
    void AppendTranscript(const uint8_t* data, size_t length);
    void AddHandshake(uint8_t type, const Bytes& body, bool send);
    bool VerifyServerChain();
    void DeriveKeyBlock();
    bool ActivateWrite();
    /* verify_data of a Finished over the transcript digest given. */
    void FinishedData(const char* label, const uint8_t digest[32], uint8_t out[12]) const;
    EStep Fail(int reason, uint8_t alert);
    EStep FromIo(EIo io);
    int Result(EIo io);
    bool Gcm() const;
    bool Ecdhe() const;

    CTlsContext* m_ctx;
    CTlcpRecordLayer m_record;
    EState m_state = ST_START;
    int m_lastError = SSL_ERROR_NONE;
    int m_shutdown = 0;
    bool m_closeReceived = false;
    long m_verifyResult = X509_V_OK;

    uint8_t m_clientRandom[32] = {};
    uint8_t m_serverRandom[32] = {};
    uint16_t m_suite = 0;
    Bytes m_sessionId;
    CTlsSession* m_offered = nullptr;
    CTlsSession* m_session = nullptr;
    bool m_resumed = false;
    bool m_certRequested = false;
    uint8_t m_serverTemp[65] = {};
    uint8_t m_serverSignPoint[65] = {};
    uint8_t m_serverEncPoint[65] = {};
    uint8_t m_masterSecret[48] = {};
    uint8_t m_keyBlock[96] = {};

    STACK_OF(X509)* m_peerChain = nullptr; /* signing, encryption, then the rest */
    Bytes m_encCertDer;

    Bytes m_transcript;        /* signed whole by CertificateVerify */
    CSm3 m_transcriptHash;     /* running digest of the same bytes, for Finished */
    uint8_t m_beforeServerFinished[32] = {};
    Bytes m_handshakeBuffer;
    size_t m_handshakePos = 0;
    int m_emptyRecords = 0;    /* in a row */
    int m_ignoredMessages = 0; /* warning alerts and HelloRequests in a row */
    bool m_pendingCcs = false;
    Bytes m_appData;
    size_t m_appPos = 0;
    /* The record being read; swapped with m_appData, so that both keep their
       room and reading allocates nothing per record. */
    Bytes m_recordPayload;
    int m_pendingWrite = 0;
};

} // namespace qgtls

#endif
