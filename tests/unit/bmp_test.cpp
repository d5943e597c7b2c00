#include "gui/Bitmap.h"
#include "gui/Bmp.h"
#include "support/MountNamespace.h"
#include "sys/Errors.h"
#include "sys/Files.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <limits>
#include <linux/capability.h>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t le(const Bytes &b, std::size_t at, int width)
{
    std::uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = v << 8 | b.at(at + i);
    return v;
}

// The colour value a framebuffer pixel becomes: its first byte lands in the
// blue position, its third in the red.
gui::TGraphicsColor colourOf(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2)
{
    return gui::TGraphicsColor(b0) << 16 | gui::TGraphicsColor(b1) << 8 | b2;
}

Bytes readAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A bitmap made at the given display depth, the way the decode makes one.
class BitmapAtDepth : public testing::Test {
protected:
    void TearDown() override
    {
        gui::SetDisplayDepthSource([] { return 24; });
    }
    gui::Bitmap &make(int depth, int width, int height)
    {
        gui::SetDisplayDepthSource([depth] { return depth; });
        bit_.FreeImage();
        bit_.SetWidth(width);
        bit_.SetHeight(height);
        return bit_;
    }
    static Bytes encode(const gui::Bitmap &bit) { return gui::EncodeBmp(bit.Picture(), bit.Depth()); }

    gui::Bitmap bit_;
};

