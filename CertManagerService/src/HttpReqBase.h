// What every request to the certificate service shares: the connection
// members, the signed header set, the POST and the reply envelope.
#ifndef CERTPAIR_HTTPREQBASE_H
#define CERTPAIR_HTTPREQBASE_H

#include <CJsonObject.hpp>

#include <map>
#include <string>

#include "HTTPProtocol.h"
#include "OnlineCertCom.h"

class HttpReqBase {
public:
    HttpReqBase() = default;
    virtual ~HttpReqBase() = default;
    virtual int RequestHandle(neb::CJsonObject& jsonObj);
    virtual std::string GetRespResultJson();

    void SetParam(const std::string& name, const std::string& value) { m_lstParam.emplace(name, value); }
    std::string GetParam(const std::string& name) const;
    void SetUrlHost(const std::string& sSvrUrl);
    const std::string& GetUrlHost() const { return m_sUrlHost; }
    const std::string& GetReqId() const { return m_httpReqProtal.szRequestId; }
    void SetReqId(const std::string& id) { m_httpReqProtal.szRequestId = id; }
    int GetReqCmd() const { return m_nReqCmd; }
    void SetReqCmd(int cmd) { m_nReqCmd = cmd; }
    const std::string& GetUrlMethod() const { return m_sUrlMethod; }
    void SetUrlMethod(const std::string& method) { m_sUrlMethod = method; }
    const std::string& GetError() const { return m_sErrInfo; }
    void SetError(const std::string& error) { m_sErrInfo = error; }
    bool HttpsEnable() const { return m_bHttpsEnable; }

    // Lower-case hex SHA-256 of the bytes of str.
    static std::string SHA256(const std::string& str);

protected:
    virtual int InitHttpReqBody(neb::CJsonObject& jsonObj);
    virtual int InitHttpRespResult(neb::CJsonObject& jsonObj);

    int ParseParam(neb::CJsonObject& jsonObj);
    int InitHttpReqHead(neb::CJsonObject& jsonObj);
    int MakeHttpReqPotalSignature();
    int CurlHttpHandle(CHttpRequestHead& requestHead, CHttpResponseHead& respHead, std::string& recvString);
    void Reset();
    // The answer of both request classes from their result record.
    std::string AnswerFrom(const _st_DoubleCertRespResult& result) const;

    std::string m_sErrInfo;
    int m_nErrCode = 0;
    bool m_bHttpsEnable = false;
    int m_nReqCmd = 0;
    std::string m_sUrlMethod;
    std::string m_sUrlHost;
    _st_HttpReqProtal m_httpReqProtal;
    _st_HttpRespProtal m_httpRespProtal;
    CHttpRequestHead m_httpReqHead;
    CHttpResponseHead m_httpRespHead;
    std::map<std::string, std::string> m_lstParam;
};

// A string member of obj, empty when missing or not a string.
std::string JsonText(const neb::CJsonObject& obj, const char* name);
// The object member name of obj; false when missing or not an object.
bool JsonObjectMember(const neb::CJsonObject& obj, const char* name, neb::CJsonObject& out);

#endif
