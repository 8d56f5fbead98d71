// The link layer's logger: levels per unit, coloured prefixes, thread names, standard output.
#include "xlink/XLinkLog.h"

#include <pthread.h>

#include <cstdio>
#include <ctime>

extern "C" {
int mvLogLevel_default = MVLOG_ERROR;
int mvLogLevel_global = MVLOG_LAST;
int mvLogLevel_xLink = MVLOG_LAST;
int mvLogLevel_PlatformData = MVLOG_LAST;
int mvLogLevel_PlatformDeviceControl = MVLOG_LAST;
int mvLogLevel_PlatformDeviceSearch = MVLOG_LAST;
int mvLogLevel_PlatformDeviceSearchDynamic = MVLOG_LAST;
int mvLogLevel_PCIe = MVLOG_LAST;
int mvLogLevel_local_memshd = MVLOG_LAST;
int mvLogLevel_tcpip_host = MVLOG_LAST;
int mvLogLevel_tcpip_memshd = MVLOG_LAST;
int mvLogLevel_xLinkUsb = MVLOG_LAST;
}

bool mvLogWouldPrint(int unitLevel, int level) {
    // The start-up may change the default while link threads run; read it atomically.
    const int defaultLevel = __atomic_load_n(&mvLogLevel_default, __ATOMIC_RELAXED);
    if(unitLevel == MVLOG_LAST) return level >= defaultLevel;
    if(unitLevel > MVLOG_LAST) return true;
    return level >= unitLevel;
}

extern "C" int XLinkLogGetThreadName(char* buf, int size) {
    if(buf == nullptr || size <= 0) return -1;
    buf[0] = '\0';
    return pthread_getname_np(pthread_self(), buf, static_cast<size_t>(size));
}

extern "C" int logprintf(int unitLevel, int level, const char* func, int line, const char* format, ...) {
    if(!mvLogWouldPrint(__atomic_load_n(&unitLevel, __ATOMIC_RELAXED), level)) return 0;
    static const char* const prefixes[] = {"\033[37mD:", "\033[36mI:", "\033[33mW:", "\033[35mE:", "\033[31mF:", ""};
    const char* prefix = (level >= 0 && level <= MVLOG_LAST) ? prefixes[level] : "";
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long ms = (now.tv_sec % 1000) * 1000 + now.tv_nsec / 1000000;
    char threadName[16];
    XLinkLogGetThreadName(threadName, sizeof(threadName));
    // One buffered line so that lines of different threads do not interleave.
    char lineBuf[1024];
    int n = snprintf(lineBuf, sizeof(lineBuf), "%s [%s] [%10ld] [%s] %s:%d\t", prefix, "global", ms, threadName, func, line);
    if(n < 0) n = 0;
    if(n < static_cast<int>(sizeof(lineBuf))) {
        va_list args;
        va_start(args, format);
        const int m = vsnprintf(lineBuf + n, sizeof(lineBuf) - n, format, args);
        va_end(args);
        if(m > 0) n += m;
    }
    if(n >= static_cast<int>(sizeof(lineBuf))) n = sizeof(lineBuf) - 1;
    fprintf(stdout, "%.*s%s\n", n, lineBuf, "\033[0m");
    return 0;
}
