// What the terminal report tells the gateway about this machine, and the
// user-idle query.
#ifndef BASE_TERMINALINFO_H
#define BASE_TERMINALINFO_H

#include <cstdint>

#pragma pack(push, 1)
// Packed record of 1 + 8 * 260 = 2081 bytes. GetTerminalInfoStruct() copies it as a block, so
// changing a field's order or size changes the layout for whoever reads the copy.
typedef struct stTermianlInfo {
    uint8_t nTerminalType;
    char szOSName[260];
    char szOSVersion[260];
    char szOSCurUserName[260];
    char szOSExtend[260];
    char szCPUInfo[260];
    char szDeviceID[260];
    char szDeviceName[260];
    char szClientVersion[260];
} TERMIANL_INFO;
#pragma pack(pop)

enum { TERMINAL_TYPE_INITIAL = 2, TERMINAL_TYPE_LINUX = 5 };

class CV4TermianlInfo {
public:
    static CV4TermianlInfo* Instance();
    ~CV4TermianlInfo();

    int GetTerminalInfo();
    int GetTerminalInfoStruct(stTermianlInfo* out);
    int SetTerminalJsonstr(const char* text, int len);
    // Null until SetTerminalJsonstr() first succeeds. The object keeps ownership, so callers must
    // neither free the text nor hold it across another set.
    const char* GetTerminalJsonstr() const { return m_pTermianlInfo; }

    int getOSType();
    int getClientVersion();
    // This and the getters below answer 0 without writing to the record, so the matching strings
    // stay empty as the constructor's memset left them.
    int getOSName() { return 0; }
    int getOSVersion() { return 0; }
    int getOSCurUserName() { return 0; }
    int getOSExtend() { return 0; }
    int getCPUInfo() { return 0; }
    int getDeviceID() { return 0; }
    int getDeviceName() { return 0; }

private:
    CV4TermianlInfo();
    CV4TermianlInfo(const CV4TermianlInfo&) = delete;
    CV4TermianlInfo& operator=(const CV4TermianlInfo&) = delete;

    stTermianlInfo m_stTermianlInfo;
    // Comes from malloc, so it is released with free and not with delete.
    char* m_pTermianlInfo = nullptr;
    static CV4TermianlInfo* m_pThis;
};

class CGetLastInputTime {
public:
    static CGetLastInputTime* Instance();
    // No idle detection on this platform.
    unsigned long GetLastInputTime() { return 0; }

private:
    CGetLastInputTime() = default;
    static CGetLastInputTime* m_pThis;
};

#endif
