// Stand-in of the change-password dialog: a modal dialog that reports a
// password change through recvCmdResp.
#ifndef MDFPWDDIALOG_H
#define MDFPWDDIALOG_H

#include "basedialog.h"
#include "tcpchannel.h"

class MdfPwdDialog : public BaseDialog {
    Q_OBJECT
public:
    explicit MdfPwdDialog(QWidget* parent = nullptr);

signals:
    void recvCmdResp(TcpResp resp);
};

#endif
