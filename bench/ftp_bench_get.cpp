// ftp_bench's own whole process: one download through net::FtpGetFile, the
// way the program makes it, beside which ftp_bench runs `curl -s -o`. It
// prints how long the call itself took (seconds), as curl's time_total does.
//   ftp_bench_get 127.0.0.N remote-file local-file user password
#include "net/Ftp.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 6 || std::string(argv[1]).rfind("127.", 0) != 0) {
        std::fprintf(stderr, "usage: ftp_bench_get 127.x.y.z remote local user password\n");
        return 2;
    }
    try {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = net::FtpGetFile(argv[1], "21", argv[2], argv[3], argv[4], argv[5]);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (!ok)
            return 1;
        std::printf("%.6f\n", took.count());
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ftp_bench_get: %s\n", e.what());
        return 1;
    }
}
