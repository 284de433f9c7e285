// The parsed head of an HTTP response: status line and fields, the first
// value of a repeated field kept.
#ifndef EASYLIBCURLRESHEADER_H
#define EASYLIBCURLRESHEADER_H

#include <map>
#include <string>

class CEasyLibcurl;

class CHttpResponseHeader {
public:
    explicit CHttpResponseHeader(CEasyLibcurl* owner);

    void AddHeader(std::string& name, std::string& value);
    const char* GetHeader(const char* name) const;
    int SetVersion(const char* text);
    int SetStatusCode(const char* text);
    int SetReason(const char* text);
    const char* GetVersion() const { return m_version.c_str(); }
    const char* GetStatusCode() const { return m_statusCode.c_str(); }
    const char* GetReason() const { return m_reason.c_str(); }
    int GetHeaderData(char* buffer, int size);

private:
    CEasyLibcurl* m_owner;
    std::string m_version;
    std::string m_statusCode;
    std::string m_reason;
    std::map<std::string, std::string> m_fields;
};

#endif
