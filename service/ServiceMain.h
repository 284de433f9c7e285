// The root service's program entry, kept in the service library so that the
// program itself only calls it.
#ifndef RUNTIME_SERVICEMAIN_H
#define RUNTIME_SERVICEMAIN_H

#include <qg_export.h>

extern "C" QG_EXPORT int QuillGateServiceMain(int argc, char** argv);

#endif
