// Command-line options of the server.
//
// Not built yet: every argument is left to the application.
#include "server/core/private.h"

extern "C" rfbBool rfbProcessArguments(rfbScreen*, int*, char**) { return RFB_TRUE; }
