// Whether this program already runs for the user, whether the root service
// runs, and which processes run under a program name.
#ifndef INSTANCECHECK_H
#define INSTANCECHECK_H

#include <QList>
#include <QString>

// Takes the user's lock "<data folder>/<name>_<uid>.pid" for the life of the
// process; true when another process holds it. Exits with status 1 when the
// lock file cannot be used.
bool isAlreadyRunning(const QString& name);
// Whether the component of that name runs. "QuillGateService": the service's
// pid file names a process whose program is "TvnAuthService". "tnfe": the
// network filter, which runs inside the service and drives iptables: the
// service and an iptables program the filter can run, looked for under root
// (empty: the machine's own folders). Any other name: false.
bool isServiceRunning(const QString& name, const QString& root = QString());
// Whether a UDP socket of a user other than uid is bound to port on the
// loopback or any address: there another user's desktop program holds the
// notification port. procNetUdp is the text of /proc/net/udp.
bool portHeldByOtherUser(const QByteArray& procNetUdp, int port, uint uid);
// The same, read from this machine's /proc/net/udp for this user.
bool portHeldByOtherUser(int port);
// Fills ids with every process whose program's base name is name.
bool checkProcessRunning(const QString& name, QList<quint64>& ids);

#endif
