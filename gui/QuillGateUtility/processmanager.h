// Runs outside programs (upgrade tool, repair tool, other tools) and waits
// for their end while the caller's event loop keeps running; stops programs
// by name.
#ifndef PROCESSMANAGER_H
#define PROCESSMANAGER_H

#include <QObject>
#include <QString>
#include <QStringList>

class ProcessManager : public QObject {
    Q_OBJECT
public:
    static ProcessManager* instance();

    // The program gets args as its argument vector, never a command line
    // split at blanks. Returns true whatever the program's exit.
    bool startProcess(const QString& program, const QStringList& args, bool = false, bool = false, bool = false);
    void stopProcess(const QString& name);

private:
    explicit ProcessManager(QObject* parent = nullptr);
    void runAndWait(const QString& program, const QStringList& args);
};

#endif
