#include "net/TelnetClient.h"
#include "support/FloodingBox.h"
#include "support/LoopbackHost.h"
#include "support/ModalBoxes.h"
#include "support/TelnetBox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::TelnetBox;
using testsupport::WaitUntil;
using Script = TelnetBox::Script;
using namespace std::string_literals;

constexpr const char *kRefused = "Error on connect: connection refused";

// A client and what its events brought: the text taken at each receive.
struct Fixture : testing::Test {
    Fixture()
    {
        client.Host = host.address();
        QObject::connect(&client, &net::TelnetClient::OnConnect, [this] { ++connects; });
        QObject::connect(&client, &net::TelnetClient::OnReceive, [this] {
            std::string text;
            client.GetMessage(text);
            receives.push_back(text);
            if (onReceive)
                onReceive(text);
        });
    }

    bool received(const std::string &text) const
    {
        for (const auto &r : receives)
            if (r.find(text) != std::string::npos)
                return true;
        return false;
    }

    testsupport::Watchdog watchdog{60};
    testsupport::LoopbackHost host;
    net::TelnetClient client;
    int connects = 0;
    std::vector<std::string> receives;
    std::function<void(const std::string &)> onReceive;
};

// Waits on the box alone, leaving the client's events undelivered.
bool WaitForBox(const std::function<bool()> &condition, int timeoutMs = 10000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void Idle(int ms)
{
    WaitUntil([] { return false; }, ms);
}

// AddressSanitizer keeps freed blocks from reuse for a while, so there the
// peak counts every read's buffers again and says nothing of the queue.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFreedBlocksAreKept = true;
#else
constexpr bool kFreedBlocksAreKept = false;
#endif

// The most memory the process has held so far, in bytes.
std::size_t PeakResidentBytes()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}

using TelnetClientTest = Fixture;

TEST_F(TelnetClientTest, AnswersEachNegotiationAsTheTableSays)
{
    const std::string requests =
        "\xff\xfb\x01\xff\xfb\x03\xff\xfb\x85\xff\xfb\x18"             // WILL echo, sga, 133, ttype
        "\xff\xfd\x01\xff\xfd\x03\xff\xfd\x85\xff\xfd\x18\xff\xfd\x1f" // DO the same and naws
        "\xff\xfc\x01\xff\xfc\x18"                                     // WONT
        "\xff\xfe\x01\xff\xfe\x03\xff\xfe\x85\xff\xfe\x18"             // DONT
        "\xff\xfd\x01"                                                 // DO echo again
        "\xff\xfa\x18\x01\xff\xf0\xff\xf1\xff\xf9"s;                   // SB ttype SEND, NOP, GA
    const std::string replies = "\xff\xfe\x18"                         // DONT ttype
                                "\xff\xfb\x01\xff\xfb\x03\xff\xfb\x85\xff\xfc\x18\xff\xfc\x1f"
                                "\xff\xfc\x01\xff\xfc\x03\xff\xfc\x85"
                                "\xff\xfb\x01"s;
    TelnetBox box(host.address(), {Script().Send(requests).WaitBytes(replies.size()).Send("end")});

    ASSERT_TRUE(client.Connect());
    EXPECT_EQ(connects, 0) << "the connect event comes from the event loop, not from Connect";
    ASSERT_TRUE(WaitUntil([&] { return received("end"); }));
    EXPECT_EQ(connects, 1);
    // The read that held only commands had its own event, with no text.
    EXPECT_EQ(receives, (std::vector<std::string>{"", "end"}));

    client.Disconnect();
    ASSERT_TRUE(WaitUntil([&] { return box.connection(0).ended; }));
    EXPECT_EQ(box.connection(0).received, replies);
    EXPECT_TRUE(box.connection(0).faults.empty());
}

TEST_F(TelnetClientTest, RepliesGoAheadOfTheHandlersAnswerAnd255IsDoubled)
{
    TelnetBox box(host.address(), {Script()
                                       .Send("\xff\xfd\x01"
                                             "box login: ")
                                       .WaitFor("\r\n")});
    onReceive = [this](const std::string &text) {
        if (text.find("login") != std::string::npos)
            client.SendMessage("r\xff"
                               "ot\r\n");
    };
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(WaitUntil([&] { return box.connection(0).scriptDone; }));
    EXPECT_EQ(receives, (std::vector<std::string>{"box login: "}));

    client.SendMessage("\xff");
    client.SendMessage("");
    client.Disconnect();
    ASSERT_TRUE(WaitUntil([&] { return box.connection(0).ended; }));
    EXPECT_EQ(box.connection(0).received, "\xff\xfb\x01r\xff\xffot\r\n\xff\xff"s);
}

