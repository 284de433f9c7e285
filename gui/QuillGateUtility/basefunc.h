// Shared free functions: folders, text formatting, whole-file reads, URL
// parts, reachability and address format checks.
#ifndef BASEFUNC_H
#define BASEFUNC_H

#include <netdb.h>
#include <netinet/in.h>

#include <QFontMetrics>
#include <QString>

class QLabel;

QString getAppDataLocation();
// The installation's settings folder, next to the data folder.
QString getAppConfLocation();
int getErrorNo();

QString flowInt2Str(quint64 bytes);
QString SpliteText(const QFontMetrics& metrics, const QString& text, int width);
void SetElideText(QLabel* label, const QString& text);
QString readFile(const QString& path);
// Waits ms in a local event loop: replies and notifications keep being served.
void PauseInLoop(int ms);

int urlToAddrPort(QString url, QString& host, int& port);
// The configuration server handed over as "quillgate://https://host:port":
// url loses the prefix; ip and port are set only when the prefix is there.
void parseAddr(QString& url, QString& ip, int& port);
int getAddrInfo(const QString& host, struct addrinfo& hints, struct addrinfo** result);
bool isDestIPAndPortArrive(const struct sockaddr_in* addr, int tries, int seconds);
int isHostArrive(const QString& url, int tries, int seconds);
int CloseSocket(int fd);

bool isIpAddr(const QString& text);
bool isDomainName(const QString& text);
bool isValidMask(const QString& text);

#endif
