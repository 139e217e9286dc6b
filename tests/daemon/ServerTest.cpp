// quorveld's server side as clients meet it, the daemon a separate process:
// many slow and idle connections, strict framing, a port already in use,
// health and metrics, the bearer token, TLS, logs and --version.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include "daemon/DaemonProcess.h"
#include "wire/HttpWire.h"

using namespace Harness;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace Wire = Arvant::Net::AvQuorvel::Wire;

namespace {

const std::string kExchange = "POST /quorvel/v1/exchange HTTP/1.1\r\nHost: t\r\n";
const std::string kStatus =
    kExchange + "Quorvel-Field: " + Wire::encodeField("Service-Name", "AvQVLRequest") +
    "\r\nQuorvel-Field: " + Wire::encodeField("Operation-Name", "getStatus") + "\r\n";
const std::string kStatusText = "status: 0 (the service echoed the status text)\n";

std::string get(int port, const std::string& path, const std::string& headers = "") {
    return exchangeRaw(
        port, "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + headers + "Connection: close\r\n\r\n");
}

std::string bodyOf(const std::string& answer) {
    const std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// A scrape of /metrics: each sample line's series (name and labels) to its value.
std::map<std::string, std::string> scrape(int port) {
    const std::string answer = get(port, "/metrics");
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(answer, HasSubstr("Content-Type: text/plain; version=0.0.4"));
    std::map<std::string, std::string> samples;
    std::istringstream lines(bodyOf(answer));
    for (std::string line; std::getline(lines, line);) {
        const std::size_t space = line.rfind(' ');
        if (!line.empty() && line[0] != '#' && space != std::string::npos) {
            samples[line.substr(0, space)] = line.substr(space + 1);
        }
    }
    return samples;
}

long long number(std::map<std::string, std::string>& samples, const std::string& series) {
    const auto found = samples.find(series);
    return found == samples.end() ? -1 : std::stoll(found->second);
}

std::string cli(const DaemonProcess& daemon, const Strings& args) {
    const Result result = quorvel(args, {daemon.url()});
    return result.code == 0 ? result.out : result.err;
}

// A directory of its own under the temporary directory, removed with the object.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/quorveld-test-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempDir() { run({"/bin/rm", "-rf", path}); }
    std::string file(const std::string& name, const std::string& content = "") const {
        std::ofstream(path + "/" + name) << content;
        return path + "/" + name;
    }
    std::string path;
};

}  // namespace

// 64 clients that never finish their head and 10 000 that never send a byte
// hold nothing the others need.
TEST(ServerTest, SlowAndIdleConnectionsLeaveRoomForOthers) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 10200) {
        GTEST_SKIP() << "needs 10 200 descriptors, the hard limit is " << limit.rlim_max;
    }
    DaemonProcess daemon(
        {"--read-timeout-ms=60000", "--request-timeout-ms=60000", "--keep-alive-s=600"});
    std::vector<std::unique_ptr<RawConnection>> slow, idle;
    for (int i = 0; i < 64; ++i) {
        slow.push_back(std::make_unique<RawConnection>(daemon.port));
        slow.back()->send(kStatus + "X-Slow: ");
    }
    for (int i = 0; i < 10000; ++i) {
        idle.push_back(std::make_unique<RawConnection>(daemon.port));
        ASSERT_TRUE(idle.back()->connected) << i;
    }
    EXPECT_EQ(cli(daemon, {"status"}), kStatusText);
    // Accepted in order: every connection before the scrape's is open.
    auto samples = scrape(daemon.port);
    EXPECT_GE(number(samples, "quorveld_open_connections"), 10064);
    slow.clear();  // a request under way would hold the stop up to its time-out
    EXPECT_EQ(daemon.stop(), 0);
}