TEST_F(BitmapAtDepth, FileSizesFollowTheDepth)
{
    struct Case {
        int depth, width, height;
        std::size_t size;
    };
    const Case cases[] = {
        {24, 720, 576, 1'244'214},
        {16, 720, 576, 829'506},
        {15, 720, 576, 829'494},
        {24, 0, 0, 58},  // empty: one pixel, 3 bytes and 1 of padding
        {16, 0, 0, 70},  // 54 + masks + 2 bytes and 2 of padding
        {15, 0, 0, 58},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " at " << c.depth);
        gui::Bitmap &bit = make(c.depth, c.width, c.height);
        if (c.width > 0)
            bit.Canvas().SetPixel(0, 0, 0);
        const Bytes file = encode(bit);
        EXPECT_EQ(file.size(), c.size);
        EXPECT_EQ(le(file, 2, 4), c.size); // bfSize
    }
}

TEST_F(BitmapAtDepth, HeadersCarryTheFormatsFields)
{
    struct Field {
        std::size_t at;
        int width;
        std::uint32_t at24, at16;
    };
    const Field fields[] = {
        {0, 1, 'B', 'B'},
        {1, 1, 'M', 'M'},
        {2, 4, 1'244'214, 829'506}, // bfSize
        {6, 2, 0, 0},               // bfReserved1
        {8, 2, 0, 0},               // bfReserved2
        {10, 4, 54, 66},            // bfOffBits
        {14, 4, 40, 40},            // biSize
        {18, 4, 720, 720},          // biWidth
        {22, 4, 576, 576},          // biHeight, positive: bottom-up
        {26, 2, 1, 1},              // biPlanes
        {28, 2, 24, 16},            // biBitCount
        {30, 4, 0, 3},              // biCompression
        {34, 4, 1'244'160, 829'440},// biSizeImage
        {38, 4, 100, 100},          // biXPelsPerMeter
        {42, 4, 100, 100},          // biYPelsPerMeter
        {46, 4, 0, 0},              // biClrUsed
        {50, 4, 0, 0},              // biClrImportant
    };
    for (int depth : {24, 16}) {
        gui::Bitmap &bit = make(depth, 720, 576);
        bit.Canvas().SetPixel(0, 0, 0);
        const Bytes file = encode(bit);
        for (const Field &f : fields) {
            SCOPED_TRACE(testing::Message() << "depth " << depth << ", offset " << f.at);
            EXPECT_EQ(le(file, f.at, f.width), depth == 24 ? f.at24 : f.at16);
        }
        if (depth == 16) {
            EXPECT_EQ(le(file, 54, 4), 0xF800u);
            EXPECT_EQ(le(file, 58, 4), 0x07E0u);
            EXPECT_EQ(le(file, 62, 4), 0x001Fu);
        }
    }
}

TEST_F(BitmapAtDepth, DepthFifteenIsUncompressedWithoutMasks)
{
    gui::Bitmap &bit = make(15, 720, 576);
    bit.Canvas().SetPixel(0, 0, 0);
    const Bytes file = encode(bit);
    EXPECT_EQ(le(file, 10, 4), 54u);
    EXPECT_EQ(le(file, 28, 2), 16u);
    EXPECT_EQ(le(file, 30, 4), 0u);
    EXPECT_EQ(le(file, 34, 4), 829'440u);
}

TEST_F(BitmapAtDepth, FramebufferBytesComeBackInFileOrder)
{
    gui::Bitmap &bit = make(24, 720, 576);
    bit.Canvas().SetPixel(5, 575, colourOf(0x10, 0x20, 0x30));
    const Bytes file = encode(bit);
    // The bottom row is the first in the file.
    const std::size_t at = 54 + 5 * 3;
    EXPECT_EQ(Bytes(file.begin() + at, file.begin() + at + 3), (Bytes{0x10, 0x20, 0x30}));
}

TEST_F(BitmapAtDepth, RowsRunFromTheBottomUp)
{
    gui::Bitmap &bit = make(24, 720, 576);
    bit.Canvas().SetPixel(0, 575, colourOf(1, 2, 3));   // bottom left
    bit.Canvas().SetPixel(0, 0, colourOf(4, 5, 6));     // top left
    bit.Canvas().SetPixel(719, 0, colourOf(7, 8, 9));   // top right
    bit.Canvas().SetPixel(0, 1, colourOf(10, 11, 12));  // second row from the top
    const Bytes file = encode(bit);
    const std::size_t row = 2160;
    const std::size_t top = file.size() - row;
    EXPECT_EQ(Bytes(file.begin() + 54, file.begin() + 57), (Bytes{1, 2, 3}));
    EXPECT_EQ(Bytes(file.begin() + top, file.begin() + top + 3), (Bytes{4, 5, 6}));
    EXPECT_EQ(Bytes(file.end() - 3, file.end()), (Bytes{7, 8, 9}));
    EXPECT_EQ(Bytes(file.begin() + top - row, file.begin() + top - row + 3), (Bytes{10, 11, 12}));
}

TEST_F(BitmapAtDepth, OddWidthsArePaddedWithZeros)
{
    // 3 x 2: 9 bytes a row at depth 24 and 6 at depth 16, padded to 12 and 8.
    struct Case {
        int depth;
        std::size_t pixelBytes, rowBytes, offBits;
    };
    for (const Case &c : {Case{24, 9, 12, 54}, Case{16, 6, 8, 66}, Case{15, 6, 8, 54}}) {
        SCOPED_TRACE(testing::Message() << "depth " << c.depth);
        gui::Bitmap &bit = make(c.depth, 3, 2);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                bit.Canvas().SetPixel(x, y, 0xFFFFFF);
        const Bytes file = encode(bit);
        ASSERT_EQ(file.size(), c.offBits + 2 * c.rowBytes);
        EXPECT_EQ(le(file, 34, 4), 2 * c.rowBytes);
        for (std::size_t r = 0; r < 2; ++r) {
            const auto begin = file.begin() + static_cast<long>(c.offBits + r * c.rowBytes);
            const Bytes pixels(begin, begin + static_cast<long>(c.pixelBytes));
            const Bytes padding(begin + static_cast<long>(c.pixelBytes),
                                begin + static_cast<long>(c.rowBytes));
            for (std::size_t i = 0; i < pixels.size(); ++i)
                EXPECT_EQ(pixels[i], c.depth == 15 && i % 2 == 1 ? 0x7F : 0xFF) << i;
            for (std::uint8_t p : padding)
                EXPECT_EQ(p, 0);
        }
    }
}

TEST_F(BitmapAtDepth, SixteenBitWordsHoldTheTopBitsOfEachChannel)
{
    // Red 0xFF, green 0x80, blue 0x40: 5-6-5 gives 0xFC08, 5-5-5 gives 0x7E08.
    const gui::TGraphicsColor colour = 0x4080FF;
    for (auto [depth, word] : {std::pair{16, 0xFC08u}, std::pair{15, 0x7E08u}}) {
        SCOPED_TRACE(testing::Message() << "depth " << depth);
        gui::Bitmap &bit = make(depth, 2, 1);
        bit.Canvas().SetPixel(0, 0, colour);
        bit.Canvas().SetPixel(1, 0, 0xFFFFFF);
        const Bytes file = encode(bit);
        const std::size_t off = le(file, 10, 4);
        EXPECT_EQ(le(file, off, 2), word);
        EXPECT_EQ(le(file, off + 2, 2), depth == 16 ? 0xFFFFu : 0x7FFFu); // bit 15 stays clear
    }
}

TEST_F(BitmapAtDepth, AnotherReaderSeesTheSamePicture)
{
    // Odd sizes, so every row is padded at every depth.
    struct Case {
        int depth, redBits, greenBits, blueBits;
    };
    for (const Case &c : {Case{24, 8, 8, 8}, Case{16, 5, 6, 5}, Case{15, 5, 5, 5}}) {
        SCOPED_TRACE(testing::Message() << "depth " << c.depth);
        gui::Bitmap &bit = make(c.depth, 7, 5);
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 7; ++x)
                bit.Canvas().SetPixel(x, y, colourOf(x * 37, y * 53, (x + y) * 19 + 3));
        const Bytes file = encode(bit);
        const QImage read = QImage::fromData(file.data(), static_cast<int>(file.size()), "BMP");
        ASSERT_EQ(read.size(), QSize(7, 5));
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 7; ++x) {
                const QRgb p = read.pixel(x, y);
                EXPECT_EQ(qRed(p) >> (8 - c.redBits), ((x + y) * 19 + 3) >> (8 - c.redBits)) << x << "," << y;
                EXPECT_EQ(qGreen(p) >> (8 - c.greenBits), (y * 53) >> (8 - c.greenBits)) << x << "," << y;
                EXPECT_EQ(qBlue(p) >> (8 - c.blueBits), (x * 37) >> (8 - c.blueBits)) << x << "," << y;
            }
    }
}

TEST_F(BitmapAtDepth, AnEmptyBitmapIsOneBlackPixel)
{
    gui::Bitmap &bit = make(24, 0, 0);
    const Bytes file = encode(bit);
    EXPECT_EQ(le(file, 18, 4), 1u);
    EXPECT_EQ(le(file, 22, 4), 1u);
    EXPECT_EQ(Bytes(file.begin() + 54, file.end()), (Bytes{0, 0, 0, 0}));
}

TEST_F(BitmapAtDepth, DepthsWithoutAnEncodingFailWithTheirText)
{
    struct Case {
        int depth;
        const char *message;
    };
    const Case cases[] = {
        {1, "Image palette is too big or absent"},
        {4, "Image palette is too big or absent"},
        {8, "Image palette is too big or absent"},
        {2, "Invalid color depth"},
        {12, "Invalid color depth"},
        {18, "Invalid color depth"},
        {0, "Invalid color depth"},
    };
    QTemporaryDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "depth " << c.depth);
        gui::Bitmap &bit = make(c.depth, 4, 4);
        bit.Canvas().SetPixel(1, 1, 0x123456);
        const std::string path = dir.filePath("shot.bmp").toStdString();
        try {
            bit.SaveToFile(path);
            ADD_FAILURE() << "no exception";
        } catch (const sys::EInvalidGraphic &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // The encoding fails before any file is touched.
        EXPECT_NE(::access(path.c_str(), F_OK), 0);
    }
    // An empty bitmap at such a depth fails the same way.
    gui::Bitmap &empty = make(8, 0, 0);
    EXPECT_THROW(encode(empty), sys::EInvalidGraphic);
}

// --- Pictures too large for the format ------------------------------------

// bfSize and biSizeImage have 32 bits: a file of 4 GiB less one byte is the
// largest. The sizes are counted wide, so a product past 32 bits is refused
// rather than wrapped round.
TEST(BmpSize, TheFileMustFitThirtyTwoBits)
{
    constexpr std::uint64_t kMax = 0xFFFF'FFFF;
    struct Case {
        int width, height, depth;
        std::uint64_t row, file; // file 0: refused
    };
    const Case cases[] = {
        {720, 576, 24, 2160, 1'244'214},
        {720, 576, 16, 1440, 829'506},
        {1, 1, 24, 4, 58},
        {0, 0, 24, 0, 54},
        // One padded row of 4 bytes, as many rows as fit and one more.
        {1, 1'073'741'810, 24, 4, kMax - 1},
        {1, 1'073'741'811, 24, 4, 0},
        {2, 1'073'741'810, 15, 4, kMax - 1},
        {2, 1'073'741'811, 15, 4, 0},
        {2, 1'073'741'807, 16, 4, kMax - 1}, // the masks take 12 bytes more
        {2, 1'073'741'808, 16, 4, 0},
        // One row as long as fits, its padding included.
        {1'431'655'746, 1, 24, 4'294'967'240, kMax - 1},
        {1'431'655'747, 1, 24, 4'294'967'244, 0},
        // Products that wrap round to small numbers in 32 bits.
        {65'536, 21'845, 24, 196'608, 4'294'901'814},
        {65'536, 21'846, 24, 196'608, 0},
        {65'536, 32'768, 16, 131'072, 0}, // exactly 4 GiB of rows
        {46'341, 46'341, 15, 92'684, 0},
        {std::numeric_limits<int>::max(), std::numeric_limits<int>::max(), 24, 0, 0},
        {-1, 1, 24, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " at " << c.depth);
        const auto size = gui::BmpSizeFor(c.width, c.height, c.depth);
        ASSERT_EQ(size.has_value(), c.file != 0);
        if (!size)
            continue;
        EXPECT_EQ(size->rowBytes, c.row);
        EXPECT_EQ(size->fileBytes, c.file);
        EXPECT_EQ(size->imageBytes, c.row * static_cast<std::uint64_t>(c.height));
    }
    EXPECT_THROW(gui::BmpSizeFor(1, 1, 8), sys::EInvalidGraphic);
}

// A picture of 4 GiB at depth 16 over memory only reserved, never touched:
// the encoder refuses it before it reads a pixel or allocates the file.
TEST(BmpSize, AnEncoderGivenTooLargeAPictureRefusesIt)
{
    constexpr int kWidth = 65'536, kHeight = 32'768, kLine = kWidth * 2;
    const std::size_t bytes = std::size_t{kLine} * kHeight;
    void *pixels =
        ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pixels == MAP_FAILED)
        GTEST_SKIP() << "cannot reserve 4 GiB of address space";
    struct Unmap {
        void *at;
        std::size_t size;
        ~Unmap() { ::munmap(at, size); }
    } unmap{pixels, bytes};
    const QImage huge(static_cast<const uchar *>(pixels), kWidth, kHeight, kLine,
                      QImage::Format_RGB16);
    ASSERT_EQ(huge.size(), QSize(kWidth, kHeight));
    try {
        gui::EncodeBmp(huge, 16);
        ADD_FAILURE() << "no exception";
    } catch (const sys::EInvalidGraphic &e) {
        EXPECT_STREQ(e.what(), "Image too large for a bitmap file");
    }
}

// --- Writing the file ----------------------------------------------------

class BmpFile : public testing::Test {
protected:
    std::string path(const char *name) const { return dir_.filePath(name).toStdString(); }
    QTemporaryDir dir_;
    const Bytes bytes_ = gui::EncodeBmp(QImage(), 24);
};

TEST_F(BmpFile, ANewFileHoldsExactlyTheBytesWithTheUmasksPermissions)
{
    const mode_t old = ::umask(027);
    gui::WriteBmpFile(path("new.bmp"), bytes_);
    ::umask(old);
    EXPECT_EQ(readAll(path("new.bmp")), bytes_);
    struct stat st {};
    ASSERT_EQ(::stat(path("new.bmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(BmpFile, AnExistingFileIsReplacedInItsContents)
{
    const std::string p = path("old.bmp");
    writeAll(p, Bytes(5000, 0xAB)); // longer than what replaces it
    ASSERT_EQ(::chmod(p.c_str(), 0604), 0);
    ASSERT_EQ(::link(p.c_str(), path("other-name").c_str()), 0);
    gui::WriteBmpFile(p, bytes_);
    EXPECT_EQ(readAll(p), bytes_);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    // Same file, not a new one under the old name.
    EXPECT_EQ(readAll(path("other-name")), bytes_);
}

TEST_F(BmpFile, AFileThatCannotBeCreatedNamesItsFullPath)
{
    const std::string p = path("no-such-folder/shot.bmp");
    try {
        gui::WriteBmpFile(p, bytes_);
        FAIL() << "no exception";
    } catch (const sys::EFCreateError &e) {
        EXPECT_EQ(std::string(e.what()), "Unable to create file \"" + p + "\"");
    }
    EXPECT_THROW(gui::WriteBmpFile(dir_.path().toStdString(), bytes_), sys::EFCreateError);
}

TEST_F(BmpFile, AFailedWriteReportsTheSaveError)
{
    try {
        gui::WriteBmpFile("/dev/full", bytes_);
        FAIL() << "no exception";
    } catch (const sys::EWriteError &e) {
        EXPECT_STREQ(e.what(), "Error while saving bitmap.");
    }
}

// Where room cannot be reserved it is counted: the blocks a rewrite in place
// adds, with a margin of 1/256 and 16 for the blocks that map them; all its
// blocks where the old file has holes or the file system copies on write.
TEST(RoomCount, ARewriteFitsWhenTheBlocksItAddsAreFree)
{
    constexpr std::uint64_t K = 4096, M = 1024 * 1024;
    struct Case {
        std::uint64_t newSize, oldSize, held, free;
        bool copyOnWrite, fits;
    };
    const Case cases[] = {
        {M, 1000, K, 271, false, true}, // 255 blocks added, 255 + 0 + 16
        {M, 1000, K, 270, false, false},
        {M, 1000, K, 271, true, false}, // all 256 blocks: 256 + 1 + 16
        {M, 1000, K, 273, true, true},
        {M, M, M, 0, false, true}, // no larger: nothing added
        {M, 10 * M, 10 * M, 0, false, true},
        {M, M, M, 272, true, false},
        {M, 10 * M, M, 272, false, false}, // holes: counted as a new file
        {M, 10 * M, M, 273, false, true},
        {0, 1000, K, 0, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.newSize << " over " << c.oldSize << " holding " << c.held << ", "
                     << c.free << " free" << (c.copyOnWrite ? ", copying" : ""));
        EXPECT_EQ(sys::RewriteFits(c.newSize, c.oldSize, c.held, {K, c.free, c.copyOnWrite}),
                  c.fits);
    }
    EXPECT_FALSE(
        sys::RewriteFits(1, 0, 0, {0, 1000, false})); // a file system that gave no block size
}

// What the file system's answers let a save over an existing file do: only
// an answer that shows the room short stops it.
TEST(RoomCount, OnlyAFileSystemThatShowsTooLittleRoomStopsARewrite)
{
    constexpr std::uint64_t K = 4096, M = 1024 * 1024;
    using R = sys::Reservation;
    const std::optional<sys::Room> none;
    const sys::Room full{K, 0, false}, ample{K, 1000, false};
    const sys::Room copyingFull{K, 0, true}, copyingAmple{K, 1000, true};
    struct Case {
        const char *what;
        R reservation;
        std::optional<sys::Room> room;
        bool mayStart;
    };
    const Case cases[] = {
        {"reserved, no figures (the count could not be read)", R::Made, none, true},
        {"reserved, none free after it", R::Made, full, true},
        {"reserved where an overwrite copies, too little room", R::Made, copyingFull, false},
        {"reserved where an overwrite copies, room enough", R::Made, copyingAmple, true},
        {"no room to reserve, whatever the figures", R::NoRoom, ample, false},
        {"no room to reserve, no figures", R::NoRoom, none, false},
        {"cannot reserve, no figures (ramfs)", R::NotPossible, none, true},
        {"cannot reserve, too little room (a full ext2)", R::NotPossible, full, false},
        {"cannot reserve, room enough", R::NotPossible, ample, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sys::RewriteMayStart(c.reservation, c.room, M, 1000, K), c.mayStart);
    }
}

// A small file system of its own for one test, in a mount namespace of the
// process's own: root only. tmpfs reserves room ahead of a write; ext2 cannot;
// ramfs can neither reserve nor count, and has no size to fill.
enum class Disk { Tmpfs, Ext2, Ramfs };

class ScratchDisk : public testing::Test {
protected:
    // kept: the share of an ext2 disk kept back for the superuser, in percent.
    void mountDisk(Disk kind, unsigned kibibytes, unsigned kept = 0)
    {
        if (!testsupport::EnterPrivateMountNamespace())
            GTEST_SKIP() << "needs a mount namespace of its own";
        ASSERT_EQ(::mkdir(at_.c_str(), 0755), 0);
        if (kind == Disk::Tmpfs)
            ASSERT_EQ(::mount("tmpfs", at_.c_str(), "tmpfs", 0,
                              ("size=" + std::to_string(kibibytes) + "k").c_str()),
                      0);
        else if (kind == Disk::Ramfs)
            ASSERT_EQ(::mount("ramfs", at_.c_str(), "ramfs", 0, nullptr), 0);
        else if (!testsupport::MountExt2Image(dir_.filePath("disk.img").toStdString(), at_,
                                              kibibytes, kept))
            GTEST_SKIP() << "needs mkfs.ext2 and a loop device";
        mounted_ = true;
    }
    void TearDown() override
    {
        if (mounted_)
            ::umount2(at_.c_str(), MNT_DETACH);
    }
    std::string on(const char *name) const { return at_ + "/" + name; }

    // Fills the disk to its last block, then gives blocks back one at a time
    // until `room` bytes are free for a writer without privilege.
    void fillLeaving(std::size_t room)
    {
        const int fd = ::open(on("filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const Bytes chunk(64 * 1024, 1);
        off_t size = 0;
        for (ssize_t n; (n = ::write(fd, chunk.data(), chunk.size())) > 0;)
            size += n;
        struct statvfs vfs {};
        while (::fstatvfs(fd, &vfs) == 0 && vfs.f_bavail * vfs.f_frsize < room && size > 0) {
            size = std::max<off_t>(0, size - static_cast<off_t>(vfs.f_frsize));
            ASSERT_EQ(::ftruncate(fd, size), 0);
        }
        ::close(fd);
        ASSERT_GE(vfs.f_bavail * vfs.f_frsize, room);
    }

    static mode_t modeOf(const std::string &p)
    {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
    }

    static Bytes fullPicture()
    {
        gui::SetDisplayDepthSource([] { return 24; });
        gui::Bitmap bit;
        bit.SetWidth(720);
        bit.SetHeight(576);
        bit.Canvas().SetPixel(0, 0, 0x123456);
        return gui::EncodeBmp(bit.Picture(), 24);
    }

    QTemporaryDir dir_;
    const std::string at_ = dir_.filePath("disk").toStdString();
    bool mounted_ = false;
    const Bytes big_ = fullPicture();
};

class SmallDisk : public ScratchDisk, public testing::WithParamInterface<Disk> {
protected:
    void SetUp() override { mountDisk(GetParam(), 4096); }
};

// On a disk with room for most of the file but not all, an existing file
// keeps what it held, also when named through a symbolic link, and a new one
// is not left behind; with the room there the same saves go through.
TEST_P(SmallDisk, ASaveThatDoesNotFitChangesNothing)
{
    const Bytes former(1000, 0x5A);
    writeAll(on("old.bmp"), former);
    ASSERT_EQ(::chmod(on("old.bmp").c_str(), 0640), 0);
    ASSERT_EQ(::symlink("old.bmp", on("link.bmp").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(fillLeaving(big_.size() - 100 * 1024));

    for (const char *name : {"old.bmp", "link.bmp", "new.bmp"}) {
        SCOPED_TRACE(name);
        try {
            gui::WriteBmpFile(on(name), big_);
            ADD_FAILURE() << "no exception";
        } catch (const sys::EWriteError &e) {
            EXPECT_STREQ(e.what(), "Error while saving bitmap.");
        }
        EXPECT_EQ(readAll(on("old.bmp")), former);
        EXPECT_EQ(modeOf(on("old.bmp")), S_IFREG | 0640u);
    }
    EXPECT_TRUE(S_ISLNK(modeOf(on("link.bmp"))));
    EXPECT_NE(::access(on("new.bmp").c_str(), F_OK), 0);

    ASSERT_EQ(::unlink(on("filler").c_str()), 0);
    gui::WriteBmpFile(on("link.bmp"), big_);
    EXPECT_TRUE(S_ISLNK(modeOf(on("link.bmp"))));
    EXPECT_EQ(readAll(on("old.bmp")), big_);
    EXPECT_EQ(modeOf(on("old.bmp")), S_IFREG | 0640u);
    gui::WriteBmpFile(on("new.bmp"), big_);
    EXPECT_EQ(readAll(on("new.bmp")), big_);
}

// Saving over a file no smaller than the new one takes no block: it goes
// through even on a full disk.
TEST_P(SmallDisk, AFileNoSmallerIsSavedOverOnAFullDisk)
{
    writeAll(on("old.bmp"), Bytes(big_.size() + 5000, 0x5A));
    ASSERT_NO_FATAL_FAILURE(fillLeaving(0));
    gui::WriteBmpFile(on("old.bmp"), big_);
    EXPECT_EQ(readAll(on("old.bmp")), big_);
}

INSTANTIATE_TEST_SUITE_P(, SmallDisk, testing::Values(Disk::Tmpfs, Disk::Ext2),
                         [](const auto &info) {
                             return info.param == Disk::Tmpfs ? "Tmpfs" : "Ext2";
                         });

// Besides its data a file on ext2 takes the blocks that map where the data
// lies: room for the data alone does not make room for the save.
TEST_F(ScratchDisk, RoomForTheDataAloneIsNotEnough)
{
    mountDisk(Disk::Ext2, 4096);
    if (IsSkipped() || HasFatalFailure())
        return;
    const Bytes former(1000, 0x5A);
    writeAll(on("old.bmp"), former);
    ASSERT_NO_FATAL_FAILURE(fillLeaving(big_.size() + 1024));
    EXPECT_THROW(gui::WriteBmpFile(on("old.bmp"), big_), sys::EWriteError);
    EXPECT_EQ(readAll(on("old.bmp")), former);
}

// ramfs reports no blocks at all, none of them free: that says nothing of
// its room, and a save over a file, smaller or larger, goes through.
TEST_F(ScratchDisk, WhereTheDiskGivesNoFiguresAFileIsSavedOver)
{
    mountDisk(Disk::Ramfs, 0);
    if (IsSkipped() || HasFatalFailure())
        return;
    for (const std::size_t former : {std::size_t{1000}, big_.size() + 5000}) {
        SCOPED_TRACE(former);
        writeAll(on("old.bmp"), Bytes(former, 0x5A));
        gui::WriteBmpFile(on("old.bmp"), big_);
        EXPECT_EQ(readAll(on("old.bmp")), big_);
    }
}

// Puts CAP_SYS_RESOURCE, the privilege to take the blocks that ext2 keeps
// back, in or out of the calling thread's effective set as far as it is
// permitted; says whether it is in the set now.
bool spendReserve(bool may)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    auto &word = data[CAP_SYS_RESOURCE / 32];
    const std::uint32_t bit = 1u << (CAP_SYS_RESOURCE % 32);
    word.effective = may ? word.effective | (word.permitted & bit) : word.effective & ~bit;
    ::syscall(SYS_capset, &header, data);
    return ::syscall(SYS_capget, &header, data) == 0 && (word.effective & bit) != 0;
}

// The calling thread meets the file system's checks as user nobody, who may
// not take the blocks kept back for the superuser; itself again when it goes.
struct AsNobody {
    AsNobody()
    {
        spendReserve(false);
        ::syscall(SYS_setfsuid, 65534);
    }
    ~AsNobody()
    {
        ::syscall(SYS_setfsuid, 0);
        spendReserve(true);
    }
};

// ext2 keeps 5 % of its blocks back for the superuser: they count for a save
// only where it may take them. These fill the disk as nobody, up to the
// blocks kept back, leaving an existing file and less room than it will take.
class KeptBlocks : public ScratchDisk {
protected:
    void SetUp() override
    {
        mountDisk(Disk::Ext2, 32 * 1024, 5); // 1.6 MB kept back
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(::chmod(dir_.path().toLocal8Bit().constData(), 0755), 0);
        ASSERT_EQ(::chmod(at_.c_str(), 0777), 0);
        writeAll(on("old.bmp"), former_);
        ASSERT_EQ(::chmod(on("old.bmp").c_str(), 0666), 0);
        {
            const AsNobody nobody;
            ASSERT_NO_FATAL_FAILURE(fillLeaving(100 * 1024));
        }
        struct statvfs vfs {};
        ASSERT_EQ(::statvfs(at_.c_str(), &vfs), 0);
        ASSERT_GT((vfs.f_bfree - vfs.f_bavail) * vfs.f_frsize, big_.size() + 100 * 1024);
    }
    const Bytes former_ = Bytes(1000, 0x5A);
};

TEST_F(KeptBlocks, DoNotCountForWhoMayNotTakeThem)
{
    const AsNobody nobody;
    EXPECT_THROW(gui::WriteBmpFile(on("old.bmp"), big_), sys::EWriteError);
    EXPECT_EQ(readAll(on("old.bmp")), former_);
}

TEST_F(KeptBlocks, CountForTheSuperuser)
{
    if (!spendReserve(true))
        GTEST_SKIP() << "needs CAP_SYS_RESOURCE";
    gui::WriteBmpFile(on("old.bmp"), big_);
    EXPECT_EQ(readAll(on("old.bmp")), big_);
}

} // namespace
