// The command channel's own payload cipher, shared by every connection.
// The live listener is the core service's, not this object's.
#ifndef UICOMMANDSERVICE_H
#define UICOMMANDSERVICE_H

#include "TVNThread.h"

class CUICommDataCipher;

class CUICommandService : public TVNThread {
public:
    static CUICommandService* Instance();

    void Start() override {}
    int DecData(const unsigned char* in, int inLen, unsigned char* out, int* outLen);
    int EncData(const unsigned char* in, int inLen, unsigned char* out, int* outLen);
    void SetPort(int port) { m_nPort = port; }
    int WriteRegComPort() { return 0; }
    void stop();

    int m_nPort = 10318;
    int m_fd = -1;
    CUICommDataCipher* m_pCipher;

private:
    CUICommandService();
    ~CUICommandService() override;
};

#endif
