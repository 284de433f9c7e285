/*
 * Stores a reply's text and emits its code, which accepts the dialog.
 */
#include "answerdialog.h"

CAnswerDialog::CAnswerDialog(QWidget* parent) : QDialog(parent)
{
    connect(this, &CAnswerDialog::answered, this, &CAnswerDialog::accept);
}

void CAnswerDialog::onReply(const Reply& reply)
{
    m_text = reply.text;
    emit answered(reply.code);
}
