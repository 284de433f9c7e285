/*
 * Gives the whole process one object, built on first use and never deleted here, whose cipher is
 * ready once the constructor returns. DecData and EncData forward to it and hand back its result
 * unchanged.
 */
#include "UICommandService.h"

#include "UICommDataCipher.h"

#include <unistd.h>


CUICommandService* CUICommandService::Instance()
{
    // The first request may come from any worker loop.
    static CUICommandService* self = new CUICommandService();
    return self;
}

CUICommandService::CUICommandService() : m_pCipher(new CUICommDataCipher())
{
    m_pCipher->Init(nullptr, nullptr, nullptr);
}

CUICommandService::~CUICommandService() { delete m_pCipher; }

int CUICommandService::DecData(const unsigned char* in, int inLen, unsigned char* out, int* outLen)
{
    return m_pCipher->Decrypt(in, inLen, out, outLen);
}

int CUICommandService::EncData(const unsigned char* in, int inLen, unsigned char* out, int* outLen)
{
    return m_pCipher->Encrypt(in, inLen, out, outLen);
}

void CUICommandService::stop()
{
    // Resetting to -1 makes a repeated stop() do nothing.
    if (m_fd > 0) close(m_fd);
    m_fd = -1;
}
