// "UIMakeP10" and "UIImportCert": the device's request and the import of
// the pair issued for it. Contents travel in the request and reply; the
// root service opens no path a client names.
#include "UIKeyCertHandlers.h"

#include "EngineTcUtility.h"
#include "v4_error.h"

#include <engutil/QGSMInterface.h>

#include <Base64.h>
#include <CJsonObject.hpp>
#include <TvnLog.h>
#include <openssl/crypto.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// The request limit handed to ParseJsonRequest for both commands. An import carries three Base64
// items of at most 2798 characters, 8394 together, so the PIN and the JSON around them still fit.
const int kKeyCertRequestRoom = 16384;
const int kP10Room = 4096;
const int kPubKeyRoom = 132;
// Each imported item fits the engine's import record.
const int kImportItemRoom = 2048;
const int kEnvelopedKeyType = 1;
// Any engine failure during the import is answered with this one code; the engine's own code goes
// to the log only.
const int kImportFailed = -2;

// Pairs a member name of the request's "subj" object with the place of its text field inside
// PKCS10Req, so one loop can fill the whole subject.
struct SP10Member {
    const char* key;
    size_t offset;
};

const SP10Member kP10Subject[] = {
    {"Country", offsetof(PKCS10Req, szCountryName)},   {"Province", offsetof(PKCS10Req, szProvinceName)},
    {"City", offsetof(PKCS10Req, szCityName)},         {"Organize", offsetof(PKCS10Req, szOrganizeName)},
    {"Common", offsetof(PKCS10Req, szCommonName)},     {"Depart", offsetof(PKCS10Req, szDepartName)},
    {"Email", offsetof(PKCS10Req, szEmail)},
};

// Logs the device in with the request's PIN; 0 or the login's code.
int LoginWithRequestPin(std::string& pin)
{
    // The PIN is taken by reference because the caller's string itself is wiped, whether the login
    // succeeds or not. Afterwards it keeps its length but holds zeros, so it cannot be used for a
    // second login.
    int rc = QGSM_LoginNoCheck(pin.c_str(), static_cast<int>(pin.size()));
    OPENSSL_cleanse(&pin[0], pin.size());
    return rc;
}

// The Base64 content of one imported item; false when absent, not Base64
// or larger than the import takes.
bool DecodeImportItem(neb::CJsonObject& request, const char* key, char* out, int* outLen)
{
    // "out" must have room for kImportItemRoom bytes. It and "outLen" are written only on success,
    // and an accepted item is 1 to 2048 bytes long.
    std::string text;
    if (!request.Get(key, text) || text.empty()) return false;
    // The decoder writes a terminating zero after the bytes.
    if (static_cast<long>(text.size()) > 4L * (kImportItemRoom + 3) / 3 + 64) return false;
    // One byte more than the largest item, for that terminating zero. 2048 bytes take 2732 Base64
    // characters and the check above admits 2798, so the decoded length still has to be tested
    // below.
    std::string room(static_cast<size_t>(kImportItemRoom) + 1, '\0');
    int n = 0;
    if (DecodeBase64(text.data(), static_cast<int>(text.size()), &room[0], static_cast<int>(room.size()), &n) != 1 ||
        n <= 0 || n > kImportItemRoom)
        return false;
    memcpy(out, room.data(), static_cast<size_t>(n));
    *outLen = n;
    // The item may be the enveloped key, so the scratch copy is cleared once the bytes are handed
    // over.
    OPENSSL_cleanse(&room[0], room.size());
    return true;
}

}  // namespace

