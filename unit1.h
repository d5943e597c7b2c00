#pragma once
// The program's one window, TForm1: its controls, its handlers and the state
// they share (Start, Bit, RawFB).

#include "gui/Bitmap.h"
#include "net/TelnetClient.h"
#include "ui_unit1.h"

#include <QWidget>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The framebuffer dump: 720 x 576 pixels, 4 bytes each (blue, green, red, unused).
inline constexpr int kFrameWidth = 720;
inline constexpr int kFrameHeight = 576;
inline constexpr int kBytesPerPixel = 4;
inline constexpr int kFrameStride = kFrameWidth * kBytesPerPixel;   // 2,880
inline constexpr int kFrameBytes = kFrameStride * kFrameHeight;     // 1,658,880
// RawFB holds the file and 20 bytes more; the decode reads up to the third
// byte of the last pixel, so a file this long is the shortest it can decode.
inline constexpr int kRawFBSlack = 20;
inline constexpr int kShortestDump = kFrameBytes - 1 - kRawFBSlack; // 1,658,859
// The longest dump that is read at all, far above any real framebuffer (a
// 3840 x 2160 screen of 4 bytes a pixel is 33 MB): a larger file is refused
// before RawFB grows for it.
inline constexpr std::int64_t kLongestDump = std::int64_t{64} << 20; // 67,108,864

inline constexpr int kShellWaitMs = 1000;

// A prompt counts only when its first occurrence begins after the text's
// first byte.
constexpr bool PromptFound(std::string_view text, std::string_view pattern)
{
    const auto at = text.find(pattern);
    return at != std::string_view::npos && at >= 1;
}

class TForm1 : public QWidget, public Ui::TForm1 {
    Q_OBJECT
public:
    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    net::TelnetClient *telnet1;

    void FormCreate();
    void Button1Click();
    void Button2Click();
    void telnet1Connect();
    void telnet1Receive();
    void telnet1Error(const std::string &message);
    void telnet1Disconnect();
    void capture();
    // The second half of capture: from the fetched Scr.raw to the picture.
    void decodeDump();

    // True while a capture reads the dump into RawFB and draws Bit; clicks
    // that would change either wait until it has ended.
    bool CaptureBusy() const { return captureBusy_; }

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    class BusyScope;
    // The telnet dialogue ended, for that reason; told unless it was ours.
    void dialogueEnded(const QString &reason);
    bool deferWhileBusy(void (TForm1::*handler)());

    bool captureBusy_ = false;
    std::vector<void (TForm1::*)()> deferred_;
};

extern TForm1 *Form1;
// "1" once the shell prompt has been answered; empty while the dialogue runs.
extern std::string Start;
extern gui::Bitmap *Bit;
extern std::vector<std::uint8_t> RawFB;
