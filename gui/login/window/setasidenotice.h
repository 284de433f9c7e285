// The login window's line that says the service set its configuration file
// aside (it did not parse or could not be read): where the file now is and
// why. Red, under the login button, like the stopped-service line.
#ifndef SETASIDENOTICE_H
#define SETASIDENOTICE_H

#include <QJsonObject>
#include <QLabel>

class SetAsideNotice : public QLabel {
    Q_OBJECT
public:
    // Longest path and reason shown: the texts come from another process.
    static constexpr int MAX_PATH_CHARS = 512;
    static constexpr int MAX_REASON_CHARS = 300;
    static constexpr int SHOWN_REASON_CHARS = 24;

    explicit SetAsideNotice(QWidget* parent);
    // Shown when a reply of the service carries "configSetAside" {path,
    // reason}, hidden when it carries none.
    void takeReply(const QJsonObject& reply);
    // The whole text (the tooltip, the log); the line shows the path and
    // the reason's start.
    static QString noticeText(const QString& path, const QString& reason);
};

#endif
