// save_bench's own whole process, beside ImageMagick's convert: reads a raw
// 720x576 frame and writes it as a 24-bit BMP file.
//   save_bench_write Scr.raw out.bmp
#include "SaveWork.h"

#include <cstdio>
#include <exception>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: save_bench_write raw-frame bmp-file\n");
        return 2;
    }
    try {
        return bench::RawToBmp(argv[1], argv[2]).ok ? 0 : 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "save_bench_write: %s\n", e.what());
        return 1;
    }
}
