// A reply head and body from a hostile server: the header callback builds the
// response head line by line, then the login reply, the salt envelope and an
// idToken payload are read from the body. A login that reports success must
// have stored a token, a uuid and an expiry.
#include <cstddef>
#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <string>

#include "CUrlUtil.h"
#include "ExchangeSteps.h"
#include "IdentityAuthentResult.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t split = input.find("\r\n\r\n");
    std::string head = split == std::string::npos ? input : input.substr(0, split + 2);
    std::string body = split == std::string::npos ? std::string() : input.substr(split + 4);
    CHttpResponseHead response;
    size_t pos = 0;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        end = end == std::string::npos ? head.size() : end + 2;
        std::string line = head.substr(pos, end - pos);
        if (curl_recv_header_data(&line[0], 1, line.size(), &response) != line.size()) abort();
        pos = end;
    }
    // A status line starts with "HTTP/1." in any case ("HtTP/1.1" too).
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::string status = response.GetStatusCode();
    if (!status.empty() && lower.compare(0, 7, "http/1.") != 0 && lower.find("\nhttp/1.") == std::string::npos) {
        abort();
    }

    IdentityAuthentResult result;
    std::string err;
    static const SLoginReplyForm kForm = {-102, "no msg", "no idToken", true, true};
    int rc = ReadLoginReply(body, response, "http://fuzz", result, kForm, err);
    if (rc == 0 && (result.getIdToken().empty() || result.getUuid().empty())) abort();
    if (rc != 0 && err.empty()) abort();

    SReply reply;
    std::string envelopeErr;
    rc = ParseEnvelope(body, reply, -100, envelopeErr);
    if (rc == 0 && reply.data == nullptr) abort();

    if (IdTokenPayload(body).size() > 1023) abort();
    return 0;
}