int CUICreatePKCS10Handler::DealUIRequest(const unsigned char* data, int len)
{
    neb::CJsonObject request;
    // This code stands until the login replaces it, so a request that cannot be parsed is answered
    // with it and never reaches the device.
    int code = V4_E_INNER_DATA_ERROR;
    neb::CJsonObject reply;
    if (data != nullptr && len > 0 && ParseJsonRequest(data, len, kKeyCertRequestRoom, request) == 0) {
        neb::CJsonObject params;
        neb::CJsonObject subj;
        std::string pin;
        // Missing "params" or "subj" is not an error here: the objects become empty, the login is
        // tried with an empty PIN and the subject fields stay blank.
        if (!request.Get("params", params)) params.Clear();
        if (!params.Get("subj", subj)) subj.Clear();
        params.Get("pinCode", pin);
        code = LoginWithRequestPin(pin);
        if (code != 0) {
            TvnWriteLog(V4LOG_ERROR, "create p10 failed, login dev failed ret %d", code);
        } else {
            PKCS10Req subject;
            memset(&subject, 0, sizeof(subject));
            for (const SP10Member& m : kP10Subject) {
                std::string v;
                subj.Get(m.key, v);
                // The bound is the size of szCountryName for each field, so a field added to
                // kP10Subject must be at least that large. Longer text is cut and still
                // terminated.
                snprintf(reinterpret_cast<char*>(&subject) + m.offset, sizeof(subject.szCountryName), "%s", v.c_str());
            }
            char p10[kP10Room] = {0};
            // Goes in as the room, 4095 bytes, and is then used as the length of the request text
            // placed in the reply.
            int p10Len = sizeof(p10) - 1;
            // A fresh signing key pair in the device, then its request.
            char pub[kPubKeyRoom] = {0};
            int pubLen = sizeof(pub);
            code = QGSM_GenKeyPair(pub, &pubLen);
            // The request is made only after the key pair was generated. The public key in "pub"
            // is needed for the call alone and is not sent back.
            if (code == 0) code = QGSM_CreatePKCS10(&subject, p10, &p10Len);
            if (code != 0) {
                TvnWriteLog(V4LOG_ERROR, "create p10 failed, ret %d", code);
            } else {
                reply.Add("p10", std::string(p10, static_cast<size_t>(p10Len)));
            }
        }
    }
    return ActionResponseToUI(code, std::string(), reply);
}

int CUIImportCertPktHandler::DealUIRequest(const unsigned char* data, int len)
{
    neb::CJsonObject request;
    int code = V4_E_INNER_DATA_ERROR;
    // Ties the constant to the engine's record: changing kImportItemRoom alone stops the build.
    static_assert(kImportItemRoom == 2048, "the import record's item size");
    std::string sign(kImportItemRoom, '\0');
    std::string enc(kImportItemRoom, '\0');
    std::string key(kImportItemRoom, '\0');
    int signLen = 0;
    int encLen = 0;
    int keyLen = 0;
    // All three items must decode before the device is touched. One bad item leaves
    // V4_E_INNER_DATA_ERROR as the answer, with no login and no import.
    if (data != nullptr && len > 0 && ParseJsonRequest(data, len, kKeyCertRequestRoom, request) == 0 &&
        DecodeImportItem(request, "sigCert", &sign[0], &signLen) &&
        DecodeImportItem(request, "encCert", &enc[0], &encLen) && DecodeImportItem(request, "encKey", &key[0], &keyLen)) {
        std::string pin;
        request.Get("pinCode", pin);
        // Unlike the PKCS#10 command, an empty or absent PIN skips the login and goes straight to
        // the import.
        code = pin.empty() ? 0 : LoginWithRequestPin(pin);
        if (code != 0) {
            TvnWriteLog(V4LOG_ERROR, "UIImportCertHandler login dev failed,ret %d", code);
        } else {
            int rc = QGSM_ImportDoubleCert(kEnvelopedKeyType, sign.data(), signLen, enc.data(), encLen, key.data(),
                                           keyLen, nullptr, 0);
            if (rc != 0) {
                TvnWriteLog(V4LOG_ERROR, "UIImportCertHandler import cert failed,ret %d", rc);
                code = kImportFailed;
            }
        }
    }
    // Reached on each path, so the key bytes are cleared after a failed decode, login or import
    // too.
    OPENSSL_cleanse(&key[0], key.size());
    return ActionResponseToUI(code, std::string(), std::string());
}
