// The whole program as an operator starts it, with a hand on the window for
// the benchmark: it reports on descriptor 3 when the window is first painted
// ("shown <monotonic ns>"), then picks the local server (or, with --url URL,
// that server, as a test sets it) and presses Connect (or, with
// --startup-only, quits). It quits when its standard input closes.
// Quitting ends the event loop as the close question's OK would, without
// asking: the window then goes, closing its connection, as in a real exit.

#include "bench_clock.hpp"
#include "gui.hpp"
#include "program.hpp"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

namespace {

constexpr int STATUS_FD = 3;
constexpr int LOCAL_SERVER = 2;  // ws://localhost:8080 in the drop-down

class FirstPaint : public QObject {
public:
    FirstPaint(bool startupOnly, QString url) : startupOnly_(startupOnly), url_(std::move(url)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint || done_) return false;
        auto* window = qobject_cast<ConnectWindow*>(watched);
        if (!window) return false;
        done_ = true;
        // After this paint has reached the screen.
        QTimer::singleShot(0, window, [this, window] { shown(window); });
        return false;
    }

private:
    void shown(ConnectWindow* window) {
        QCoreApplication::instance()->removeEventFilter(this);  // off the GUI thread's path from here on
        std::string line = "shown " + std::to_string(monoNowNs()) + "\n";
        (void)!::write(STATUS_FD, line.data(), line.size());
        if (startupOnly_) {
            QCoreApplication::exit(0);
            return;
        }
        window->findChild<QLineEdit*>(QStringLiteral("show_id_entry"))->setText(QStringLiteral("bench"));
        auto* menu = window->findChild<QComboBox*>(QStringLiteral("option_menu"));
        menu->setCurrentIndex(LOCAL_SERVER);
        window->set_websocket_url(url_.isEmpty() ? menu->currentText() : url_);
        window->findChild<QPushButton*>(QStringLiteral("login_button"))->click();
    }

    bool startupOnly_;
    QString url_;
    bool done_ = false;
};

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    bool startupOnly = false;
    QString url;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--startup-only") == 0) startupOnly = true;
        else if (std::strcmp(argv[i], "--url") == 0 && i + 1 < argc) url = QString::fromUtf8(argv[++i]);
    }
    FirstPaint firstPaint(startupOnly, url);
    app.installEventFilter(&firstPaint);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&input] {
        char byte;
        if (::read(STDIN_FILENO, &byte, 1) <= 0) {
            input.setEnabled(false);
            QCoreApplication::exit(0);
        }
    });
    return runRelay(app);
}
