// The link layer's own printf-style logger: one level variable per log unit and a global default.
#pragma once

#include <cstdarg>

enum mvLog_t { MVLOG_DEBUG = 0, MVLOG_INFO, MVLOG_WARN, MVLOG_ERROR, MVLOG_FATAL, MVLOG_LAST };

extern "C" {
extern int mvLogLevel_default;
extern int mvLogLevel_global;
extern int mvLogLevel_xLink;
extern int mvLogLevel_PlatformData;
extern int mvLogLevel_PlatformDeviceControl;
extern int mvLogLevel_PlatformDeviceSearch;
extern int mvLogLevel_PlatformDeviceSearchDynamic;
extern int mvLogLevel_PCIe;
extern int mvLogLevel_local_memshd;
extern int mvLogLevel_tcpip_host;
extern int mvLogLevel_tcpip_memshd;
extern int mvLogLevel_xLinkUsb;

int logprintf(int unitLevel, int level, const char* func, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
int XLinkLogGetThreadName(char* buf, int size);
}

// Whether a message of `level` would be written for a unit at `unitLevel`.
bool mvLogWouldPrint(int unitLevel, int level);

// Each source file names its unit with XLINK_LOG_UNIT before including this header; the function
// name and line of the call site are what make these two macros necessary. The level is checked
// before the arguments are worked out: the link's every event passes several debug lines, whose
// names and counts would otherwise be looked up for nothing.
#define mvLog(level, ...) \
    (mvLogWouldPrint(XLINK_LOG_UNIT, level) ? logprintf(XLINK_LOG_UNIT, level, __func__, __LINE__, __VA_ARGS__) : 0)

#define XLINK_RET_IF_FAIL(cond, ret)                            \
    do {                                                        \
        if((cond)) {                                            \
            mvLog(MVLOG_ERROR, "Condition failed: %s", #cond);  \
            return ret;                                         \
        }                                                       \
    } while(0)

#define XLINK_RET_ERR_IF(cond, ret) XLINK_RET_IF_FAIL(cond, ret)

#define ASSERT_XLINK_R(cond, ret)                                \
    do {                                                         \
        if(!(cond)) {                                            \
            mvLog(MVLOG_ERROR, "Assertion Failed: %s \n", #cond); \
            return ret;                                          \
        }                                                        \
    } while(0)
