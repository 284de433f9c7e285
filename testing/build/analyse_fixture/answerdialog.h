// A dialog as the desktop program writes them, for analyse.py --self-test:
// its Qt macros (the meta-type declaration last in the header, as in the
// program's own) must not make the analysis give up on the file.
#ifndef ANSWERDIALOG_H
#define ANSWERDIALOG_H

#include <QDialog>
#include <QMetaType>
#include <QString>

class CAnswerDialog : public QDialog {
    Q_OBJECT
public:
    explicit CAnswerDialog(QWidget* parent = nullptr);

signals:
    void answered(int code);

private slots:
    void onReply(const struct Reply& reply);

private:
    QString m_text;
};

struct Reply {
    int code = 0;
    QString text;
};
Q_DECLARE_METATYPE(Reply)

#endif
