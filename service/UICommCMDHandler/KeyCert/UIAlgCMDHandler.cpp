/*
 * Computes the SM3 hash of a text sent by a local client and returns it in Base64. DealUIRequest
 * goes through parsing, checks, hashing and encoding, and the first step that fails sets code.
 * That code alone then selects the success object or the error reply, and is also the return
 * value.
 */
#include "UIKeyCertHandlers.h"

#include "EngineTcUtility.h"
#include "v4_error.h"

#include <engutil/QGSMInterface.h>

#include <Base64.h>
#include <CJsonObject.hpp>
#include <TvnLog.h>
#include <strings.h>

namespace {

const int kAlgRequestRoom = 16384;

}  // namespace

int CUIAlgCMDHandler::DealUIRequest(const unsigned char* data, int len)
{
    TvnWriteLog(V4LOG_INFO, "============================  Alg DealUIRequest Begin!  ============================");
    int code = 0;
    // This text stands for every refusal before the hash; only a failed hash or encoding replaces
    // it.
    const char* errorText = "请求数据无效!";
    char base64[256] = {0};
    int base64Len = 0;
    neb::CJsonObject request;
    if (data == nullptr || len <= 0 || ParseJsonRequest(data, len, kAlgRequestRoom, request) != 0) {
        TvnWriteLog(V4LOG_ERROR, "Request Data InValid!");
        code = V4_E_INNER_DATA_ERROR;
    } else {
        std::string input;
        std::string alg;
        int32 length = 0;
        // A missing "Input" stays empty and a missing "Length" counts as 0, so both lead to the
        // hash of empty input. A missing "Alg" is refused.
        request.Get("Input", input);
        if (!request.Get("Length", length)) length = 0;
        request.Get("Alg", alg);
        if (strcasecmp(alg.c_str(), "SM3") != 0) {
            TvnWriteLog(V4LOG_ERROR, "Not Support Input Alg, Alg:%s", alg.c_str());
            code = V4_E_INNER_DATA_ERROR;
        } else if (length < 0) {
            TvnWriteLog(V4LOG_ERROR, "sm3 hash refused, Length:%d", length);
            code = V4_E_INNER_DATA_ERROR;
        } else {
            // Never past the text, whatever "Length" says.
            size_t n = static_cast<size_t>(length) < input.size() ? static_cast<size_t>(length) : input.size();
            // "Length" 2 with input "abc" hashes "ab", and 5 hashes all three bytes. An SM3 digest
            // has 32 bytes, which become 44 Base64 characters, so both buffers have room.
            unsigned char digest[256] = {0};
            int digestLen = sizeof(digest);
            int rc = QGSM_Hash(input.data(), n, digest, &digestLen);
            if (rc != 0) {
                TvnWriteLog(V4LOG_ERROR, "sm3 hash fail, nRet:%d", rc);
                errorText = "Hash计算失败";
                code = V4_E_KEY_SIG_ERROR;
            } else if (EncodeBase64(reinterpret_cast<const char*>(digest), digestLen, base64, sizeof(base64),
                                    &base64Len) != 1) {
                // EncodeBase64 signals success with 1, whereas QGSM_Hash does so with 0.
                errorText = "Hash计算失败";
                code = V4_E_KEY_SIG_ERROR;
            }
        }
    }
    TvnWriteLog(V4LOG_INFO, "============================  Alg DealUIRequest End!  ============================");
    std::string reply;
    if (code == 0) {
        neb::CJsonObject ok;
        ok.Add("Action", m_strAction);
        ok.Add("Output", std::string(base64, static_cast<size_t>(base64Len)));
        // This is the length of the Base64 text, not of the digest: 44 for SM3.
        ok.Add("Length", base64Len);
        reply = ok.ToString();
    } else {
        ConstructActionResponse(m_strAction.c_str(), nullptr, errorText, code, reply);
    }
    BuildDataPack(m_fd, 99, code, reply.c_str(), static_cast<int>(reply.size()));
    return code;
}
