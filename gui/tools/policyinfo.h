// One access policy as the policy viewer lists and searches it.
#ifndef POLICYINFO_H
#define POLICYINFO_H

#include <QString>

struct PolicyInfo {
    QString id;
    QString name;
    QString destNet;
    QString destMask;
    quint16 startPort = 0;
    quint16 endPort = 0;
    quint16 localProxyPort = 0;
    QString transProtocol;
    QString protocol;
    QString svrName;
    QString searchKey;
};

// The texts of the proxy type and of the protocol number.
QString PolicyProxyTypeText(int value);
QString PolicyProtocolText(int value);

#endif