TEST_F(TelnetClientTest, EveryRefusedAttemptLeavesOneTextThatTheNextConnectionDelivers)
{
    // No box yet: the address refuses.
    client.Connect();
    Idle(300);
    client.Connect();
    Idle(300);
    EXPECT_EQ(connects, 0);
    EXPECT_TRUE(receives.empty());

    TelnetBox box(host.address(), {Script().Send("hello")});
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(WaitUntil([&] { return received("hello"); }));
    EXPECT_EQ(connects, 1);
    ASSERT_EQ(receives.size(), 1u);
    EXPECT_EQ(receives[0], std::string(kRefused) + kRefused + "hello");
}

TEST_F(TelnetClientTest, AnEmptyHostFailsLikeARefusedOne)
{
    client.Host.clear();
    EXPECT_FALSE(client.Connect());
    Idle(100);
    std::string text;
    client.GetMessage(text);
    EXPECT_EQ(text, kRefused);
    EXPECT_EQ(connects, 0);
}

TEST_F(TelnetClientTest, AHostNameIsLookedUp)
{
    // "localhost" is in the hosts file; its IPv4 address is 127.0.0.1, which no
    // other test's box takes.
    std::unique_ptr<TelnetBox> box;
    try {
        box = std::make_unique<TelnetBox>("127.0.0.1", std::vector<Script>{Script().Send("hi")});
    } catch (const std::exception &e) {
        GTEST_SKIP() << e.what();
    }
    client.Host = "localhost";
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(WaitUntil([&] { return received("hi"); }));
    EXPECT_EQ(connects, 1);
}

TEST_F(TelnetClientTest, DisconnectFromInsideTheReceiveEvent)
{
    TelnetBox box(host.address(),
                  {Script().Send("one").Hold().Send("two"), Script().Send("again")});
    onReceive = [&](const std::string &) {
        if (receives.size() == 1) {
            client.SendMessage("bye");
            client.Disconnect();
            box.Proceed();
        }
    };
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(WaitUntil([&] { return box.connection(0).ended; }));
    EXPECT_TRUE(box.connection(0).closedByClient);
    EXPECT_FALSE(client.Connected());
    Idle(200);
    EXPECT_EQ(receives, (std::vector<std::string>{"one"}));

    // The client connects again afterwards as it did the first time.
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(WaitUntil([&] { return received("again"); }));
    EXPECT_EQ(connects, 2);
    EXPECT_EQ(receives, (std::vector<std::string>{"one", "again"}));
    // Nothing of the first connection goes out on the second.
    EXPECT_EQ(box.connection(1).received, "");
}

