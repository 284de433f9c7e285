// One libcurl transfer with a request head built by the caller. TLS always
// verifies the server (system store plus the identity-server CA bundle of
// the configuration folder, pinned certificates of the host's trusted list).
#ifndef IDAUTH_CURLUTIL_H
#define IDAUTH_CURLUTIL_H

#include <stddef.h>

#include <chrono>
#include <string>

#include "HTTPProtocol.h"

// The CA bundle read from the configuration folder (a root-owned PEM file).
extern const char* const kIdAuthCaBundleName;

// 0 when the transfer completed (any HTTP status), -1 no handle, -2 failed;
// curlCode, when given, receives libcurl's own result.
int CUrlHTTPClient(std::string url, CHttpRequestHead& request, CHttpResponseHead& response, std::string& body,
                   const char* postData, int* curlCode = nullptr);

size_t curl_recv_string_data(void* data, size_t size, size_t count, void* body);
size_t curl_recv_header_data(void* data, size_t size, size_t count, void* response);

// Limits of every transfer. Tests shorten the time-outs; the body cap keeps
// an endless reply from exhausting memory.
struct SCurlLimits {
    long connectSeconds = 15;
    long totalSeconds = 200;
    size_t maxBody = 8u << 20;
    size_t maxFields = 256;
};
SCurlLimits& CurlLimits();

// One operation's requests share one deadline (totalSeconds from its start),
// so a server that answers each request slowly cannot stretch it further.
// Each thread runs its own operation: the deadline is the calling thread's.
void StartOperationDeadline();
void ClearOperationDeadline();
// Milliseconds left of the calling thread's operation (totalSeconds when it
// has none); 0 when its deadline has passed.
long OperationMillisecondsLeft();

// While set, every transfer ends at once and none begins: the host stops.
void SetTransfersCancelled(bool cancelled);
bool TransfersCancelled();

// The trust decision for a verified-or-pinned chain (exposed for tests):
// preverified stays, otherwise an untrusted chain whose leaf the host pins.
int IdAuthVerifyCallback(int preverified, void* storeCtx);

#endif
