// What must not hold up the end of the monitor: a webhook whose host name never resolves, a scrape client
// that never reads. And what a failing webhook may say in the run pane.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "integrations/metrics.h"
#include "integrations/webhook.h"
#include "ports/round_observer.h"
#include "tests/integrations/support.h"
#include "tests/support/pane_recorder.h"
#include "tests/support/private_mounts.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

long long MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

// A name server that swallows every query, so the webhook's host name is never resolved. The test runs
// itself again in a private mount namespace whose resolv.conf names that server (root only, as in CI).
TEST(ExitBound, AWebhookWhoseNameLookupHangsIsDestroyedPromptly) {
    if (std::getenv("TESSIV_PRIVATE_RESOLVER") != nullptr) {
        auto sender = std::make_unique<WebhookSender>(
            WebhookConfig{"http://hook.tessiv-test.invalid:8089/hook", ""}, RunPaneSink{});
        sender->Send(Notice{.server = "A", .line = "fault", .category = "server"});
        std::this_thread::sleep_for(300ms);  // the lookup is under way and will not return
        const auto start = std::chrono::steady_clock::now();
        sender.reset();
        EXPECT_LT(MillisecondsSince(start), 1500);
        return;
    }
    if (::geteuid() != 0) GTEST_SKIP() << "a private resolv.conf needs root";

    TempDir dir;
    const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(0x7F350002);  // 127.53.0.2, out of the way of any local resolver
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    WriteFileBytes(dir / "resolv.conf", "nameserver 127.53.0.2\noptions timeout:30 attempts:1\n");

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RerunInPrivateMounts("TESSIV_PRIVATE_RESOLVER", "1",
                                   PrivateMount::Bind(dir / "resolv.conf", "/etc/resolv.conf")),
              0);
    EXPECT_LT(MillisecondsSince(start), 15'000) << "the process did not end while the lookup hung";
    char query[512];
    EXPECT_GT(::recv(silent, query, sizeof query, MSG_DONTWAIT), 0) << "the lookup never reached the server";
    ::close(silent);
}

// A client that asks for a large scrape and never reads it leaves civetweb's worker blocked in a send.
TEST(ExitBound, AScrapeClientThatNeverReadsDoesNotHoldUpTheEndpointsEnd) {
    auto endpoint = std::make_unique<MetricsEndpoint>(ListenAddress{"127.0.0.1", 0, true});
    const std::string padding(200, 'x');  // long addresses make the scrape several megabytes
    for (int i = 0; i < 10'000; ++i)
        endpoint->EntryPolled({static_cast<std::size_t>(i), "host" + std::to_string(i),
                               "http://" + padding + std::to_string(i) + "/status", false, true, 1ms});
    endpoint->RoundEnded();

    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(endpoint->Port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // The answer has begun, and the rest is waiting in the endpoint's send.
    char head[16];
    ASSERT_TRUE(WaitFor([&] { return ::recv(client, head, sizeof head, MSG_PEEK | MSG_DONTWAIT) > 0; }, 15s));
    std::this_thread::sleep_for(300ms);

    const auto start = std::chrono::steady_clock::now();
    endpoint.reset();
    EXPECT_LT(MillisecondsSince(start), 1500);
    ::close(client);
}

// The user information of a webhook URL is a secret: a failure names the URL without it.
TEST(ExitBound, AFailingWebhookIsNamedWithoutItsPassword) {
    // A port nothing listens on: bound, never listened, closed at the end.
    const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string port = std::to_string(ntohs(address.sin_port));

    PaneRecorder pane;
    {
        WebhookSender sender({"http://user:secret@127.0.0.1:" + port + "/hook?to=ops", ""}, pane.Sink(),
                             WebhookLimits{.tries = 1});
        sender.Send(Notice{.server = "A", .line = "fault", .category = "server"});
        ASSERT_TRUE(WaitFor([&] { return !pane.Get().empty(); }, 15s));
    }
    ::close(closed);
    const std::vector<std::string> lines = pane.Get();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("http://127.0.0.1:" + port + "/hook?to=ops"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("secret"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("user:"), std::string::npos) << lines[0];
}

}  // namespace
