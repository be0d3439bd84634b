// A small host of the diagnostic files for multi-process tests; copied into
// folders of its own so that its executable's folder picks the files.
//   log_writer log TEXT         one line to the log file; exit status 1 when the writer failed
//   log_writer msg TEXT         one message line
//   log_writer hold             takes the log mutex, prints "held", waits to be killed
//   log_writer many THREADS N   N numbered lines from each of THREADS threads
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "log/internal.h"
#include "platform/system.h"
#include "settings/internal.h"

int main(int argc, char **argv) {
#ifdef _WIN32
    // "held" reaches the test as written, without text mode's CR.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    if (argc < 2) return 2;
    std::string mode = argv[1];
    if (mode == "log" && argc == 3)
        return cx::CryptdLogWrite(cx::gCryptdLogPath, cx::gCryptdLogMute, argv[2]) == 0 ? 0 : 1;
    if (mode == "msg" && argc == 3) return cx::CryptdMsgA(argv[2]);
    if (mode == "hold") {
        cx::CryptdMutexLock(cx::gCryptdLogMute);
        std::printf("held\n");
        std::fflush(stdout);
#ifdef _WIN32
        for (;;) Sleep(INFINITE);
#else
        for (;;) pause();
#endif
    }
    if (mode == "many" && argc == 4) {
        int threads = std::atoi(argv[2]), lines = std::atoi(argv[3]);
        cx::FipsRegIsEnabled();  // read the setting before the threads race for it
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([t, lines] {
                for (int i = 0; i < lines; ++i)
                    cx::CryptdLogPrintfA("w %u %d %d ................................", cx::os::process_id(), t,
                                         i);
            });
        for (auto &th : pool) th.join();
        return 0;
    }
    return 2;
}
