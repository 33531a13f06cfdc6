// Log controls a host's log configuration reaches. Every message goes to
// standard output whatever the level, so they keep no state.

#include "kdu_export.h"

extern "C" {

typedef void (*kdu_log_callback_fn)(int level, char const* text);

KDU_EXPORT void SetLogPriorityLevel(int) {}

KDU_EXPORT int GetLogPriorityLevel(void) { return 2; }

KDU_EXPORT kdu_log_callback_fn GetLogCallbackFunc(void) { return nullptr; }

}  // extern "C"
