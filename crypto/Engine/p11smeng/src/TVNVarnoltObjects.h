// Object identifiers of the national algorithms the token engine names.
#ifndef QG_P11SMENG_OBJECTS_H
#define QG_P11SMENG_OBJECTS_H

extern int g_nSymNid;
extern int g_nSymNidECB;
extern int g_nAsymNid;
extern int g_nMdNid;

int Algorithm_init();

#endif
