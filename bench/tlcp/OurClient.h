// Our TLCP client as the benchmark drives it: the suites, a context with the
// test PKI, one handshake, and the whole life of a fresh process that makes a
// single handshake. Shared by the benchmark and its small client program.
#ifndef BENCH_TLCP_OURCLIENT_H
#define BENCH_TLCP_OURCLIENT_H

#include <string>

#include "PeerClient.h"
#include "qgtls/QgTls.h"

namespace tlcpbench {

struct SSuite {
    const char* label;
    const char* peerName;
    const char* ours;
    EPeerSuite peerId;
    bool ecdhe;
};

extern const SSuite kEcc, kEcdhe, kGcm;

/* The suites a fresh process is measured with, by index; null past them. */
const SSuite* FirstSuite(int index);

/* CPU seconds of the calling thread. */
double CpuSeconds();

/* Our context with the test PKI in the directory pki. */
qgtls::CTlsContext* OurContext(const SSuite& s, const std::string& pki);

/* Our connection on a fresh socket, handshaken; null on failure. */
qgtls::CTlsConnection* OurConnect(qgtls::CTlsContext* ctx, int port, int* fd);

/* Where a fresh process leaves the CPU seconds of its context set-up and
   of its handshake. */
std::string PartsFile(const std::string& pki);

/* One handshake as the whole life of the calling process; 0 when it
   succeeded. */
int FirstHandshakeOfProcess(const SSuite& s, int port, const std::string& pki);

} // namespace tlcpbench

#endif
