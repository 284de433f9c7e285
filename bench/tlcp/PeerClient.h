// The peer's library as a TLCP client. Its headers clash with OpenSSL's
// (both define SHA256_CTX), so it lives in a translation unit of its own
// behind this plain interface.
#ifndef BENCH_TLCP_PEERCLIENT_H
#define BENCH_TLCP_PEERCLIENT_H

#include <cstddef>
#include <cstdint>
#include <string>

enum EPeerSuite { PEER_ECC_CBC, PEER_ECDHE_CBC, PEER_ECC_GCM };

class CPeerClient {
public:
    /* clientCerts/clientKeys empty: no client certificate. */
    CPeerClient(EPeerSuite suite, const std::string& caFile, const std::string& clientCerts,
                const std::string& clientKeys, const char* password);
    ~CPeerClient();
    CPeerClient(const CPeerClient&) = delete;
    CPeerClient& operator=(const CPeerClient&) = delete;
    bool Ok() const { return m_ok; }

    /* Connects and handshakes on fd (taking it over); false on failure. */
    bool Connect(int fd);
    bool Send(const uint8_t* data, size_t length);
    bool Receive(uint8_t* data, size_t length);
    void Close();

private:
    void* m_ctx;
    void* m_conn = nullptr;
    int m_fd = -1;
    bool m_ok = false;
};

#endif