TEST_F(TelnetClientTest, ConnectClosesTheOpenConnectionSilently)
{
    TelnetBox box(host.address(),
                  {Script().Send("first").WaitFor("go").Send("late"), Script().Send("second")});
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(WaitUntil([&] { return received("first"); }));
    client.SendMessage("go");
    // "late" reaches the client's socket but is never read.
    ASSERT_TRUE(WaitForBox([&] { return box.connection(0).scriptDone; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(WaitUntil([&] { return received("second"); }));
    Idle(200);
    EXPECT_EQ(receives, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(connects, 2);
    const auto old = box.connection(0);
    EXPECT_TRUE(old.ended);
    EXPECT_TRUE(old.closedByClient);
    EXPECT_EQ(old.received, "go");
}

// The window's receive handler blocks and pumps the event loop inside the
// event; the client must not deliver its next events meanwhile.
TEST_F(TelnetClientTest, NoEventWhileOneOfItsEventsRuns)
{
    TelnetBox box(host.address(), {Script().Send("one").Hold().Send("two")});
    std::size_t seenInside = 0;
    onReceive = [&](const std::string &text) {
        if (text == "one") {
            box.Proceed();
            Idle(400);
            seenInside = receives.size();
        }
    };
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(WaitUntil([&] { return received("two"); }));
    EXPECT_EQ(seenInside, 1u);
    EXPECT_EQ(receives, (std::vector<std::string>{"one", "two"}));
}

TEST_F(TelnetClientTest, AConnectionOpenedDuringAnEventReportsAfterIt)
{
    TelnetBox box(host.address(), {Script().Send("one"), Script().Send("three")});
    int connectsInside = -1;
    onReceive = [&](const std::string &text) {
        if (text == "one") {
            client.Connect();
            Idle(400);
            connectsInside = connects;
        }
    };
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(WaitUntil([&] { return received("three"); }));
    EXPECT_EQ(connectsInside, 1);
    EXPECT_EQ(connects, 2);
    EXPECT_EQ(receives, (std::vector<std::string>{"one", "three"}));
    EXPECT_TRUE(box.connection(0).closedByClient);
}

TEST_F(TelnetClientTest, ConnectWhileTheAttemptIsPendingAbandonsIt)
{
    TelnetBox box(host.address(), {Script(), Script().Send("second")});
    ASSERT_TRUE(client.Connect());
    client.SendMessage("queued for the first");
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(WaitUntil([&] { return received("second"); }));
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(box.connection(0).received, "");
    EXPECT_EQ(box.connection(1).received, "");
}

TEST_F(TelnetClientTest, ALargeSendCompletesWhileTheBoxReadsSlowly)
{
    std::string payload, wire;
    for (int i = 0; i < 8 * 1024 * 1024; ++i) {
        const char b = static_cast<char>(i * 7 % 256);
        payload += b;
        wire += b;
        if (b == '\xff')
            wire += b;
    }
    // Thousands of small reads: generous limits, for a sanitizer's slowdown
    // on a busy machine, that still end before the fixture's watchdog.
    TelnetBox::Options slow;
    slow.receiveBuffer = 4096;
    slow.deadlineMs = 45000;
    TelnetBox box(host.address(), {Script().Pause(500).WaitBytes(wire.size(), 40000)}, slow);
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(WaitUntil([&] { return connects == 1; }));

    EXPECT_EQ(client.SendMessage(payload), static_cast<int>(payload.size()));
    EXPECT_LT(box.connection(0).received.size(), wire.size())
        << "the rest must wait for the socket";
    ASSERT_TRUE(WaitUntil([&] { return box.scriptDone(0); }, 45000));
    EXPECT_TRUE(box.connection(0).received == wire);
    EXPECT_TRUE(box.connection(0).faults.empty());
}

// A box that floods option requests and never reads. Past the bound the client
// reads no more, so the box's sending stalls and the queue holds no more than
// the bound and one read's replies; once the box reads, every request has its
// reply. Unbounded, the queue took in nearly all 48 MiB of replies and the
// process grew by some 65 MB.
TEST_F(TelnetClientTest, AFloodOfRequestsStallsTheBoxInsteadOfGrowingTheQueue)
{
    constexpr std::size_t kMostQueued = net::TelnetClient::kQueueBound + 65536;
    constexpr std::size_t kMostGrowth = std::size_t{16} << 20;
    const std::size_t before = PeakResidentBytes();
    testsupport::FloodingBox box(host.address());
    std::size_t mostQueued = 0;
    onReceive = [&](const std::string &) { mostQueued = std::max(mostQueued, client.Queued()); };

    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(WaitUntil([&] { return box.Stalled() || box.FloodSent(); }, 30000));
    EXPECT_TRUE(box.Stalled());
    EXPECT_FALSE(box.FloodSent()) << "all " << box.BytesSent() << " bytes went out unhindered";
    if (!kFreedBlocksAreKept)
        EXPECT_LT(PeakResidentBytes() - before, kMostGrowth);
    EXPECT_LE(mostQueued, kMostQueued);
    EXPECT_GE(client.Queued(), net::TelnetClient::kQueueBound) << "stalled with room in the queue";
    EXPECT_TRUE(client.Connected());

    box.StartReading();
    ASSERT_TRUE(WaitUntil(
        [&] { return box.SendingDone() && box.BytesReceived() >= 3 * box.Requests(); }, 30000));
    Idle(200);
    EXPECT_EQ(box.BytesReceived(), 3 * box.Requests());
    EXPECT_EQ(box.Strays(), 0u);
    EXPECT_LE(mostQueued, kMostQueued);
    EXPECT_EQ(client.Queued(), 0u);
    EXPECT_TRUE(client.Connected());
}

TEST_F(TelnetClientTest, AResetConnectionLeavesAGetErrorText)
{
    TelnetBox box(host.address(), {Script().Pause(200).Reset(), Script().Send("hi")});
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(WaitUntil([&] { return connects == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return !client.Connected(); }));
    EXPECT_TRUE(receives.empty());

    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(WaitUntil([&] { return received("hi"); }));
    EXPECT_EQ(receives, (std::vector<std::string>{"Get error [104]: Connection reset by peerhi"}));
}

TEST_F(TelnetClientTest, ASendOnAResetConnectionLeavesASendErrorText)
{
    TelnetBox box(host.address(), {Script().Pause(200).Reset()});
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(WaitUntil([&] { return connects == 1; }));
    // The reset arrives while no event is served; the send meets it first.
    ASSERT_TRUE(WaitForBox([&] { return box.connection(0).ended; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client.SendMessage("x");
    client.SendMessage("y");
    std::string text;
    client.GetMessage(text);
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(Send error \[(104|32)\]: (Connection reset by peer|Broken pipe))")))
        << text;
    EXPECT_FALSE(client.Connected());
}

// With handlers for the endings, as the window has: each failure is told
// once, from the event loop, and nothing of it goes into the store.
struct TelnetClientEndings : Fixture {
    TelnetClientEndings()
    {
        QObject::connect(&client, &net::TelnetClient::OnError,
                         [this](const std::string &message) { errors.push_back(message); });
        QObject::connect(&client, &net::TelnetClient::OnDisconnect, [this] { ++disconnects; });
    }

    std::vector<std::string> errors;
    int disconnects = 0;
};

TEST_F(TelnetClientEndings, EachEndingIsToldOnceAndTheNextConnectionStartsClean)
{
    // No box yet: the address refuses.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        client.Connect();
        EXPECT_EQ(errors.size(), attempt - 1u) << "told from inside Connect";
        ASSERT_TRUE(WaitUntil([&] { return errors.size() == std::size_t(attempt); }));
        EXPECT_EQ(errors.back(), kRefused);
    }

    TelnetBox box(host.address(),
                  {Script().Send("hello").Close(), Script().Send("again").Pause(200).Reset()});
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(WaitUntil([&] { return disconnects == 1; }));
    EXPECT_EQ(receives, (std::vector<std::string>{"hello"}));

    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(WaitUntil([&] { return errors.size() == 3; }));
    EXPECT_EQ(errors[2], "Get error [104]: Connection reset by peer");
    Idle(200);
    EXPECT_EQ(receives, (std::vector<std::string>{"hello", "again"}));
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(errors.size(), 3u);
    std::string left;
    client.GetMessage(left);
    EXPECT_EQ(left, "");
}

// An ending not yet told belongs to a connection the caller has let go.
TEST_F(TelnetClientEndings, ConnectAndDisconnectDropAnEndingNotYetTold)
{
    client.Connect();
    client.Connect();
    ASSERT_TRUE(WaitUntil([&] { return !errors.empty(); }));
    client.Connect();
    client.Disconnect();
    Idle(300);
    EXPECT_EQ(errors, std::vector<std::string>{kRefused});
    EXPECT_EQ(disconnects, 0);
}

TEST_F(TelnetClientEndings, ASendErrorIsToldFromTheEventLoop)
{
    TelnetBox box(host.address(), {Script().Pause(200).Reset()});
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(WaitUntil([&] { return connects == 1; }));
    // The reset arrives while no event is served; the send meets it first.
    ASSERT_TRUE(WaitForBox([&] { return box.connection(0).ended; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client.SendMessage("x");
    client.SendMessage("y");
    EXPECT_TRUE(errors.empty()) << "told from inside SendMessage";
    ASSERT_TRUE(WaitUntil([&] { return !errors.empty(); }));
    Idle(200);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        errors[0],
        std::regex(R"(Send error \[(104|32)\]: (Connection reset by peer|Broken pipe))")))
        << errors[0];
    EXPECT_EQ(disconnects, 0);
    EXPECT_EQ(receives, std::vector<std::string>{});
}

TEST_F(TelnetClientTest, TheDestructorClosesTheConnectionWithoutAnEvent)
{
    TelnetBox box(host.address(), {Script().Pause(300).Send("too late")});
    {
        net::TelnetClient other;
        other.Host = host.address();
        bool events = false;
        QObject::connect(&other, &net::TelnetClient::OnReceive, [&] { events = true; });
        ASSERT_TRUE(other.Connect());
        ASSERT_TRUE(WaitUntil([&] { return other.Connected(); }));
        EXPECT_FALSE(events);
    }
    ASSERT_TRUE(WaitUntil([&] { return box.connection(0).ended; }));
    EXPECT_TRUE(box.connection(0).closedByClient);
}

} // namespace