// A request is framed one way only; anything else is refused at once (the
// read time-out is far away), the connection closes and nothing after it is
// read as a request. A length beside chunked is the parser's own refusal (the
// first two rows); a length beside another coding is the server's.
TEST(ServerTest, AmbiguousOrMalformedFramingIsRefusedAndCloses) {
    DaemonProcess daemon({"--read-timeout-ms=20000"});
    const std::string smuggled = "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n";
    const std::pair<std::string, std::string> table[] = {
        {kStatus + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
         "400"},
        {kStatus + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + smuggled,
         "400"},
        {kStatus + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, "400"},
        {kStatus + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello" + smuggled, "400"},
        {kStatus + "Quorvel-Field: no-equals-sign\r\nContent-Length: 0\r\n\r\n" + smuggled, "400"},
        {kStatus + "Transfer-Encoding: chunked\r\n\r\n-1\r\nx\r\n", "400"},
        {kStatus + "Transfer-Encoding: chunked\r\n\r\nzz\r\nx\r\n", "400"},
        {kStatus + "Transfer-Encoding: chunked\r\n\r\n2\r\nxyzzy\r\n", "400"},
        {kStatus + "Content-Length: 1\r\nContent-Length: 1, 2\r\n\r\nx" + smuggled, "400"},
    };
    for (const auto& row : table) {
        RawConnection connection(daemon.port);
        connection.send(row.first);
        const std::string answer = connection.receive(5000);
        EXPECT_THAT(answer, StartsWith("HTTP/1.1 " + row.second)) << row.first;
        EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "one answer only";
        EXPECT_TRUE(connection.closed) << row.first;
    }
    // A well-formed chunked body is read whole.
    const std::string chunked =
        exchangeRaw(daemon.port, kStatus +
                                     "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                     "5\r\nhello\r\n6;x=y\r\n world\r\n0\r\n\r\n");
    EXPECT_THAT(chunked, StartsWith("HTTP/1.1 200"));
    EXPECT_EQ(bodyOf(chunked), "hello world");
    EXPECT_EQ(daemon.stop(), 0);
}

// Past --max-connections a connection is closed at once; once the others
// have closed, the daemon serves again.
TEST(ServerTest, ConnectionsPastTheCapAreClosedAtOnce) {
    DaemonProcess daemon({"--max-connections=3", "--keep-alive-s=600"});
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<RawConnection>(daemon.port));
    }
    RawConnection past(daemon.port);
    EXPECT_EQ(past.receive(5000), "");
    EXPECT_TRUE(past.closed);
    held.clear();
    std::string health;
    for (int i = 0; i < 250 && health.empty(); ++i) {  // until the daemon has seen them close
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        health = get(daemon.port, "/healthz");
    }
    EXPECT_THAT(health, StartsWith("HTTP/1.1 200"));
    EXPECT_EQ(cli(daemon, {"status"}), kStatusText);
    EXPECT_EQ(daemon.stop(), 0);
}

TEST(ServerTest, SecondDaemonOnABusyPortExitsWithOne) {
    DaemonProcess first;
    const Result second =
        run({QUORVELD_BINARY, "--listen", "127.0.0.1:" + std::to_string(first.port)});
    EXPECT_EQ(second.code, 1);
    EXPECT_THAT(second.err, HasSubstr("address already in use"));
    EXPECT_EQ(cli(first, {"status"}), kStatusText) << "the first one serves on";
    EXPECT_EQ(first.stop(), 0);
}

TEST(ServerTest, HealthAndMetricsFollowTheService) {
    DaemonProcess daemon;
    const std::string health = get(daemon.port, "/healthz");
    EXPECT_THAT(health, StartsWith("HTTP/1.1 200"));
    EXPECT_EQ(bodyOf(health), "ok\n");

    auto before = scrape(daemon.port);
    EXPECT_EQ(number(before, "quorveld_registered_clients"), 0);
    EXPECT_EQ(number(before, "quorveld_waiting_events"), 0);
    ASSERT_THAT(cli(daemon, {"register", "s", "alice"}), HasSubstr("shared clients (1)"));
    ASSERT_THAT(cli(daemon, {"register", "s", "bob"}), HasSubstr("shared clients (2)"));
    ASSERT_THAT(cli(daemon, {"put", "--server", "s", "--client", "alice", "hello"}),
                HasSubstr("posted 5 bytes"));
    EXPECT_THAT(get(daemon.port, "/nothing"), StartsWith("HTTP/1.1 404"));

    auto after = scrape(daemon.port);
    EXPECT_EQ(number(after, "quorveld_registered_clients"), 2);
    EXPECT_EQ(number(after, "quorveld_waiting_events"), 1);
    EXPECT_EQ(number(after, "quorveld_waiting_bytes"), 5);
    EXPECT_GE(number(after, "quorveld_open_connections"), 1);
    EXPECT_GE(number(after, "quorveld_requests_total{operation=\"registerClient\",status=\"200\"}"),
              2);
    EXPECT_GE(number(after, "quorveld_requests_total{operation=\"putEvents\",status=\"200\"}"), 1);
    EXPECT_EQ(number(after, "quorveld_requests_total{operation=\"none\",status=\"404\"}"), 1);
    const long long count = number(after, "quorveld_request_duration_seconds_count");
    EXPECT_GT(count, number(before, "quorveld_request_duration_seconds_count"));
    EXPECT_EQ(number(after, "quorveld_request_duration_seconds_bucket{le=\"+Inf\"}"), count);

    ASSERT_THAT(cli(daemon, {"get", "--server", "s", "--client", "bob"}), HasSubstr("hello"));
    auto drained = scrape(daemon.port);
    EXPECT_EQ(number(drained, "quorveld_waiting_events"), 0);
    EXPECT_EQ(number(drained, "quorveld_waiting_bytes"), 0);
    EXPECT_EQ(daemon.stop(), 0);
}

