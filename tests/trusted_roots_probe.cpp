// Proves on a real Mac the whole road an operator's show takes, through the
// program's own window and the roots it gathers from the keychains: run by the
// macOS CI jobs (from a copy of the bundle, on the bundle's own Qt, platform
// and TLS plug-ins), not by ctest.
//
//   trusted_roots_probe --trust-command '<command>'
//
// A wss test server, playing the broker, presents a certificate of a test
// authority made by this process; Qlab's UDP port is listened on. The program
// runs (runRelay, as main does) and its window is driven as an operator would:
// Show ID, server, Connect. First the connection must be refused with the
// verification error: nothing on the machine trusts that authority. Then
// <command> runs, with {authority} replaced by the path of the authority's
// certificate (the CI job adds it to the System keychain with `security
// add-trusted-cert`), and the program runs again, gathering the roots afresh:
// now the window must connect and subscribe, and a trigger the server sends
// must reach Qlab's port.

#include "console_capture.hpp"
#include "gui.hpp"
#include "program.hpp"
#include "qlab_listener.hpp"
#include "test_certificates.hpp"
#include "ws_test_server.hpp"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

using namespace std::chrono_literals;

namespace {

constexpr auto outcomeLimit = 20s;
const std::string showId = "keychain-probe";
const std::string trigger = "GO cue 7 \u2013 keychain";

// Runs the program's course once and, inside its loop, presses Connect in its
// window for the test server, then calls `judge`. Quitting ends the loop as
// the close question's OK would, without asking: the window then goes, closing
// its connection, as at a real exit. Returns what `judge` returned.
bool operateOnce(QApplication& app, const ws_test::WsTestServer& server, const std::function<bool()>& judge) {
    bool passed = false;
    QObject scope;  // no timer of this run outlives it
    QTimer::singleShot(0, &scope, [&] {
        ConnectWindow* window = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if ((window = qobject_cast<ConnectWindow*>(widget))) break;
        if (!window) {
            std::fprintf(stderr, "probe: the program shows no Connect window\n");
        } else {
            window->findChild<QLineEdit*>(QStringLiteral("show_id_entry"))->setText(QString::fromStdString(showId));
            window->set_websocket_url(QString::fromStdString(server.url()));
            window->findChild<QPushButton*>(QStringLiteral("login_button"))->click();
            passed = judge();  // waits on the server and the console; the worker does the network
        }
        QCoreApplication::exit(0);
    });
    runRelay(app);
    return passed;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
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
    options.behaviour.stompHeartBeat = 0ms;  // a broker that sends no heart-beats
    ws_test::WsTestServer server(options);
    QlabListener qlab;
    ConsoleCapture console;

    const bool refused = operateOnce(app, server, [&] {
        auto error = console.waitForMatch([](std::string_view block) { return startsWith(block, "error\n"); },
                                          outcomeLimit);
        if (!error) {
            std::fprintf(stderr, "probe: FAILED: no error within 20 s while nothing trusts the test authority\n");
            return false;
        }
        error->erase(0, std::string_view("error\n").size());
        // Without a TLS plug-in the program gathers no roots at all and says so instead.
        if (error->find("(unable to get local issuer certificate)") == std::string::npos) {
            std::fprintf(stderr, "probe: FAILED: refused, but not by the verification: %s\n", error->c_str());
            return false;
        }
        std::fprintf(stderr, "probe: refused while the test authority is not trusted, as it must be: %s\n",
                     error->c_str());
        return true;
    });
    if (!refused) return 1;
    if (server.connections().empty() || server.connections().front().upgraded) {
        std::fprintf(stderr, "probe: FAILED: the server saw no refused attempt\n");
        return 1;
    }

    std::fprintf(stderr, "probe: running %s\n", command.c_str());
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "probe: FAILED: the trust command failed\n");
        return 1;
    }

    const std::size_t firstAfter = server.connections().size();
    const bool relayed = operateOnce(app, server, [&] {
        if (!server.waitForSubscriber(firstAfter, outcomeLimit)) {
            std::string lastError = "(none)";
            for (const std::string& block : console.lines())
                if (startsWith(block, "error\n")) lastError = block.substr(std::string_view("error\n").size());
            std::fprintf(stderr, "probe: FAILED: no subscription within 20 s although the system trusts the test "
                                 "authority; the last error: %s\n",
                         lastError.c_str());
            return false;
        }
        server.writeMessages({trigger}, {});
        const auto datagram = qlab.receive(outcomeLimit);
        if (datagram != trigger) {
            std::fprintf(stderr, "probe: FAILED: the trigger did not reach Qlab's port within 20 s\n");
            return false;
        }
        return true;
    });
    if (!relayed) return 1;
    std::fprintf(stderr, "probe: the window connected through the system's roots once the authority was trusted, "
                         "and the trigger reached Qlab's port\n");
    return 0;
}
