#include "program.hpp"

#include "console.hpp"
#include "gui.hpp"

#include <QApplication>
#include <QByteArray>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <future>
#include <set>
#include <string>
#include <utility>
#include <vector>

// OpenSSL's own default paths name a folder of the machine that built it,
// which an operator's Mac does not have.
std::vector<std::string> systemTrustedRoots() {
    std::vector<std::string> roots;
    std::set<QByteArray> seen;  // a store may hold a root in more than one file
    for (const QSslCertificate& certificate : QSslConfiguration::systemCaCertificates()) {
        const QByteArray der = certificate.toDer();
        if (!der.isEmpty() && seen.insert(der).second) roots.emplace_back(der.constData(), der.size());
    }
    return roots;
}

int runRelay(QApplication& app) {
    const console::DrainAtExit drainConsole;  // first made, last gone: after the worker's final lines
    ConnectionSettings settings;
    // Read once, on a thread of its own: the keychains can take a while, and
    // the window opens meanwhile.
    settings.trustedRoots = std::async(std::launch::async, systemTrustedRoots).share();
    ConnectWindow root(std::move(settings));
    root.show();
    // Ends when the operator has answered the close question with OK.
    const int exitCode = app.exec();
    console::printLine("Finishing main program, Byeee!");
    return exitCode;
}  // root goes here: its client waits for the worker to end
