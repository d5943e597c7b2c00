// The FTP download against a real server (pyftpdlib) for the main roads, and
// against a scripted one for the faults, with the exact commands each saw.
#include "net/Ftp.h"
#include "support/FakeFtpServer.h"
#include "support/FtpServer.h"
#include "support/LoopbackHost.h"
#include "support/ModalBoxes.h"
#include "support/MountNamespace.h"
#include "sys/Errors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using testsupport::FakeFtpScript;
using testsupport::FakeFtpServer;
using Commands = std::vector<std::string>;

namespace {

// Payload size for the real-server tests: 720 * 576 * 4 = 1,658,880 bytes.
constexpr std::size_t kFrameBytes = 720 * 576 * 4;
// Every RETR asks for kRemote, so each expected command list ends in "RETR /tmp/Scr.raw"; kLocal
// is relative and lands in the test's own directory.
constexpr const char *kRemote = "/tmp/Scr.raw";
constexpr const char *kLocal = "Scr.raw";

// Fills size bytes with a seeded, repeatable sequence: byte i is (7i + i/251 + seed) & 0xff. With
// seed 1, bytes 0 and 1 are 1 and 8, and byte 251 is (1757 + 1 + 1) & 0xff = 223. The i/251 term
// breaks the 256-byte period of 7i, so a dropped or shifted block shows as a mismatch; different
// seeds keep the payloads of different tests apart.
std::string Pattern(std::size_t size, unsigned seed)
{
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 7 + i / 251 + seed) & 0xff);
    return out;
}

