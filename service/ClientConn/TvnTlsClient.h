// TLS to the gateway (national TLCP for algorithm types 2 to 5, standard
// TLS otherwise), optionally through the upstream proxy, then the domain
// handshake.
#ifndef CLIENTCONN_TVNTLSCLIENT_H
#define CLIENTCONN_TVNTLSCLIENT_H

#include <qgtls/QgTls.h>

#include <atomic>

#include "ChannelBase.h"
#include "SpinThenSleepMutex.h"

class CClientConnector;
class CDomainTreat;

class CTvnTlsClient : public CChannelBase {
public:
    explicit CTvnTlsClient(IAuthServer* server = nullptr) : CChannelBase(server) {}
    ~CTvnTlsClient() override;

    int Init(const char* szIP, int nPort, int nDomainType, bool bReUseSession) override;
    int GetServerIP(char* pszServerIP, int nBufferLen) override { return CopyServerIp(m_szIp, pszServerIP, nBufferLen); }
    std::string GetLocalIp() override { return m_sLocalIp; }
    using CChannelBase::WriteData;
    int WriteData(const char* pData, int nLength) override;
    int TryWriteData(const char* pData, int nLength) override;
    int ReadData(char* pData, int nLength) override;
    int ReadNData(char* pData, int nLength) override;
    int WriteNData(const char* pData, int nLength) override;
    int SetBlock(int) override;
    int GetErrno() override { return m_nErrno; }
    int GetSSLErrno(int nRet) override;
    int GetFd() override;
    void Close() override;
    int IsTimeout() override;
    int GetAuthType() override;
    int Pending() override;
    int RecordWaiting() override;
    int ReadErrInfo(char* pData, int nLength) override;

    int Connect(const char* szIP, int nPort);
    int DoHandShake();
    int SSL_DoHandShake();
    int SendDomainRequest();
    int RecvDomainResponse();
    void Clean();

    // Bound on the whole TLS handshake, blocked waits included.
    static void SetHandshakeTimeLimitMs(int ms);
    // The service code for a failed handshake's error number.
    static int MapHandshakeError(int errNo);

private:
    int SslRead(void* pData, int nLength, int* sockErr, int* cls);
    int SslWrite(const void* pData, int nLength, int* sockErr, int* cls);
    // Read on the tunnel's event loop, written by its send thread, each a
    // record at a time: a waiter spins rather than sleep through the
    // other's short hold.
    CSpinThenSleepMutex m_sslIoLock;
    int SSL_Auth(qgtls::CTlsSession* session, qgtls::CTlsContext* ctx);
    int SSL_Connect();
    // Class of a failed handshake step: -3 library error, -2 system or closed,
    // 1 try again, 0 done; sets m_nErrno.
    int ClassifyHandshake(int ret, const char* what);
    void OnHandshakeDone();
    // Before a wait on the socket: false (the time-out code set) once the
    // exchange has run out, else the receive time-out fits what is left.
    bool ArmWait();
    void FreeConnection();
    void ReleaseSavedSession();

    bool m_bReuseFlag = false;
    CDomainTreat* m_pDomainTreat = nullptr;
    CClientConnector* m_pClientConnector = nullptr;
    char m_szIp[48] = {0};
    qgtls::CTlsSession* m_pSaveSSLSession = nullptr;  // our own reference
    int m_ReConnTimes = 3;
    qgtls::CTlsConnection* m_pSSL = nullptr;
    std::atomic<int> m_IsAuth{0};  // cleared by Close() while the send thread writes
    int m_nErrno = 0;
    // The verdict of this connection's certificate check (0, or the X.509 error).
    int m_verifyErr = 0;
    int m_nDomainType = 0;
    // The receive time-out last given to the socket.
    std::atomic<int> m_recvTimeoutMs{-1};
    std::string m_sLocalIp;
};

#endif
