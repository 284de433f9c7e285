// Relays proxied connections between the application's socket and its
// channel on a few epoll loops: no thread per connection, descriptors of any
// number, memory for data only while a side cannot take it yet.
#ifndef APPPROXY_PROXYRELAY_H
#define APPPROXY_PROXYRELAY_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CChannelBase;
class IAuthServer;
class CRelayLoop;

// Looks at each block read from the gateway before it goes to the
// application: 0 forward it as it is, 1 forward out instead, -1 end the
// connection. Runs on the relay loop of its connection only.
class IRelayFilter {
public:
    virtual ~IRelayFilter() {}
    virtual int OnServerBlock(const char* data, int n, std::string& out) = 0;
};

// What a relayed connection ends with: the proxy's own bookkeeping.
struct SRelayJob {
    int clientFd = -1;
    CChannelBase* channel = nullptr;  // owned from Add on
    IAuthServer* session = nullptr;   // gateway route; null for a direct one
    std::string label;                // request text for the logs
    const char* kind = "LocalSocksProxy";
    bool noDelay = true;              // Nagle off on the client socket
    // The first block from the channel goes to the client 100 ms after the
    // channel turned readable (the connection waits; the loop does not).
    bool delayFirstServerBlock = true;
    // Traffic and the session time-out trigger's proxy count; a reverse
    // proxy connection takes part in neither.
    bool countsAsProxy = true;
    std::unique_ptr<IRelayFilter> serverFilter;  // owned; may be null
};

class CProxyRelay {
public:
    static CProxyRelay* Instance();
    // Starts relaying; the relay owns the socket and the channel, and holds
    // a reference to the session, from here on (also when it fails: -1).
    int Add(SRelayJob job);
    // Connections being relayed now.
    int Count() const;
    // Pipes the loops hold open, spares included.
    int Pipes() const;
    // Ends every relay and the loops (the next Add starts them again).
    void Shutdown();

private:
    CProxyRelay() = default;
    void StartLocked();

    mutable std::mutex m_lock;
    std::vector<std::unique_ptr<CRelayLoop>> m_loops;
    std::atomic<unsigned> m_next{0};
};

// A relayed connection one side of which has ended, or whose bytes wait for
// a side that takes none, is closed when nothing has moved for this long.
int RelayIdleLimitMs();
void SetRelayIdleLimitMs(int ms);

// Bookkeeping at the end of every proxied connection: the session time-out
// trigger's proxy time and count, then the channel.
void EndProxyConnection(const char* kind, const std::string& label, CChannelBase*& channel);

#endif