TEST(ServerTest, TokenGuardsEverythingButHealth) {
    TempDir dir;
    DaemonProcess daemon({"--token-file", dir.file("token", "s3cret-token\n")});
    const std::string status = kStatus + "Content-Length: 2\r\nConnection: close\r\n";
    const struct {
        std::string request, expected;
    } table[] = {
        {"GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "200"},
        {status + "\r\nhi", "401"},
        {status + "Authorization: Bearer wrong\r\n\r\nhi", "401"},
        {status + "Authorization: Bearer s3cret-toke\r\n\r\nhi", "401"},
        {status + "Authorization: Bearer s3cret-token-and-more\r\n\r\nhi", "401"},
        {status + "Authorization: Basic s3cret-token\r\n\r\nhi", "401"},
        {status + "Authorization: Bearer s3cret-token\r\n\r\nhi", "200"},
        {status + "Authorization: bearer s3cret-token\r\n\r\nhi", "200"},
        {"GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "401"},
        {"GET /metrics HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer s3cret-token\r\n"
         "Connection: close\r\n\r\n",
         "200"},
    };
    for (const auto& row : table) {
        const std::string answer = exchangeRaw(daemon.port, row.request);
        EXPECT_THAT(answer, StartsWith("HTTP/1.1 " + row.expected)) << row.request;
        if (row.expected == "401") {
            EXPECT_THAT(answer, HasSubstr("WWW-Authenticate: Bearer"));
        }
    }
    // Through the client library: the token from QUORVEL_TOKEN, or its refusal named.
    const std::string url = "QUORVEL_URL=http://127.0.0.1:" + std::to_string(daemon.port);
    EXPECT_EQ(quorvel({"status"}, {url, "QUORVEL_TOKEN=s3cret-token"}).code, 0);
    for (const char* token : {"QUORVEL_TOKEN=wrong", "QUORVEL_TOKEN="}) {
        const Result refused = quorvel({"register", "s", "k"}, {url, token});
        EXPECT_EQ(refused.code, 1) << token;
        EXPECT_THAT(refused.err, HasSubstr("AvQVLConnectionException")) << token;
        EXPECT_THAT(refused.err, HasSubstr("token")) << token;
    }
    EXPECT_EQ(daemon.stop(), 0);
    for (const std::string& bad : {dir.path + "/missing", dir.file("empty", "\n")}) {
        const Result refused =
            run({QUORVELD_BINARY, "--listen", "127.0.0.1:0", "--token-file", bad});
        EXPECT_EQ(refused.code, 1) << bad;
        EXPECT_THAT(refused.err, HasSubstr(bad));
    }
}

// A throwaway authority signs a certificate for 127.0.0.1; curl trusting that
// authority exchanges over HTTPS, curl trusting only the system's is refused.
TEST(ServerTest, TlsServesClientsThatTrustTheCertificate) {
    TempDir dir;
    const std::string ca = dir.path + "/ca.pem", caKey = dir.path + "/ca.key";
    const std::string cert = dir.path + "/cert.pem", key = dir.path + "/key.pem";
    const std::string request = dir.path + "/cert.csr", other = dir.path + "/other.pem";
    const std::string extensions = dir.file("ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    const Strings newKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    const std::vector<Strings> steps = {
        {"req", "-x509", "-days", "1", "-subj", "/CN=quorveld test authority", "-keyout", caKey,
         "-out", ca},
        {"req", "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", request},
        {"x509", "-req", "-days", "1", "-in", request, "-CA", ca, "-CAkey", caKey,
         "-CAcreateserial", "-extfile", extensions, "-out", cert},
        {"req", "-x509", "-days", "1", "-subj", "/CN=another authority", "-keyout",
         dir.path + "/other.key", "-out", other},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        Strings argv = {"/usr/bin/openssl"};
        argv.insert(argv.end(), steps[i].begin(), steps[i].end());
        if (i != 2) {
            argv.insert(argv.end(), newKey.begin(), newKey.end());
        }
        const Result made = run(argv);
        ASSERT_EQ(made.code, 0) << made.err;
    }

    DaemonProcess daemon({"--tls-cert", cert, "--tls-key", key, "--read-timeout-ms=60000",
                          "--tls-handshake-timeout-ms=300"});
    const std::string base = "https://127.0.0.1:" + std::to_string(daemon.port);
    const Strings curl = {"/usr/bin/curl", "-sS", "--noproxy", "*", "--max-time", "10"};
    Strings trusted = curl;
    trusted.insert(trusted.end(), {"--cacert", ca});
    const Result ok = run([&] {
        Strings argv = trusted;
        argv.push_back(base + "/healthz");
        return argv;
    }());
    EXPECT_EQ(ok.code, 0) << ok.err;
    EXPECT_EQ(ok.out, "ok\n");

    Strings post = trusted;
    post.insert(post.end(),
                {"-H", "Quorvel-Field: " + Wire::encodeField("Service-Name", "AvQVLRequest"), "-H",
                 "Quorvel-Field: " + Wire::encodeField("Operation-Name", "getStatus"), "-H",
                 "Content-Type: application/octet-stream", "--data-binary", "over tls",
                 base + "/quorvel/v1/exchange"});
    const Result exchanged = run(post);
    EXPECT_EQ(exchanged.code, 0) << exchanged.err;
    EXPECT_EQ(exchanged.out, "over tls");

    Strings untrusted = curl;
    untrusted.insert(untrusted.end(), {"--cacert", other, base + "/healthz"});
    const Result refused = run(untrusted);
    EXPECT_EQ(refused.code, 60) << "curl: the peer's certificate cannot be verified";
    EXPECT_EQ(refused.out, "");
    // Through the client library: the authority trusted through SSL_CERT_FILE,
    // then a certificate that does not verify, refused with the reason.
    const std::string url = "QUORVEL_URL=" + base;
    const Result registered = quorvel({"register", "s", "k"}, {url, "SSL_CERT_FILE=" + ca});
    EXPECT_EQ(registered.code, 0) << registered.err;
    const Result unverified = quorvel({"register", "s", "k"}, {url, "SSL_CERT_FILE=" + other});
    EXPECT_EQ(unverified.code, 1);
    EXPECT_THAT(unverified.err, HasSubstr("AvQVLConnectionException"));
    EXPECT_THAT(unverified.err, HasSubstr("certificate"));
    // Plain HTTP on the TLS port gets no answer either; a client that never
    // begins its handshake is closed after the handshake time-out. Both are
    // logged with the peer.
    EXPECT_THAT(get(daemon.port, "/healthz"), ::testing::Not(StartsWith("HTTP/1.1 200")));
    RawConnection silent(daemon.port);
    EXPECT_EQ(silent.receive(20000), "");
    EXPECT_TRUE(silent.closed) << "well before the read time-out";
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_THAT(daemon.err(), ContainsRegex(" info TLS handshake with 127\\.0\\.0\\.1:[0-9]+ "
                                            "failed: [^\n]+\n"));
    EXPECT_THAT(daemon.err(), HasSubstr("failed: not done within 300 ms\n"));
}

TEST(ServerTest, LogsAsJsonAtTheChosenLevelAndTellsItsVersion) {
    const Result version = run({QUORVELD_BINARY, "--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_THAT(version.out, ::testing::MatchesRegex("quorveld [0-9]+\\.[0-9]+\\.[0-9]+\n"));

    DaemonProcess json({"--log-format=json"});
    EXPECT_THAT(get(json.port, "/healthz"), StartsWith("HTTP/1.1 200"));
    EXPECT_EQ(json.stop(), 0);
    EXPECT_THAT(
        json.err(),
        ContainsRegex("\n\\{\"time\":\"20[0-9-]+T[0-9:]+\\.[0-9]{6}Z\",\"level\":\"info\","
                      "\"event\":\"request\",\"method\":\"GET\",\"path\":\"/healthz\","
                      "\"status\":200,\"us\":[0-9]+,\"peer\":\"127\\.0\\.0\\.1:[0-9]+\"\\}\n"));

    // At warn, only the failed request is logged.
    DaemonProcess warn({"--log-level=warn"});
    EXPECT_THAT(get(warn.port, "/healthz"), StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(get(warn.port, "/p%20q"), StartsWith("HTTP/1.1 404"));
    EXPECT_EQ(warn.stop(), 0);
    EXPECT_THAT(warn.err(), ::testing::MatchesRegex("[0-9T:.Z-]+ warn request method=GET "
                                                    "path=/p%2520q status=404 us=[0-9]+ "
                                                    "peer=127\\.0\\.0\\.1:[0-9]+\n"));
}
