// Requests sent to a gateway on a channel of their own outside the login:
// the password change of a password-login user (CTerminalCMD) and the
// report of a USB-key PIN change (CKeyPinChangeCMD).
#ifndef USERAUTH_TERMINALCMD_H
#define USERAUTH_TERMINALCMD_H

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>

class CChannelBase;

struct stChangePwd {
    char szName[200] = {0};
    char szOldPwd[200] = {0};
    char szNewPwd[200] = {0};
    char szServerUid[256] = {0};
    int nLoginType = 0;
};

struct sTerminalCMDChangePwd {
    char szName[201] = {0};
    char szOldPwd[201] = {0};
    char szNewPwd[201] = {0};
    char szServerUid[256] = {0};
    int nLoginType = 0;
};

struct ST_KeyChangePinResult {
    int16_t nResult = 0;
    int16_t nErrorLen = 0;
    char sError[512] = {0};
};

class CTerminalCMD {
public:
    static CTerminalCMD* Instance();
    virtual ~CTerminalCMD();

    int GetDomainType() const { return m_nDomainType; }
    void SetDomainType(int type) { m_nDomainType = (unsigned char)type; }
    int InitEx(unsigned char ucDomainType, const char* uuid, int nType);
    // Password change (commands 1 and 2); param is a stChangePwd.
    int SendTerminalCMD(int nCMD, void* param);
    int RecvResponse();
    // The error text of the last command.
    std::string GetErrorInfo();

protected:
    explicit CTerminalCMD(unsigned char domainType) : m_nDomainType(domainType) {}
    void SetErrorInfo(const char* text);
    // Writes the whole frame and reads the reply; logs with the caller's name.
    int Exchange(const std::string& frame, const char* who);

    unsigned char m_nDomainType;
    std::unique_ptr<CChannelBase> m_pCommClient;
    std::mutex m_textLock;
    char m_szErrorInfo[1024] = {0};
};

class CKeyPinChangeCMD : public CTerminalCMD {
public:
    static CKeyPinChangeCMD* Instance();
    // PIN-change report (command 3).
    int SendTerminalCMD(int nCMD, void* pChangepwd, void* pResult);

private:
    CKeyPinChangeCMD() : CTerminalCMD(38) {}
};

#endif
