#include "gui/Bmp.h"

#include "sys/Descriptor.h"
#include "sys/Errors.h"
#include "sys/Files.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace gui {

namespace {

constexpr int kFileHeaderBytes = 14;
constexpr int kInfoHeaderBytes = 40;
constexpr int kMaskBytes = 3 * 4;
constexpr std::uint32_t kPelsPerMeter = 100;
constexpr std::uint32_t kCompressionNone = 0;
constexpr std::uint32_t kCompressionBitFields = 3;
constexpr std::uint32_t kRedMask565 = 0xF800;
constexpr std::uint32_t kGreenMask565 = 0x07E0;
constexpr std::uint32_t kBlueMask565 = 0x001F;

// How one depth is laid out in the file.
struct Layout {
    QImage::Format format;     // the picture's format at that depth
    int bitCount;
    std::uint32_t compression;
    bool masks;
};

Layout layoutFor(int depth)
{
    switch (depth) {
    case 24:
        return {QImage::Format_RGB32, 24, kCompressionNone, false};
    case 16:
        return {QImage::Format_RGB16, 16, kCompressionBitFields, true};
    case 15:
        return {QImage::Format_RGB555, 16, kCompressionNone, false};
    case 1:
    case 4:
    case 8:
        throw sys::EInvalidGraphic("Image palette is too big or absent");
    default:
        throw sys::EInvalidGraphic("Invalid color depth");
    }
}

// Writes little-endian fields one after another.
class Sink {
public:
    explicit Sink(std::uint8_t *at) : at_(at) {}
    void u8(std::uint8_t v) { *at_++ = v; }
    void u16(std::uint16_t v)
    {
        u8(static_cast<std::uint8_t>(v));
        u8(static_cast<std::uint8_t>(v >> 8));
    }
    void u32(std::uint32_t v)
    {
        u16(static_cast<std::uint16_t>(v));
        u16(static_cast<std::uint16_t>(v >> 16));
    }
    void zeros(int n)
    {
        for (int i = 0; i < n; ++i)
            u8(0);
    }

private:
    std::uint8_t *at_;
};

std::uint32_t offBitsOf(const Layout &layout)
{
    return kFileHeaderBytes + kInfoHeaderBytes + (layout.masks ? kMaskBytes : 0);
}

} // namespace

