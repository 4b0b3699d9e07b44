// Proves on a real Mac that wss trusts what the Mac's keychains trust, through
// the roots the program gathers: run by the macOS CI jobs, not by ctest.
//
//   trusted_roots_probe --trust-command '<command>'
//
// A wss test server presents a certificate of a test authority made by this
// process. First the connection must be refused: nothing on the machine trusts
// that authority. Then <command> runs, with {authority} replaced by the path of
// the authority's certificate (the CI job adds it to the System keychain with
// `security add-trusted-cert`), and the roots are gathered again: now the
// connection must open and the STOMP CONNECT frame reach the server.

#include "program.hpp"
#include "test_certificates.hpp"
#include "websocket_client.hpp"
#include "ws_test_server.hpp"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

using namespace std::chrono_literals;

namespace {

// True when the connection opened and the CONNECT frame arrived; false when
// the server saw it end without an upgrade. Exits on anything else.
bool connects(ws_test::WsTestServer& server) {
    const std::size_t index = server.connections().size();
    const auto roots = systemTrustedRoots();  // read afresh: the program's own path
    std::fprintf(stderr, "probe: %zu trusted roots on this system\n", roots.size());

    WebsocketClient client("roots-probe", [] {}, [] {}, [](auto&&) {});
    client.setTrustedRoots(roots);
    client.set_url(server.url());
    client.toggleConnect("roots-probe");

    const bool decided = server.waitUntil(
        [index](const std::vector<ws_test::ConnectionRecord>& records) {
            return records.size() > index && (!records[index].texts.empty() || records[index].ended);
        },
        20s);
    if (!decided) {
        std::fprintf(stderr, "probe: the server saw no outcome of the attempt within 20 s\n");
        std::exit(2);
    }
    const auto record = server.connections()[index];
    if (client.getIsConnected()) client.toggleConnect("roots-probe");
    return record.upgraded && !record.texts.empty() && record.texts.front().rfind("CONNECT", 0) == 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (argc != 3 || std::string_view(argv[1]) != "--trust-command") {
        std::fprintf(stderr, "usage: %s --trust-command '<command with {authority}>'\n", argv[0]);
        return 2;
    }
    std::string command = argv[2];

    const auto authority = std::filesystem::temp_directory_path() / "qlab-relay-test-authority.pem";
    std::ofstream(authority) << test_tls::authorityPem();
    for (std::size_t at; (at = command.find("{authority}")) != std::string::npos;)
        command.replace(at, std::string_view("{authority}").size(), authority.string());

    ws_test::Options options;
    options.tls = true;
    ws_test::WsTestServer server(options);

    if (connects(server)) {
        std::fprintf(stderr, "probe: FAILED: connected while nothing trusts the test authority\n");
        return 1;
    }
    std::fprintf(stderr, "probe: refused while the test authority is not trusted, as it must be\n");

    std::fprintf(stderr, "probe: running %s\n", command.c_str());
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "probe: FAILED: the trust command failed\n");
        return 1;
    }

    if (!connects(server)) {
        std::fprintf(stderr, "probe: FAILED: refused although the system now trusts the test authority\n");
        return 1;
    }
    std::fprintf(stderr, "probe: connected through the system's roots once the authority was trusted\n");
    return 0;
}
