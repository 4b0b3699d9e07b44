#pragma once

#include "websocket_client.hpp"

#include <QString>
#include <QWidget>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class QCloseEvent;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

// The endpoint path that every server serves the relay's topic on.
inline constexpr const char* WS_URL = "/websocket/qlab/websocket";

// Production, test and local server, in the drop-down's order; the first is the
// default. The two host names are build settings (RELAY_PRODUCTION_HOST and
// RELAY_TEST_HOST), generated into server_hosts.hpp.
extern const std::array<std::string, 3> WEBSOCKET_URLS;

// The platform's trusted root certificates, as DER bytes.
using TrustedRoots = std::shared_future<std::vector<std::string>>;

// What the window's client connects with besides the server URL.
struct ConnectionSettings {
    // Handed to the client at the first press; gathering them may still be
    // under way while the window opens. Without them (no future) wss verifies
    // against OpenSSL's default paths.
    TrustedRoots trustedRoots;
    WebsocketConnection::KeepAlive keepAlive;
    // How a connection that ended by itself asks for the operator's attention;
    // unset, QApplication::alert on the window (the Dock icon bounces on
    // macOS, the attention hint on X11; no sound).
    std::function<void(QWidget& window)> askForAttention;
};

// The "Connect" window: the operator types a Show ID, picks a server and toggles
// the one connection. The window owns the client for the whole run. Its widgets
// carry the object names of the table in the README (show_id_entry, login_button,
// connection_status_label, last_trigger, option_menu, ...).
//
// Threads: the widgets are touched on the GUI thread only. The client may call
// onMessage and afterTrigger, and onDisconnected when a connection ends by
// itself, on its worker; those calls hand the widget work to the GUI thread
// with a queued call.
class ConnectWindow : public QWidget {
    Q_OBJECT

public:
    explicit ConnectWindow(ConnectionSettings settings = {}, QWidget* parent = nullptr);
    // Closes a connection still open and waits for the worker before any
    // widget goes, so no late call of the worker can reach a destroyed one.
    ~ConnectWindow() override;

    // The button's handler.
    void connect_clicked();
    // The client's handlers; callable from any thread.
    void onConnected();
    void onDisconnected();
    void onMessage(std::string_view message);
    // After the trigger's datagram has gone: hands the label the trigger.
    void afterTrigger(std::string_view message);
    // The drop-down's handler.
    void set_websocket_url(const QString& url);
    // The close question; accepts or ignores the close request.
    void on_closing(QCloseEvent* event);

    // The text of the Show ID entry and the drop-down's current choice.
    QString showId() const;
    QString websocket_url() const;

protected:
    void closeEvent(QCloseEvent* event) override;
    // The platform's request to quit the application (Cmd+Q, the Dock's Quit, a
    // logout or restart on macOS) asks the close question too.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool onGuiThread() const;
    void showConnected();
    void showDisconnected();
    void showLatestTrigger();

    QFrame* connectFrame_ = nullptr;
    QLabel* show_id_label_ = nullptr;
    QLineEdit* show_id_entry_ = nullptr;
    QPushButton* login_button_ = nullptr;
    QLabel* connection_status_label_ = nullptr;
    QLabel* last_trigger_header_ = nullptr;
    QLabel* last_trigger_ = nullptr;
    QComboBox* option_menu_ = nullptr;

    // Only the newest trigger matters on screen: once its datagram has gone
    // (afterTrigger), the worker stores its beginning here and posts one label
    // update unless one is already on its way. Not before the send: the post
    // wakes the GUI thread, which could then take the worker's processor, or
    // hold the worker for the wake-up of an idle one, while the cue waits.
    std::mutex triggerMutex_;
    std::string latestTrigger_;            // at most the bytes the label can show
    std::uint64_t latestTriggerNumber_ = 0;  // its number from triggersHanded_
    bool latestTriggerCut_ = false;        // the trigger went on past latestTrigger_
    bool triggerWaiting_ = false;          // latestTrigger_ not shown yet
    bool triggerUpdateScheduled_ = false;  // a showLatestTrigger call is on its way
    // Numbers the triggers in the order the client hands them over, so that a
    // late call of a connection already let go never shows an older trigger
    // over a newer one.
    std::atomic<std::uint64_t> triggersHanded_{0};

    bool closeQuestionOpen_ = false;  // on_closing is waiting for the operator's answer

    TrustedRoots trustedRoots_;  // until handed to the client
    std::function<void(QWidget& window)> askForAttention_;

    std::unique_ptr<WebsocketClient> websocketClient;
};