std::optional<BmpSize> BmpSizeFor(int width, int height, int depth)
{
    const Layout layout = layoutFor(depth);
    if (width < 0 || height < 0)
        return std::nullopt;
    // Neither product can pass 64 bits: under 2^33 bytes a row, 2^31 rows.
    const std::uint64_t pixelBytes = static_cast<std::uint64_t>(width) * (layout.bitCount / 8);
    BmpSize size{};
    size.rowBytes = (pixelBytes + 3) & ~std::uint64_t{3};
    size.imageBytes = size.rowBytes * static_cast<std::uint64_t>(height);
    size.fileBytes = offBitsOf(layout) + size.imageBytes;
    if (size.fileBytes > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return size;
}

std::vector<std::uint8_t> EncodeBmp(const QImage &picture, int depth)
{
    const Layout layout = layoutFor(depth);
    // An empty bitmap still makes a valid file: one black pixel.
    const int width = picture.isNull() ? 1 : picture.width();
    const int height = picture.isNull() ? 1 : picture.height();
    // Refused before anything is converted or allocated.
    const std::optional<BmpSize> size = BmpSizeFor(width, height, depth);
    if (!size)
        throw sys::EInvalidGraphic("Image too large for a bitmap file");

    QImage source;
    if (picture.isNull()) {
        source = QImage(1, 1, layout.format);
        source.fill(0);
    } else {
        source = picture.format() == layout.format ? picture : picture.convertToFormat(layout.format);
    }
    if (source.isNull())
        throw std::bad_alloc(); // the conversion found no memory

    const int padding = static_cast<int>(size->rowBytes -
                                         static_cast<std::uint64_t>(width) * (layout.bitCount / 8));
    const auto sizeImage = static_cast<std::uint32_t>(size->imageBytes);
    const std::uint32_t offBits = offBitsOf(layout);

    std::vector<std::uint8_t> bytes(size->fileBytes);
    Sink out(bytes.data());

    out.u8('B');
    out.u8('M');
    out.u32(offBits + sizeImage);          // bfSize
    out.u16(0);                            // bfReserved1
    out.u16(0);                            // bfReserved2
    out.u32(offBits);                      // bfOffBits

    out.u32(kInfoHeaderBytes);             // biSize
    out.u32(static_cast<std::uint32_t>(width));
    out.u32(static_cast<std::uint32_t>(height)); // positive: bottom-up rows
    out.u16(1);                            // biPlanes
    out.u16(static_cast<std::uint16_t>(layout.bitCount));
    out.u32(layout.compression);
    out.u32(sizeImage);
    out.u32(kPelsPerMeter);                // biXPelsPerMeter
    out.u32(kPelsPerMeter);                // biYPelsPerMeter
    out.u32(0);                            // biClrUsed
    out.u32(0);                            // biClrImportant

    if (layout.masks) {
        out.u32(kRedMask565);
        out.u32(kGreenMask565);
        out.u32(kBlueMask565);
    }

    for (int y = height - 1; y >= 0; --y) {
        const uchar *line = source.constScanLine(y);
        if (layout.bitCount == 24) {
            const auto *px = reinterpret_cast<const quint32 *>(line);
            for (int x = 0; x < width; ++x) {
                out.u8(static_cast<std::uint8_t>(px[x]));       // blue
                out.u8(static_cast<std::uint8_t>(px[x] >> 8));  // green
                out.u8(static_cast<std::uint8_t>(px[x] >> 16)); // red
            }
        } else {
            // Both 16-bit formats hold the file's word already; 5-5-5 keeps
            // its top bit clear.
            const auto *px = reinterpret_cast<const quint16 *>(line);
            const quint16 keep = depth == 15 ? 0x7FFF : 0xFFFF;
            for (int x = 0; x < width; ++x)
                out.u16(px[x] & keep);
        }
        out.zeros(padding);
    }
    return bytes;
}

namespace {

// Opens the file for writing without touching its contents yet. `created`
// tells whether the file is ours to remove if the write fails.
int openForWriting(const std::string &path, bool &created)
{
    // Exclusive create first, so we know whether the file was already there.
    // Neither open waits: a FIFO that nothing reads would freeze the window.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd =
            sys::OpenWithoutWaiting(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            created = true;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
        fd = sys::OpenWithoutWaiting(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT) {
            created = false;
            return fd;
        }
        // Removed between the two calls: try again.
    }
    return -1;
}

// Asks the file system to set the room for a file of `size` bytes aside, so
// that writing it cannot stop part-way for want of room.
sys::Reservation reserve(int fd, off_t size)
{
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0)
        return sys::Reservation::Made;
    const bool noRoom = errno == ENOSPC || errno == EDQUOT || errno == EFBIG;
    return noRoom ? sys::Reservation::NoRoom : sys::Reservation::NotPossible;
}

} // namespace

// The file is written in place, not through a new file renamed over it: so
// it stays the same file, with its permissions, owner, links and attributes,
// and a writable file in a folder that allows no new entry can still be
// saved. In return an existing file is not touched where the file system
// shows that the room for the whole write may be missing (sys::RewriteMayStart);
// a file the save created goes again if it fails.
void WriteBmpFile(const std::string &path, const std::vector<std::uint8_t> &bytes)
{
    bool created = false;
    sys::Descriptor file(openForWriting(path, created));
    if (!file)
        throw sys::EFCreateError(path);

    const auto fail = [&] {
        if (created)
            ::unlink(path.c_str());
        throw sys::EWriteError("Error while saving bitmap.");
    };

    struct stat st {};
    const bool regular = ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode);
    const auto size = static_cast<off_t>(bytes.size());
    if (regular) {
        if (created) {
            // Nothing to keep: a reservation only makes a full disk fail early.
            if (reserve(file.get(), size) == sys::Reservation::NoRoom)
                fail();
        } else {
            // Counted before the reservation takes its share of the free room.
            const std::optional<sys::Room> room = sys::RoomOf(file.get());
            const sys::Reservation reservation = reserve(file.get(), size);
            if (!sys::RewriteMayStart(reservation, room, static_cast<std::uint64_t>(size),
                                      static_cast<std::uint64_t>(st.st_size),
                                      static_cast<std::uint64_t>(st.st_blocks) * 512))
                fail();
        }
    }
    if (!sys::WriteAll(file.get(), bytes.data(), bytes.size()))
        fail();
    if (regular && ::ftruncate(file.get(), size) != 0)
        fail();
    if (!file.close())
        fail();
}

} // namespace gui
