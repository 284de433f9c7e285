// The HTTP head model shared by the identity and certificate-pair
// libraries, the percent coding and the small text helpers of the requests.
#ifndef IDAUTH_HTTPPROTOCOL_H
#define IDAUTH_HTTPPROTOCOL_H

#include <list>
#include <string>

struct _Http_Message_Field_st_ {
    std::string sFieldName;
    std::string sFieldVaule;
};

struct _HttpRequestHead_st {
    std::string sMethod;
    std::string sURI;
    std::string sVersion;
    std::list<_Http_Message_Field_st_> lstFields;
};

struct _HttpResponseHead_st {
    std::string sVersion;
    std::string sStatusCode;
    std::string sReason;
    std::list<_Http_Message_Field_st_> lstFields;
};

bool IsValidHttpMethod(const char* method);
bool IsValidHttpVersion(const char* version);

class CHttpRequestHead {
public:
    virtual ~CHttpRequestHead() = default;

    int SetMethod(const char* method);
    int SetURI(const char* uri);
    int SetVersion(const char* version);
    // Replaces the first field of that name (ASCII case ignored) or appends.
    int SetHeadField(const char* name, const char* value);
    // The last field of that name, or null.
    const char* GetHeadField(const char* name) const;
    void GetHeadFieldList(std::list<_Http_Message_Field_st_>& out) const;
    const char* GetMethod() const { return m_sRequestHeadInfo.sMethod.c_str(); }
    const char* GetURI() const { return m_sRequestHeadInfo.sURI.c_str(); }
    const char* GetVersion() const { return m_sRequestHeadInfo.sVersion.c_str(); }
    int GetUrlLength() const { return static_cast<int>(m_sRequestHeadInfo.sURI.size()); }
    _HttpRequestHead_st* GetHead() { return &m_sRequestHeadInfo; }
    void SetHeadData(const _HttpRequestHead_st& head) { m_sRequestHeadInfo = head; }
    // The head as text (no NUL); its length, or -1 when buffer cannot hold it.
    int GetHeadData(char* buffer, int size) const;

private:
    _HttpRequestHead_st m_sRequestHeadInfo;
};

class CHttpResponseHead {
public:
    int SetVersion(const char* version);
    int SetStatusCode(const char* status);
    int SetReadon(const char* reason);
    // Gives every field of that name the value, or appends one.
    int SetHeadField(const char* name, const char* value);
    const char* GetHeadField(const char* name) const;
    const char* GetVersion() const { return m_sResponseHeadInfo.sVersion.c_str(); }
    const char* GetStatusCode() const { return m_sResponseHeadInfo.sStatusCode.c_str(); }
    const char* GetReadon() const { return m_sResponseHeadInfo.sReason.c_str(); }
    _HttpResponseHead_st* GetHead() { return &m_sResponseHeadInfo; }
    void SetHeadData(const _HttpResponseHead_st& head) { m_sResponseHeadInfo = head; }
    size_t FieldCount() const { return m_sResponseHeadInfo.lstFields.size(); }
    int GetHeadData(char* buffer, int size) const;

private:
    _HttpResponseHead_st m_sResponseHeadInfo;
};

// Percent coding: letters and digits stay, "%" doubles, every other byte
// becomes %XX. The length written (NUL excluded) or -1 when out is too small.
int HttpEncode(const char* in, int inLength, char* out, int outSize);
int HttpDecode(const char* in, int inLength, char* out, int outSize);
// HttpEncode into a string sized to the value.
std::string HttpEncodeText(const std::string& in);

// Base64 through OpenSSL's filter; *out is malloc'ed, the caller frees it.
int Base64Encode(const char* data, int length, bool lineBreaks, char** out);
// Base64 without line breaks; empty when encoding fails.
std::string Base64Text(const void* data, int length);
// Lower-case hex text; 2 * length, -1 bad arguments, -2 out too small.
int BinToHexString(const void* data, int length, char* out, int outSize);
// Copies in to out without CR and LF.
char* TrimStr(const char* in, char* out);
std::string TrimCrLf(const std::string& in);

#endif
