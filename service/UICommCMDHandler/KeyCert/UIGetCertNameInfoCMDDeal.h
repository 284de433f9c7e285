// Command 25 and the action "UIUserCertName": whose certificate is in the
// USB key and how many whole days it stays valid.
#ifndef UICMD_KEYCERT_UIGETCERTNAMEINFOCMDDEAL_H
#define UICMD_KEYCERT_UIGETCERTNAMEINFOCMDDEAL_H

#include "UICommandBaseHandler.h"
#include "ep_async_task.h"

#include <ctime>

class CUIGetCertNameInfoCMDDeal : public CUICommandBaseHandler, public ep::AsncTask {
public:
    explicit CUIGetCertNameInfoCMDDeal(int fd);
    CUIGetCertNameInfoCMDDeal(const std::string& action, int fd);
    ~CUIGetCertNameInfoCMDDeal() override;
    int DealUIRequest(const unsigned char* data, int len) override;

    void cancel() override {}
    void do_work() override { work_finish(DoGetCertNameInfoWork()); }
    void work_finish(int code) override { DoReponseWork(code); }

    int DoGetCertNameInfoWork();
    int GetCertName();
    int DoReponseWork(int code);
    int ConstructCertNameXml(char** xml, int* len);
    // Whole days from now until notAfter; -1 expired, -2 not yet valid.
    static int ValidDays(time_t now, time_t notBefore, time_t notAfter);

    int m_cfd;
    int m_nErrno = 0;
    int m_nCMD = 25;
    char m_szCertName[256] = {0};
    int m_nCertValidDays = 0;
};

#endif