// Returns nullopt only when the file cannot be opened, so a missing file and an empty one stay
// distinct; Local::None and Local::Empty rest on that difference.
std::optional<std::string> ReadFile(const std::string &name)
{
    std::ifstream in(name, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Missing parent directories are created first, so a path such as home/tmp/Scr.raw can be written
// into a fresh server home; a bare name like kLocal has no parent and skips that step.
void WriteFile(const fs::path &name, const std::string &bytes)
{
    if (name.has_parent_path())
        fs::create_directories(name.parent_path());
    std::ofstream(name, std::ios::binary) << bytes;
}

std::string HostName()
{
    // The buffer starts zeroed and gethostname gets one byte less than its size, so the name stays
    // terminated even when cut. The result only builds the expected "anonymous@<host>" password.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name[0] ? name : "127.0.0.1";
}

// Elapsed steady-clock time in seconds, e.g. 1.5 after 1500 ms; the timing tests compare it with
// their time-outs and deadlines.
double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each test in a directory of its own, where "Scr.raw" lands.
class FtpTest : public testing::Test {
protected:
    // SetUp moves each test into a fresh temporary directory, so the relative kLocal and the
    // server homes of one test never meet those of another.
    void SetUp() override
    {
        old_ = fs::current_path();
        std::string dir = (fs::temp_directory_path() / "vantry-ftp-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in the buffer itself, hence the mutable string; if
        // it fails, the fatal assertion stops SetUp before the working directory changes, and the
        // test body does not run.
        ASSERT_NE(::mkdtemp(dir.data()), nullptr);
        dir_ = dir;
        fs::current_path(dir_);
    }
    void TearDown() override
    {
        // The old directory is restored before the removal, so the next test does not start inside
        // a deleted directory; the error_code overload keeps a failed removal from throwing in
        // teardown.
        fs::current_path(old_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    testsupport::Watchdog watchdog_{120};
    // host_.address() is both where each server listens and what the client connects to.
    testsupport::LoopbackHost host_;
    fs::path old_, dir_;
};

// --- Against the real server ---------------------------------------------

class RealServerTest : public FtpTest {
protected:
    // Builds options with a user home and an anonymous home under the test directory. Both are
    // created at once, so files can be placed in them before the server starts. refuseEpsv passes
    // through unchanged: the fallback test sets it to 500 or 502, and the other tests leave it 0,
    // where EPSV is accepted.
    testsupport::FtpServerOptions options(int refuseEpsv = 0)
    {
        testsupport::FtpServerOptions o;
        o.home = (dir_ / "box").string();
        o.anonymousHome = (dir_ / "anon").string();
        o.refuseEpsv = refuseEpsv;
        fs::create_directories(o.home);
        fs::create_directories(o.anonymousHome);
        return o;
    }
    // Rebuilt for each test, since gtest makes a new fixture object per test.
    const std::string frame_ = Pattern(kFrameBytes, 1);
};

const Commands kRealRoad = {"USER box", "PASS secret",       "TYPE I", "EPSV 1",
                            "TYPE I",   "RETR /tmp/Scr.raw", "QUIT"};

TEST_F(RealServerTest, FetchesTheFileByteForByte)
{
    testsupport::FtpServerOptions o = options();
    // The file sits under the user's home, where the server finds the remote path /tmp/Scr.raw.
    WriteFile(fs::path(o.home) / "tmp/Scr.raw", frame_);
    testsupport::FtpServer server(host_.address(), o);

    EXPECT_TRUE(net::FtpGetFile(host_.address(), "21", kRemote, kLocal, "box", "secret"));
    EXPECT_EQ(ReadFile(kLocal), frame_);
    // Besides the bytes, the exact command log is compared, so an extra, missing or reordered
    // command fails.
    EXPECT_EQ(server.commands(), kRealRoad);
}

TEST_F(RealServerTest, APasswordWithBlanksAndOddCharactersGoesAsTyped)
{
    testsupport::FtpServerOptions o = options();
    // Leading and trailing blanks, a tab, '#', '%', a non-ASCII letter and a quote; none may be
    // trimmed or escaped on the way out.
    o.password = " pw \t#%ü\"x ";
    WriteFile(fs::path(o.home) / "tmp/Scr.raw", frame_);
    testsupport::FtpServer server(host_.address(), o);

    EXPECT_TRUE(net::FtpGetFile(host_.address(), "21", kRemote, kLocal, "box", o.password));
    EXPECT_EQ(ReadFile(kLocal), frame_);
    const Commands seen = server.commands();
    ASSERT_GE(seen.size(), 2u);
    // Only the PASS line is compared here; the server accepting the password is what lets the file
    // arrive.
    EXPECT_EQ(seen[1], "PASS " + o.password);
}

TEST_F(RealServerTest, WrongPasswordTouchesNoLocalFile)
{
    testsupport::FtpServerOptions o = options();
    WriteFile(fs::path(o.home) / "tmp/Scr.raw", frame_);
    testsupport::FtpServer server(host_.address(), o);

    // The login fails at PASS; no QUIT follows, and the local file is never created.
    EXPECT_FALSE(net::FtpGetFile(host_.address(), "21", kRemote, kLocal, "box", "wrong"));
    EXPECT_FALSE(fs::exists(kLocal));
    EXPECT_EQ(server.commands(), (Commands{"USER box", "PASS wrong"})); // no "QUIT"
}

TEST_F(RealServerTest, EmptyUserNameLogsInAnonymouslyWhateverThePassword)
{
    testsupport::FtpServerOptions o = options();
    WriteFile(fs::path(o.home) / "tmp/Scr.raw", frame_);
    // Different content, 1000 bytes with seed 9, so the fetched bytes prove they came from the
    // anonymous home and not the user's.
    const std::string anonymous = Pattern(1000, 9);
    WriteFile(fs::path(o.anonymousHome) / "tmp/Scr.raw", anonymous);
    testsupport::FtpServer server(host_.address(), o);

    // The empty user name overrides the given password: "secret" is never sent; "anonymous@" plus
    // this machine's host name goes instead.
    EXPECT_TRUE(net::FtpGetFile(host_.address(), "21", kRemote, kLocal, "", "secret"));
    EXPECT_EQ(ReadFile(kLocal), anonymous);
    const Commands seen = server.commands();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], "USER anonymous");
    EXPECT_EQ(seen[1], "PASS anonymous@" + HostName());
}

TEST_F(RealServerTest, RefusedEpsvFallsBackToPasv)
{
    // Both refusal codes must lead to PASV. kLocal is removed each round so the check reads only
    // this round's file, and each round gets a new server from fresh options.
    for (int code : {500, 502}) {
        SCOPED_TRACE(code);
        fs::remove(kLocal);
        testsupport::FtpServerOptions o = options(code);
        WriteFile(fs::path(o.home) / "tmp/Scr.raw", frame_);
        testsupport::FtpServer server(host_.address(), o);

        EXPECT_TRUE(net::FtpGetFile(host_.address(), "21", kRemote, kLocal, "box", "secret"));
        EXPECT_EQ(ReadFile(kLocal), frame_);
        // PASV follows the refused EPSV directly, before the second TYPE I.
        EXPECT_EQ(server.commands(), (Commands{"USER box", "PASS secret", "TYPE I", "EPSV 1",
                                               "PASV", "TYPE I", "RETR /tmp/Scr.raw", "QUIT"}));
    }
}

TEST_F(RealServerTest, MissingRemoteFileLeavesAnEmptyLocalFile)
{
    testsupport::FtpServer server(host_.address(), options());
    // Old content, to show the local file is opened and truncated before RETR is answered: after
    // the failed RETR it holds nothing rather than the old bytes.
    WriteFile(kLocal, "old contents");

    EXPECT_FALSE(net::FtpGetFile(host_.address(), "21", kRemote, kLocal, "box", "secret"));
    EXPECT_EQ(ReadFile(kLocal), "");
    // Even with RETR failing, the whole sequence including QUIT is sent.
    EXPECT_EQ(server.commands(), kRealRoad);
}

// --- Against the scripted server -----------------------------------------

enum class Local { None, Empty, Whole, Sent, Prefix };

// One scripted download: what the server plays, the commands it must log, the result GetFile must
// return and the local file's state afterwards. user and password have defaults, so most rows end
// at file.
struct Row {
    const char *what;
    FakeFtpScript script;
    Commands commands;
    bool result;
    // None: no file; Empty: a file with no bytes; Whole: all of kPayload; Sent: exactly the first
    // script.sendBytes bytes; Prefix: some start of kPayload no longer than sendBytes.
    Local file;
    std::string user = "box";
    std::string password = "secret";
};

// 300,000 bytes with seed 3, the default payload of every script; kPart, a third of it, is where
// cut-short transfers stop.
const std::string kPayload = Pattern(300000, 3);
constexpr std::size_t kPart = 100000;

// replies maps a command word to the raw reply text the server gives it, e.g. {"USER", "530 Not
// logged in.\r\n"}; an empty text leaves that command unanswered, as the silence rows use. tweak
// edits any other field.
FakeFtpScript Script(std::map<std::string, std::string> replies = {},
                     const std::function<void(FakeFtpScript &)> &tweak = {})
{
    FakeFtpScript s;
    s.replies = std::move(replies);
    // The payload is set before the tweak, so a tweak may replace or clear it, as the empty-file
    // and cap rows do.
    s.payload = kPayload;
    if (tweak)
        tweak(s);
    return s;
}

// kLogin is what a refused PASS leaves; kRoad and kPasvRoad are full successful runs with EPSV
// accepted, and with EPSV refused and PASV used.
const Commands kLogin = {"USER box", "PASS secret"};
const Commands kRoad = {"USER box", "PASS secret",       "TYPE I", "EPSV 1",
                        "TYPE I",   "RETR /tmp/Scr.raw", "QUIT"};
const Commands kPasvRoad = {"USER box", "PASS secret",       "TYPE I", "EPSV 1", "PASV",
                            "TYPE I",   "RETR /tmp/Scr.raw", "QUIT"};

class FakeServerTest : public FtpTest {
protected:
    // Runs every row against a fresh server of its own.
    void runRows(const std::vector<Row> &rows, int timeoutMs = net::FtpClient::kDefaultTimeoutMs)
    {
        // Every row's client gets the same timeoutMs; kLocal is removed first so the check sees
        // only this row's outcome.
        for (const Row &row : rows) {
            SCOPED_TRACE(row.what);
            fs::remove(kLocal);
            FakeFtpServer server(host_.address(), row.script);
            const bool result = net::FtpClient(timeoutMs).GetFile(host_.address(), "21", kRemote,
                                                                  kLocal, row.user, row.password);
            // The server is joined before its log is read, so the log holds every command the
            // client sent before hanging up.
            server.join();
            EXPECT_EQ(result, row.result);
            EXPECT_EQ(server.commands(), row.commands);
            const std::optional<std::string> got = ReadFile(kLocal);
            switch (row.file) {
            case Local::None:
                EXPECT_FALSE(fs::exists(kLocal));
                break;
            case Local::Empty:
                EXPECT_EQ(got, "");
                break;
            case Local::Whole:
                EXPECT_EQ(got, kPayload);
                break;
            case Local::Sent:
                EXPECT_EQ(got, kPayload.substr(0, row.script.sendBytes));
                break;
            case Local::Prefix:
                // On failure ASSERT_TRUE returns from runRows, so any rows after a missing Prefix
                // file do not run.
                ASSERT_TRUE(got);
                EXPECT_LE(got->size(), row.script.sendBytes);
                // A reset may drop bytes already sent, so only an upper bound and a match with the
                // payload's start are checked: 60,000 bytes received must equal kPayload's first
                // 60,000.
                EXPECT_EQ(*got, kPayload.substr(0, got->size()));
                break;
            }
        }
    }
};

TEST_F(FakeServerTest, LoginFollowsTheReplies)
{
    // Built from this machine's host name, as the real-server anonymous test expects.
    const std::string anonymousPassword = "PASS anonymous@" + HostName();
    // In order: a non-2xx greeting ends before any command; a refused USER or PASS ends there,
    // with no QUIT; 230 to USER skips PASS; 332 to PASS brings "ACCT " with an empty argument,
    // which needs a 2xx, since both 530 and a further 332 fail; 1xx greetings are skipped until
    // 220 or a refusal; an empty password still sends "PASS "; an empty user name logs in
    // anonymously.
    runRows({
        {"greeting not 2xx",
         Script({}, [](auto &s) { s.greeting = "421 Too many users.\r\n"; }),
         {},
         false,
         Local::None},
        {"USER refused",
         Script({{"USER", "530 Not logged in.\r\n"}}),
         {"USER box"},
         false,
         Local::None},
        {"PASS refused", Script({{"PASS", "530 Login incorrect.\r\n"}}), kLogin, false,
         Local::None},
        {"USER enough",
         Script({{"USER", "230 Welcome.\r\n"}}),
         {"USER box", "TYPE I", "EPSV 1", "TYPE I", "RETR /tmp/Scr.raw", "QUIT"},
         true,
         Local::Whole},
        {"ACCT asked for and accepted",
         Script({{"PASS", "332 Need account.\r\n"}, {"ACCT", "230 Logged in.\r\n"}}),
         {"USER box", "PASS secret", "ACCT ", "TYPE I", "EPSV 1", "TYPE I", "RETR /tmp/Scr.raw",
          "QUIT"},
         true,
         Local::Whole},
        {"ACCT refused",
         Script({{"PASS", "332 Need account.\r\n"}, {"ACCT", "530 No.\r\n"}}),
         {"USER box", "PASS secret", "ACCT "},
         false,
         Local::None},
        {"ACCT answered 3xx",
         Script({{"PASS", "332 Need account.\r\n"}, {"ACCT", "332 More.\r\n"}}),
         {"USER box", "PASS secret", "ACCT "},
         false,
         Local::None},
        {"1xx before the greeting",
         Script({},
                [](auto &s) { s.greeting = "120 Ready soon.\r\n120 Nearly.\r\n220 Ready.\r\n"; }),
         kRoad, true, Local::Whole},
        {"1xx then a refusal",
         Script({}, [](auto &s) { s.greeting = "120 Ready soon.\r\n421 Gone.\r\n"; }),
         {},
         false,
         Local::None},
        {"multi-line replies",
         Script({{"USER", "331-Hello\r\n331 Password, please.\r\n"},
                 {"PASS", "230-Welcome\r\n230-230 is not the end\r\n230 Logged in.\r\n"},
                 {"RETR", "150-Opening\r\n150 data connection.\r\n"}},
                [](auto &s) {
                    // Lines with the code and a dash do not end a reply, even "230-230 is not the
                    // end", whose text starts with the code again; the reply ends at the line
                    // where the code is followed by a blank.
                    s.greeting = "220-Fake box\r\n220-still greeting\r\n220 Ready.\r\n";
                    // The final reply after the data is multi-line too and still counts as
                    // success.
                    s.finalReply = "226-Done\r\n226 Goodbye.\r\n";
                }),
         kRoad, true, Local::Whole},
        {"empty password",
         Script(),
         {"USER box", "PASS ", "TYPE I", "EPSV 1", "TYPE I", "RETR /tmp/Scr.raw", "QUIT"},
         true,
         Local::Whole,
         "box",
         ""},
        {"empty user name: anonymous",
         Script(),
         {"USER anonymous", anonymousPassword, "TYPE I", "EPSV 1", "TYPE I", "RETR /tmp/Scr.raw",
          "QUIT"},
         true,
         Local::Whole,
         "",
         "secret"},
    });
}

TEST_F(FakeServerTest, DataConnectionEpsvThenPasv)
{
    // Only a refused EPSV falls back to PASV; a 229 without a port fails at once. Malformed
    // passive replies and a closed data port all stop before the second TYPE I, with no RETR, no
    // QUIT and no local file.
    runRows({
        {"EPSV refused", Script({{"EPSV", "500 What?\r\n"}}), kPasvRoad, true, Local::Whole},
        {"EPSV and PASV refused",
         Script({{"EPSV", "502 No.\r\n"}, {"PASV", "502 Neither.\r\n"}}),
         {"USER box", "PASS secret", "TYPE I", "EPSV 1", "PASV"},
         false,
         Local::None},
        {"EPSV reply without a port",
         Script({{"EPSV", "229 Extended Passive Mode.\r\n"}}),
         {"USER box", "PASS secret", "TYPE I", "EPSV 1"},
         false,
         Local::None},
        {"PASV reply without numbers",
         Script({{"EPSV", "502 No.\r\n"}, {"PASV", "227 Passive Mode.\r\n"}}),
         {"USER box", "PASS secret", "TYPE I", "EPSV 1", "PASV"},
         false,
         Local::None},
        // Nothing listens on port 1 of the box's address.
        {"data port closed",
         Script({{"EPSV", "229 Entering Extended Passive Mode (|||1|)\r\n"}}),
         {"USER box", "PASS secret", "TYPE I", "EPSV 1"},
         false,
         Local::None},
    });
}

TEST_F(FakeServerTest, PasvAddressIsNotTrusted)
{
    // The reply names 127.0.0.1; the data connection still goes to the box
    // the control connection reached, whose listener serves the file.
    FakeFtpServer server(host_.address(),
                         Script({{"EPSV", "502 No.\r\n"},
                                 {"PASV", "227 Entering Passive Mode (127,0,0,1,{p1p2}).\r\n"}}));
    EXPECT_TRUE(net::FtpGetFile(host_.address(), "21", kRemote, kLocal, "box", "secret"));
    server.join();
    // The fake server's listener saw exactly one data connection, and it served the whole file.
    EXPECT_EQ(server.dataConnections(), 1);
    EXPECT_EQ(ReadFile(kLocal), kPayload);
    EXPECT_EQ(server.commands(), kPasvRoad);
}

TEST_F(FakeServerTest, TransferAndFinalReply)
{
    // A refused RETR, or one answered 2xx instead of 1xx, fails with the file already truncated to
    // empty. After a short transfer, the final reply alone decides: 226 succeeds with the bytes
    // that came. A whole file under a final 451 or 1xx still fails, with the bytes kept.
    runRows({
        {"RETR refused", Script({{"RETR", "550 No such file.\r\n"}}), kRoad, false, Local::Empty},
        {"RETR answered 2xx", Script({{"RETR", "226 Nothing to send.\r\n"}}), kRoad, false,
         Local::Empty},
        {"cut short, final 426",
         Script({},
                [](auto &s) {
                    // Only the first kPart = 100,000 bytes go out; the 426 makes the result false,
                    // but those bytes stay on disk.
                    s.sendBytes = kPart;
                    s.finalReply = "426 Connection closed; transfer aborted.\r\n";
                }),
         kRoad, false, Local::Sent},
        {"cut short, final 226", Script({}, [](auto &s) { s.sendBytes = kPart; }), kRoad, true,
         Local::Sent},
        {"cut short by a reset",
         Script({},
                [](auto &s) {
                    s.sendBytes = kPart;
                    // A reset can discard bytes the client had not read yet, hence Local::Prefix
                    // rather than Local::Sent.
                    s.resetData = true;
                    s.finalReply = "426 Connection reset.\r\n";
                }),
         kRoad, false, Local::Prefix},
        {"whole file, final 451",
         Script({}, [](auto &s) { s.finalReply = "451 Local error in processing.\r\n"; }), kRoad,
         false, Local::Whole},
        {"whole file, final 1xx",
         Script({}, [](auto &s) { s.finalReply = "125 Still going.\r\n"; }), kRoad, false,
         Local::Whole},
        {"empty file", Script({}, [](auto &s) { s.payload.clear(); }), kRoad, true, Local::Empty},
    });
}

TEST_F(FakeServerTest, SilenceEndsEachWaitAfterTheTimeOut)
{
    // Long enough that a reply that does come is never taken for silence,
    // however busy the machine.
    constexpr int kTimeoutMs = 500;
    // Taken once before all five rows, so the bound covers their sum.
    const auto start = std::chrono::steady_clock::now();
    // A silent final reply fails even with the whole file on disk, while a silent answer to QUIT
    // still leaves the result true.
    runRows(
        {
            {"silent greeting",
             Script({}, [](auto &s) { s.greeting.clear(); }),
             {},
             false,
             Local::None},
            {"silent after USER", Script({{"USER", ""}}), {"USER box"}, false, Local::None},
            {"data silence",
             Script({},
                    [](auto &s) {
                        // After 100,000 bytes the data connection goes quiet; the time-out ends
                        // the data phase, and the 426 then makes the result false with the bytes
                        // kept.
                        s.sendBytes = kPart;
                        s.dataSilence = true;
                        s.finalReply = "426 Transfer aborted.\r\n";
                    }),
             kRoad, false, Local::Sent},
            {"silent final reply", Script({}, [](auto &s) { s.finalReply.clear(); }), kRoad, false,
             Local::Whole},
            {"silent QUIT reply", Script({{"QUIT", ""}}), kRoad, true, Local::Whole},
        },
        kTimeoutMs);
    // Five rows, each waiting out one time-out: short of one server's own
    // limit of 20 s.
    EXPECT_LT(SecondsSince(start), 15.0);
}

TEST_F(FakeServerTest, FloodsAndTricklesEndInOneTimeOutPerWait)
{
    // Bytes come every 50 ms and "120 Wait." every 5 ms, far more often than
    // the time-out: only a wait that ends a fixed time after it began stops these.
    constexpr int kTimeoutMs = 1000;
    // waits is how many whole time-outs the row must sit through, which bounds its duration from
    // both sides.
    struct Case {
        Row row;
        int waits; // time-outs the download sits through
    };
    const Case cases[] = {
        {{"1xx flood before the greeting",
          Script({}, [](auto &s) { s.greeting = "{flood}"; }),
          {},
          false,
          Local::None},
         1},
        // The first "120" lets the transfer begin, the data connection stays
        // silent, and two more "120"s answer the final reply and "QUIT".
        {{"1xx flood in answer to RETR", Script({{"RETR", "{flood}"}}), kRoad, false, Local::Empty},
         1},
        // A "120" is no final reply: nothing waits for another one.
        {{"1xx flood after a transfer cut short",
          Script({},
                 [](auto &s) {
                     // The first "120" after the short transfer ends the download without any
                     // further wait, so this case expects zero time-outs.
                     s.sendBytes = kPart;
                     s.finalReply = "{flood}";
                 }),
          kRoad, false, Local::Sent},
         0},
        {{"greeting trickles without end",
          Script({}, [](auto &s) { s.greeting = "220 Ready{trickle}"; }),
          {},
          false,
          Local::None},
         1},
        {{"USER reply trickles without end",
          Script({{"USER", "331 Password{trickle}"}}),
          {"USER box"},
          false,
          Local::None},
         1},
        // The final reply's wait, then the one for "QUIT" on the same line.
        {{"final reply trickles without end",
          Script({}, [](auto &s) { s.finalReply = "226 Done{trickle}"; }), kRoad, false,
          Local::Whole},
         2},
    };
    // Each case runs and is timed on its own, so one slow case cannot hide in another's margin.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.row.what);
        const auto start = std::chrono::steady_clock::now();
        runRows({c.row}, kTimeoutMs);
        const double took = SecondsSince(start);
        // E.g. 2 waits at 1000 ms: at least 2.0 s and under 6.0 s.
        const double expected = c.waits * kTimeoutMs / 1000.0;
        EXPECT_GE(took, expected);
        // The fake server keeps going for 20 s: a wait that its bytes
        // stretched would run far past this.
        EXPECT_LT(took, expected + 4.0);
    }
}

TEST_F(FakeServerTest, EndlessReplyLineFailsWithinBoundedMemory)
{
    // The default time-out of 300 s, and a server that goes on for 60 s: only
    // the cap on the line can end this early.
    FakeFtpServer server(host_.address(), Script({}, [](auto &s) { s.endlessGreeting = true; }), 21,
                         60000);
    // The 30 s bound is far under the 300 s time-out, so passing it shows the line cap ended the
    // wait.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(net::FtpGetFile(host_.address(), "21", kRemote, kLocal, "box", "secret"));
    EXPECT_LT(SecondsSince(start), 30.0);
    server.join();
    // The greeting line never ends, so no command is ever sent.
    EXPECT_TRUE(server.commands().empty());
    EXPECT_FALSE(fs::exists(kLocal));
    // The client hung up long before the server's 64 MiB were out; what it
    // took in stayed near the cap (the rest sat in socket buffers).
    EXPECT_LT(server.endlessBytesSent(), 32u << 20);
}

TEST_F(FakeServerTest, LocalFileThatCannotBeCreatedRaisesAfterHangingUp)
{
    FakeFtpServer server(host_.address(), Script());
    // An uncreatable local file raises EFCreateError instead of returning false.
    EXPECT_THROW(net::FtpGetFile(host_.address(), "21", kRemote, "nodir/Scr.raw", "box", "secret"),
                 sys::EFCreateError);
    server.join();
    // The log stops after EPSV: the local file is created once EPSV is answered and before the
    // second TYPE I, and its failure ends the session with no RETR and no QUIT.
    EXPECT_EQ(server.commands(), (Commands{"USER box", "PASS secret", "TYPE I", "EPSV 1"}));
    // The client does not create missing directories.
    EXPECT_FALSE(fs::exists("nodir"));
}

TEST_F(FakeServerTest, AnArgumentHoldingALineEndIsNeverSent)
{
    // USER still goes out when only the password holds a line end, since PASS is refused only when
    // it comes due; a CR in the user name stops even USER. No DELE ever reaches the server. Plain
    // blanks pass, so "USER  b o x " carries two blanks.
    runRows({
        {"CR LF in the password",
         Script(),
         {"USER box"},
         false,
         Local::None,
         "box",
         "pw\r\nDELE /tmp/Scr.raw"},
        {"LF alone in the password",
         Script(),
         {"USER box"},
         false,
         Local::None,
         "box",
         "pw\nDELE /tmp/Scr.raw"},
        {"CR alone in the user name",
         Script(),
         {},
         false,
         Local::None,
         "box\rDELE /tmp/Scr.raw",
         "secret"},
        {"blanks and other characters go as typed",
         Script(),
         {"USER  b o x ", "PASS \tp w#%ü ", "TYPE I", "EPSV 1", "TYPE I", "RETR /tmp/Scr.raw",
          "QUIT"},
         true,
         Local::Whole,
         " b o x ",
         "\tp w#%ü "},
    });
}

// The stream the scripted server sends without end: its payload again and again.
std::string Repeated(const std::string &unit, std::size_t size)
{
    // E.g. a 300,000-byte unit and a size of 1,048,577 gives four copies, 1,200,000 bytes, cut to
    // 1,048,577. The unit must not be empty, or the loop never ends.
    std::string out;
    while (out.size() < size)
        out += unit;
    out.resize(size);
    return out;
}

std::uintmax_t SizeOf(const char *name)
{
    // A missing file reads as size 0 rather than raising.
    std::error_code error;
    const std::uintmax_t size = fs::file_size(name, error);
    return error ? 0 : size;
}

TEST_F(FakeServerTest, TheFileStopsAtItsCapAndKeepsWhatCame)
{
    // 1,048,577 bytes, one over 1 MiB, so stopping at a round 1 MiB would leave the file a byte
    // short.
    constexpr std::int64_t kCap = (1 << 20) + 1;
    struct Case {
        const char *what;
        FakeFtpScript script;
        bool result;
        std::string file;
    };
    const Case cases[] = {
        {"endless stream", Script({}, [](auto &s) { s.endlessData = true; }), false,
         Repeated(kPayload, kCap)},
        {"one byte under the cap", Script({}, [](auto &s) { s.payload = Pattern(kCap - 1, 5); }),
         true, Pattern(kCap - 1, 5)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(kLocal);
        FakeFtpServer server(host_.address(), c.script);
        // Filled by GetFile with its account of the local file, checked below against the outcome.
        net::LocalFile done{};
        const auto start = std::chrono::steady_clock::now();
        // SetFileCap returns the client, so GetFile chains onto it.
        const bool result = net::FtpClient().SetFileCap(kCap).GetFile(
            host_.address(), "21", kRemote, kLocal, "box", "secret", &done);
        // Far short of the server's own limit of 20 s.
        EXPECT_LT(SecondsSince(start), 10.0);
        server.join();
        EXPECT_EQ(result, c.result);
        // Written in both cases: reaching the cap fails the download but keeps the capped file.
        EXPECT_EQ(done, net::LocalFile::Written);
        EXPECT_EQ(server.commands(), kRoad);
        // Sizes are compared first, so a mismatch reports two numbers; the content check below
        // uses EXPECT_TRUE, which does not print both megabyte strings.
        EXPECT_EQ(SizeOf(kLocal), c.file.size());
        EXPECT_TRUE(ReadFile(kLocal) == c.file);
    }
}

TEST_F(FakeServerTest, TheDataPhaseEndsAtItsDeadlineHoweverTheBytesTrickle)
{
    // A byte every 50 ms never lets the 1 s silence run out; only the
    // deadline of the phase as a whole ends it.
    constexpr int kTimeoutMs = 1000;
    constexpr int kDeadlineMs = 2000;
    const Commands throughRetr = {"USER box", "PASS secret", "TYPE I",
                                  "EPSV 1",   "TYPE I",      "RETR /tmp/Scr.raw"};
    {
        // A byte every 50 ms keeps the 1 s silence from running out; the 2 s deadline alone ends
        // the data phase.
        SCOPED_TRACE("a trickle without end fails");
        FakeFtpServer server(host_.address(), Script({}, [](auto &s) { s.dataTrickleMs = 50; }));
        net::LocalFile done{};
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(net::FtpClient(kTimeoutMs)
                         .SetDataDeadline(kDeadlineMs)
                         .GetFile(host_.address(), "21", kRemote, kLocal, "box", "secret", &done),
                     net::ETransferTimeout);
        const double took = SecondsSince(start);
        // At least the full deadline passes, and under 6 s in all.
        EXPECT_GE(took, kDeadlineMs / 1000.0);
        EXPECT_LT(took, kDeadlineMs / 1000.0 + 4.0);
        server.join();
        // More than ten bytes did arrive, so the data phase was flowing when the deadline struck.
        EXPECT_GT(server.dataBytesSent(), 10u);
        // On this failure the partial file is marked Spoilt and removed, unlike a short transfer,
        // and no QUIT follows.
        EXPECT_EQ(done, net::LocalFile::Spoilt);
        EXPECT_FALSE(fs::exists(kLocal));
        EXPECT_EQ(server.commands(), throughRetr); // no "QUIT"
    }
    {
        SCOPED_TRACE("a silence that ends within the deadline is a transfer cut short");
        FakeFtpServer server(host_.address(), Script({}, [](auto &s) {
                                 s.sendBytes = kPart;
                                 s.dataSilence = true;
                                 s.finalReply = "426 Transfer aborted.\r\n";
                             }));
        net::LocalFile done{};
        // The 8 s deadline outlasts the 1 s silence, so the silence time-out ends the data, and
        // the 426 yields false with the 100,000 bytes written.
        EXPECT_FALSE(net::FtpClient(kTimeoutMs)
                         .SetDataDeadline(4 * kDeadlineMs)
                         .GetFile(host_.address(), "21", kRemote, kLocal, "box", "secret", &done));
        server.join();
        EXPECT_EQ(done, net::LocalFile::Written);
        EXPECT_TRUE(ReadFile(kLocal) == kPayload.substr(0, kPart));
        EXPECT_EQ(server.commands(), kRoad);
    }
    {
        // The bytes came at once; the silence after them would end past the
        // deadline, which holds all the same.
        SCOPED_TRACE("a silence that would outlast the deadline fails at the deadline");
        FakeFtpServer server(host_.address(), Script({}, [](auto &s) {
                                 s.sendBytes = kPart;
                                 s.dataSilence = true;
                             }));
        net::LocalFile done{};
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(net::FtpClient(4 * kDeadlineMs)
                         .SetDataDeadline(kDeadlineMs)
                         .GetFile(host_.address(), "21", kRemote, kLocal, "box", "secret", &done),
                     net::ETransferTimeout);
        const double took = SecondsSince(start);
        EXPECT_GE(took, kDeadlineMs / 1000.0);
        // Under 8 s proves the 2 s deadline, not the 8 s silence time-out, ended the wait.
        EXPECT_LT(took, 4 * kDeadlineMs / 1000.0);
        server.join();
        EXPECT_EQ(done, net::LocalFile::Spoilt);
        EXPECT_FALSE(fs::exists(kLocal));
        EXPECT_EQ(server.commands(), throughRetr);
    }
    {
        SCOPED_TRACE("a trickle that ends within the deadline is fetched");
        FakeFtpServer server(host_.address(), Script({}, [](auto &s) {
                                 s.payload = "0123456789";
                                 s.dataTrickleMs = 50;
                             }));
        net::LocalFile done{};
        // Ten bytes at 50 ms take about 0.5 s, inside the 2 s deadline, so the file arrives whole.
        EXPECT_TRUE(net::FtpClient(kTimeoutMs)
                        .SetDataDeadline(kDeadlineMs)
                        .GetFile(host_.address(), "21", kRemote, kLocal, "box", "secret", &done));
        server.join();
        EXPECT_EQ(done, net::LocalFile::Written);
        EXPECT_EQ(ReadFile(kLocal), "0123456789");
        EXPECT_EQ(server.commands(), kRoad);
    }
}

TEST_F(FakeServerTest, AFailedWriteEndsTheDownloadAndRemovesTheFile)
{
    const Commands throughRetr = {"USER box", "PASS secret", "TYPE I",
                                  "EPSV 1",   "TYPE I",      "RETR /tmp/Scr.raw"};
    struct Case {
        const char *what;
        std::function<bool()> prepare; // false: skip
    };
    // Writes to /dev/full fail, so the very first write of the download fails.
    const Case cases[] = {
        {"/dev/full", [] { return ::symlink("/dev/full", kLocal) == 0; }},
        // A disk that fills part-way: 1 MiB of room for a 3 MiB file.
        {"tmpfs that fills",
         [] {
             // A private mount namespace keeps the 1 MiB tmpfs from outside this process; the 3
             // MiB payload fills it a third of the way through.
             return testsupport::EnterPrivateMountNamespace() && fs::create_directory("small") &&
                    ::mount("tmpfs", "small", "tmpfs", 0, "size=1m") == 0 &&
                    ::symlink("small/Scr.raw", kLocal) == 0;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(kLocal);
        // GTEST_SKIP returns from the whole test body, so the remaining cases do not run.
        if (!c.prepare())
            GTEST_SKIP() << "needs root and a mount namespace of its own";
        FakeFtpServer server(host_.address(),
                             Script({}, [](auto &s) { s.payload = Pattern(3 << 20, 7); }));
        net::LocalFile done{};
        EXPECT_THROW(net::FtpClient().GetFile(host_.address(), "21", kRemote, kLocal, "box",
                                              "secret", &done),
                     sys::EWriteError);
        server.join();
        EXPECT_EQ(done, net::LocalFile::Spoilt);
        // symlink_status looks at the link itself: fs::exists would follow the /dev/full link and
        // be true while the link remains.
        EXPECT_FALSE(fs::exists(fs::symlink_status(kLocal)));
        EXPECT_EQ(server.commands(), throughRetr); // no "QUIT"
    }
}

// A reader of the FIFO, on a thread: it opens at once, without waiting for a
// writer, and reads everything (or, told so, nothing) until the writer is gone.
class FifoReader {
public:
    // fd_ is declared before thread_, so it is open before run starts on the new thread;
    // O_NONBLOCK keeps this open from waiting for a writer.
    FifoReader(const char *name, bool reads)
        : fd_(::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
          thread_([this, reads] { run(reads); })
    {
    }
    // got() may already have joined, hence the joinable check; stop_ ends run's loop within one 20
    // ms step.
    ~FifoReader()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    // What it read, once the writer has closed its end.
    std::string got()
    {
        // Blocks until run returns, by end of file or the 20 s limit.
        thread_.join();
        return got_;
    }

private:
    void run(bool reads)
    {
        // A hard limit, so a test whose writer never closes still gets its reader back.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (fd_ >= 0 && !stop_ && std::chrono::steady_clock::now() < until) {
            // A non-reading reader keeps the FIFO open but lets it fill, so the writer stalls.
            if (!reads) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            // Polling in 20 ms steps lets stop_ and the limit be checked between waits.
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            char chunk[65536];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n > 0)
                got_.append(chunk, static_cast<std::size_t>(n));
            else if (n == 0)
                return; // the writer has closed its end
        }
    }

    // -1 when the open failed; run then does nothing.
    int fd_;
    std::atomic<bool> stop_{false};
    std::string got_;
    std::thread thread_;
};

TEST_F(FakeServerTest, ALocalFifoOrDeviceNeverBlocksTheOpen)
{
    const Commands throughEpsv = {"USER box", "PASS secret", "TYPE I", "EPSV 1"};
    // The FIFO stays in place for the first three blocks and is removed before the device block.
    ASSERT_EQ(::mkfifo(kLocal, 0666), 0);
    {
        SCOPED_TRACE("a FIFO that nothing reads may not be written");
        FakeFtpServer server(host_.address(), Script());
        net::LocalFile done{};
        // With no reader, creating the local file fails at once instead of blocking, and the file
        // is reported Untouched.
        EXPECT_THROW(net::FtpClient().GetFile(host_.address(), "21", kRemote, kLocal, "box",
                                              "secret", &done),
                     sys::EFCreateError);
        server.join();
        EXPECT_EQ(done, net::LocalFile::Untouched);
        EXPECT_EQ(server.commands(), throughEpsv);
    }
    {
        SCOPED_TRACE("a FIFO that is read gets the bytes");
        FakeFtpServer server(host_.address(), Script());
        // The reader is open before GetFile, so the open succeeds and every payload byte passes
        // through.
        FifoReader reader(kLocal, true);
        EXPECT_TRUE(net::FtpGetFile(host_.address(), "21", kRemote, kLocal, "box", "secret"));
        server.join();
        EXPECT_TRUE(reader.got() == kPayload);
    }
    {
        SCOPED_TRACE("a FIFO whose reader stops reading holds it until the deadline");
        FakeFtpServer server(host_.address(), Script());
        FifoReader reader(kLocal, false);
        const auto start = std::chrono::steady_clock::now();
        // The pipe fills and stays full; only the 1.5 s data deadline ends the write.
        EXPECT_THROW(net::FtpClient(1000).SetDataDeadline(1500).GetFile(
                         host_.address(), "21", kRemote, kLocal, "box", "secret"),
                     net::ETransferTimeout);
        EXPECT_LT(SecondsSince(start), 6.0);
        server.join();
    }
    fs::remove(kLocal);
    {
        SCOPED_TRACE("a writable device gets the bytes");
        // A symlink to /dev/null: the device takes every byte, and the file counts as Written.
        ASSERT_EQ(::symlink("/dev/null", kLocal), 0);
        FakeFtpServer server(host_.address(), Script());
        net::LocalFile done{};
        EXPECT_TRUE(net::FtpClient().GetFile(host_.address(), "21", kRemote, kLocal, "box",
                                             "secret", &done));
        server.join();
        EXPECT_EQ(done, net::LocalFile::Written);
        EXPECT_EQ(server.commands(), kRoad);
    }
}

TEST_F(FakeServerTest, UnreachableBoxTouchesNoLocalFile)
{
    // host_ is ours alone and nothing listens on its port 21.
    EXPECT_FALSE(net::FtpGetFile(host_.address(), "21", kRemote, kLocal, "box", "secret"));
    // With no listener, the download fails before any local file is made.
    EXPECT_FALSE(fs::exists(kLocal));
}

TEST_F(FakeServerTest, OverIpv6EpsvAsksForFamily2AndPasvIsNeverTried)
{
    std::optional<FakeFtpServer> probe;
    try {
        // Port 0 lets the server pick a free port, read back through port(); a runtime_error here
        // means no IPv6 loopback, and the test is skipped.
        probe.emplace("::1", Script(), 0);
    } catch (const std::runtime_error &e) {
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    const std::string port = std::to_string(probe->port());
    EXPECT_TRUE(net::FtpGetFile("::1", port, kRemote, kLocal, "box", "secret"));
    probe->join();
    EXPECT_EQ(ReadFile(kLocal), kPayload);
    // Over IPv6 EPSV asks for family 2; the rest of the road is the same.
    EXPECT_EQ(probe->commands(), (Commands{"USER box", "PASS secret", "TYPE I", "EPSV 2", "TYPE I",
                                           "RETR /tmp/Scr.raw", "QUIT"}));
    // The first server is destroyed before the second one binds.
    probe.reset();

    fs::remove(kLocal);
    FakeFtpServer refusing("::1", Script({{"EPSV", "502 No.\r\n"}}), 0);
    EXPECT_FALSE(
        net::FtpGetFile("::1", std::to_string(refusing.port()), kRemote, kLocal, "box", "secret"));
    refusing.join();
    // EPSV refused over IPv6 ends the download with no PASV, since PASV replies carry only an IPv4
    // address.
    EXPECT_EQ(refusing.commands(), (Commands{"USER box", "PASS secret", "TYPE I", "EPSV 2"}));
    EXPECT_FALSE(fs::exists(kLocal));
}

} // namespace
