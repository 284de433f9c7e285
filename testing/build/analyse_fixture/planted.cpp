#include "answerdialog.h"

CAnswerDialog::CAnswerDialog(QWidget* parent) : QDialog(parent)
{
    connect(this, &CAnswerDialog::answered, this, &CAnswerDialog::accept);
}

// The planted fault: the code is read through a pointer that is still null.
void CAnswerDialog::onReply(const Reply& reply)
{
    const int* code = nullptr;
    if (reply.code != 0) m_text = reply.text;
    emit answered(*code);
}
