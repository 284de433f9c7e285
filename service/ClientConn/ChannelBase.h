// A connected byte stream to a gateway (or, for the direct channel, to any
// target). The object that obtains a channel from the factory owns it.
#ifndef CLIENTCONN_CHANNELBASE_H
#define CLIENTCONN_CHANNELBASE_H

#include <atomic>
#include <string>

class IAuthServer;
struct ep_event_st;

enum _CHANNEL_STATUS {
    E_CS_ACTIVE = 0,
    E_CS_SUSPEND = 1,
    E_CS_WOULD_BLOCK = 2,
    E_CS_ERROR = 4,
    E_CS_DIRTY = 8
};

class CChannelBase {
public:
    explicit CChannelBase(IAuthServer* server = nullptr) : m_authServer(server) {}
    virtual ~CChannelBase() {}

    virtual int Init(const char* szIP, int nPort, int nDomainType, bool bReUseSession) = 0;
    virtual int GetServerIP(char* pszServerIP, int nBufferLen) = 0;
    virtual std::string GetLocalIp() = 0;
    virtual int WriteData(const char* pData, int nLength) = 0;
    virtual int WriteData(const char*, int, char*, int*) { return 0; }
    // One write that does not wait: nLength (all taken), 0 when the channel
    // cannot take the bytes now (offer the same bytes, from the same buffer,
    // again once its socket is writable), or -1 when it failed. Channels
    // whose bytes go on their socket as they are write as WriteData does.
    virtual int TryWriteData(const char* pData, int nLength) { return WriteData(pData, nLength); }
    virtual int ReadData(char* pData, int nLength) = 0;
    virtual int ReadNData(char* pData, int nLength) = 0;
    virtual int WriteNData(const char* pData, int nLength) = 0;
    virtual int SetBlock(int mode) = 0;
    virtual int GetErrno() = 0;
    virtual int GetSSLErrno(int nRet) = 0;
    virtual int GetFd() = 0;
    virtual void Close() = 0;
    virtual int IsTimeout() = 0;
    virtual int GetAuthType() { return 0; }
    virtual int ReadErrInfo(char*, int) { return 0; }
    virtual int HandleError(int) { return 0; }
    // Received bytes the channel holds already read from its socket: its
    // socket will not signal them.
    virtual int Pending() { return 0; }
    // 1 when the next record of received bytes has wholly arrived, so that
    // reading on takes no wait; 0 when it has not, or the channel cannot tell.
    virtual int RecordWaiting() { return 0; }

    void SetDirty() { m_status |= E_CS_DIRTY; }
    void Active() { m_status = E_CS_ACTIVE; }
    bool IsDirty() const { return (m_status & E_CS_DIRTY) != 0; }
    int GetStatus() const { return m_status; }
    IAuthServer* GetAuthServer() const { return m_authServer; }

    // One deadline for a whole exchange with the gateway: reads and writes
    // wait no longer than what is left of it, then fail with the time-out
    // code. A channel's Init starts one; a channel that outlives its
    // exchange (a tunnel, a login waiting for the user) ends it.
    void BeginExchange();
    void EndExchange();
    // Milliseconds left of the exchange: -1 without one, 0 once it has run
    // out or was aborted.
    int ExchangeLeftMs() const;
    // The wait for one read or write in milliseconds: within an exchange
    // what is left of it, at most sliceMs and kExchangeSliceMs (so that an
    // abort is seen), never 0; sliceMs without an exchange.
    int ExchangeSliceMs(int sliceMs) const;
    bool ExchangeTimedOut() const { return ExchangeLeftMs() == 0; }
    // Bound on one whole exchange (30 s unless changed).
    static void SetExchangeLimitMs(int ms);
    static int ExchangeLimitMs();
    // Ends every exchange begun before the call at its next wait (the
    // service stops); exchanges begun later run as usual.
    static void AbortExchanges();
    // Ends this channel's exchanges, this one and any later (from another
    // thread: the login is cancelled).
    void AbortExchange() { m_exchangeAborted = true; }
    bool ExchangeAborted() const { return m_exchangeAborted; }
    // A read or write waits at most this long at a time within an exchange.
    static const int kExchangeSliceMs = 1000;

    IAuthServer* m_authServer;
    std::string mVip;
    ep_event_st* m_epevent = nullptr;
    // Marked by one thread while the tunnel's send thread and the policy
    // lookups read it on others.
    std::atomic<int> m_status{E_CS_ACTIVE};

protected:
    // Monotonic milliseconds the exchange ends at (0: none) and the abort
    // generation it began in.
    std::atomic<long> m_exchangeEndMs{0};
    std::atomic<unsigned> m_exchangeGeneration{0};
    std::atomic<bool> m_exchangeAborted{false};

    // Channels of these purposes carry a tunnel once set up: their Init
    // ends its exchange when it returns.
    static bool EndsWithItsSetUp(int domainType);
    // Copies the address kept by Init when the buffer holds it whole.
    static int CopyServerIp(const char* kept, char* out, int outLen);
};

#endif
