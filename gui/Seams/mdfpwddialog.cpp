/*
 * Names the dialog and passes its parent on to BaseDialog.
 */
#include "mdfpwddialog.h"

MdfPwdDialog::MdfPwdDialog(QWidget* parent) : BaseDialog(parent)
{
    setObjectName(QStringLiteral("MdfPwdDialog"));
}
