#include "gui.hpp"

#include "console.hpp"
#include "server_hosts.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <string_view>
#include <utility>

const std::array<std::string, 3> WEBSOCKET_URLS = {
    std::string("wss://") + std::string(PRODUCTION_HOST) + WS_URL,
    std::string("wss://") + std::string(TEST_HOST) + WS_URL,
    std::string("ws://localhost:8080") + WS_URL,
};

namespace {

constexpr int WINDOW_WIDTH = 300;
constexpr int WINDOW_HEIGHT = 200;
constexpr int FRAME_PADDING = 10;
constexpr int BUTTON_SPACE = 10;

const char* const QUESTION_TITLE = "Disconnect and quit";
const char* const QUESTION_TEXT = "Are you sure you want to disconnect from Velloran?";

// Where Helvetica itself is missing, a metric-compatible clone keeps the texts
// the size they were designed for.
void offerHelveticaSubstitutes() {
    QFont::insertSubstitutions(QStringLiteral("Helvetica"),
                               {QStringLiteral("Nimbus Sans"), QStringLiteral("Nimbus Sans L"),
                                QStringLiteral("TeX Gyre Heros"), QStringLiteral("Liberation Sans"),
                                QStringLiteral("Arimo")});
}

// Labels show their text centred at its natural height. Plain text only: a
// trigger or a Show ID that looks like HTML is shown as typed.
QLabel* makeLabel(const char* name, const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    // A long text is cut at the frame's edge instead of widening the layout.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    return label;
}

std::string utf8(const QString& text) { return text.toStdString(); }

}  // namespace

ConnectWindow::ConnectWindow(ConnectionSettings settings, QWidget* parent)
    : QWidget(parent),
      trustedRoots_(std::move(settings.trustedRoots)),
      askForAttention_(std::move(settings.askForAttention)) {
    if (!askForAttention_) askForAttention_ = [](QWidget& window) { QApplication::alert(&window); };
    offerHelveticaSubstitutes();

    setObjectName(QStringLiteral("root"));
    setWindowTitle(QStringLiteral("Connect"));
    setFixedSize(WINDOW_WIDTH, WINDOW_HEIGHT);

    auto* rootLayout = new QVBoxLayout(this);
    rootLayout->setContentsMargins(FRAME_PADDING, FRAME_PADDING, FRAME_PADDING, FRAME_PADDING);
    rootLayout->setSpacing(0);
    connectFrame_ = new QFrame(this);
    connectFrame_->setObjectName(QStringLiteral("connectFrame"));
    rootLayout->addWidget(connectFrame_);

    show_id_label_ = makeLabel("show_id_label", QStringLiteral("Show ID:"), connectFrame_);

    show_id_entry_ = new QLineEdit(connectFrame_);
    show_id_entry_->setObjectName(QStringLiteral("show_id_entry"));
    show_id_entry_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    login_button_ = new QPushButton(QStringLiteral("Connect"), connectFrame_);
    login_button_->setObjectName(QStringLiteral("login_button"));
    login_button_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(login_button_, &QPushButton::clicked, this, [this] { connect_clicked(); });

    connection_status_label_ = makeLabel("connection_status_label", QStringLiteral("Disconnected"), connectFrame_);

    last_trigger_header_ = makeLabel("last_trigger_header", QStringLiteral("Last trigger:"), connectFrame_);
    last_trigger_header_->setFont(QFont(QStringLiteral("Helvetica"), 16, QFont::Bold));

    last_trigger_ = makeLabel("last_trigger", QString(), connectFrame_);
    last_trigger_->setFont(QFont(QStringLiteral("Helvetica"), 10));
    // An empty label still holds one line, so the first trigger moves nothing.
    last_trigger_->setMinimumHeight(last_trigger_->fontMetrics().height());

    option_menu_ = new QComboBox(connectFrame_);
    option_menu_->setObjectName(QStringLiteral("option_menu"));
    for (const std::string& url : WEBSOCKET_URLS) option_menu_->addItem(QString::fromStdString(url));
    option_menu_->setCurrentIndex(0);
    option_menu_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(option_menu_, &QComboBox::textActivated, this, [this](const QString& url) { set_websocket_url(url); });

    // The full-width widgets keep their natural height and share the spare
    // height equally, each centred in its share: half a share above the first,
    // a whole one between neighbours, half a share below the last.
    auto* column = new QVBoxLayout(connectFrame_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    QWidget* const fullWidth[] = {show_id_label_, show_id_entry_, login_button_,
                                  connection_status_label_, last_trigger_header_, last_trigger_};
    column->addStretch(1);
    for (QWidget* widget : fullWidth) {
        if (widget != fullWidth[0]) column->addStretch(2);
        const bool spaced = widget == login_button_;
        if (spaced) column->addSpacing(BUTTON_SPACE);
        column->addWidget(widget);
        if (spaced) column->addSpacing(BUTTON_SPACE);
    }
    column->addStretch(1);
    column->addWidget(option_menu_, 0, Qt::AlignHCenter);

    show_id_entry_->setFocus();

    // The quit request goes to the application object, not to a window.
    QCoreApplication::instance()->installEventFilter(this);

    websocketClient = std::make_unique<WebsocketClient>(
        utf8(showId()), [this] { onConnected(); }, [this] { onDisconnected(); },
        [this](std::string_view message) { onMessage(message); });
    websocketClient->setAfterTrigger([this](std::string_view message) { afterTrigger(message); });
    websocketClient->set_url(WEBSOCKET_URLS.front());
    websocketClient->setKeepAlive(settings.keepAlive);
}

ConnectWindow::~ConnectWindow() {
    // The worker may still be closing; it must end while every member it can
    // reach is alive. Calls it posted to this window die with the window.
    websocketClient.reset();
}

QString ConnectWindow::showId() const { return show_id_entry_->text(); }

QString ConnectWindow::websocket_url() const { return option_menu_->currentText(); }

bool ConnectWindow::onGuiThread() const { return QThread::currentThread() == thread(); }

void ConnectWindow::connect_clicked() {
    const QString id = showId();
    console::printLine("Connecting to websocket for ID: " + utf8(id));
    if (trustedRoots_.valid()) {
        // Handed over as they are: a press in the first moments after start,
        // while the roots are still being read, leaves the waiting to the worker.
        websocketClient->setTrustedRootsWhenRead(trustedRoots_);
        trustedRoots_ = {};
    }
    websocketClient->toggleConnect(utf8(id));
}

void ConnectWindow::onConnected() {
    if (onGuiThread()) return showConnected();
    // A queued call that arrives after the state moved on shows nothing stale.
    QMetaObject::invokeMethod(
        this, [this] { if (websocketClient->getIsConnected()) showConnected(); }, Qt::QueuedConnection);
}

void ConnectWindow::onDisconnected() {
    // A press (or the close question) disconnects on this thread: the operator
    // is looking already.
    if (onGuiThread()) return showDisconnected();
    // The connection ended by itself. A press that came first may already have
    // started a new one; then the window keeps showing that. Otherwise the
    // operator, looking at Qlab, is asked to look. Both in one handler: on X11
    // Qt queues the attention request unsent, and the window's update for its
    // new texts is what sends it.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (websocketClient->getIsConnected()) return;
            showDisconnected();
            askForAttention_(*this);
        },
        Qt::QueuedConnection);
}

void ConnectWindow::showConnected() {
    const QString id = showId();
    login_button_->setText(QStringLiteral("Disconnect"));
    connection_status_label_->setText(QStringLiteral("Connected to ") + id);
    console::printLine("Connected to " + utf8(id) + " on " + utf8(websocket_url()));
}

void ConnectWindow::showDisconnected() {
    login_button_->setText(QStringLiteral("Connect"));
    connection_status_label_->setText(QStringLiteral("Disconnected"));
    console::printLine("Disconnected from " + utf8(showId()) + " on " + utf8(websocket_url()));
}

namespace {
// About one screen refresh: faster repaints of the last trigger show nothing more.
constexpr std::chrono::milliseconds TRIGGER_REPAINT_INTERVAL{16};

// A label lays out all of its text, and a trigger of megabytes froze the window
// for seconds: it gets no more than a few lines' worth, far more than 280 pixels
// can show.
constexpr std::size_t LABEL_BYTES_MAX = 2048;
constexpr int LABEL_LINES_MAX = 2;
const QChar ELLIPSIS(0x2026);

bool isUtf8Continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The first `limit` bytes of `text` or fewer, never ending inside a UTF-8 character.
std::string_view utf8Beginning(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    // A character takes four bytes at most: a cut past three continuation bytes
    // is no character's middle (the bytes are not UTF-8 there anyway).
    for (int back = 0; back < 3 && end > 0 && isUtf8Continuation(text[end]); ++back) --end;
    return text.substr(0, isUtf8Continuation(text[end]) ? limit : end);
}

// What the label shows of a trigger: each line as far as it fits the width,
// at most LABEL_LINES_MAX lines, and an ellipsis wherever something is left out.
QString shownTrigger(const QString& text, bool cut, const QFontMetrics& metrics, int width) {
    QStringList lines = text.split(QLatin1Char('\n'));
    if (lines.size() > LABEL_LINES_MAX) {
        lines.resize(LABEL_LINES_MAX);
        cut = true;
    }
    if (cut) lines.back() += ELLIPSIS;
    for (QString& line : lines) line = metrics.elidedText(line, Qt::ElideRight, width);
    return lines.join(QLatin1Char('\n'));
}

// The number onMessage gave the trigger that this worker is relaying now.
thread_local std::uint64_t triggerInHand = 0;
}  // namespace

void ConnectWindow::onMessage(std::string_view message) {
    // Built in a buffer that stays on the worker's thread: no allocation per trigger once warm.
    thread_local std::string line;
    line.assign("Got message: '").append(message).append("'");
    console::printLine(line);
    triggerInHand = triggersHanded_.fetch_add(1, std::memory_order_relaxed) + 1;
}

void ConnectWindow::afterTrigger(std::string_view message) {
    const std::uint64_t number = std::exchange(triggerInHand, 0);
    const std::string_view shown = utf8Beginning(message, LABEL_BYTES_MAX);
    {
        std::lock_guard lock(triggerMutex_);
        if (number < latestTriggerNumber_) return;
        latestTriggerNumber_ = number;
        latestTrigger_.assign(shown);
        latestTriggerCut_ = shown.size() < message.size();
        triggerWaiting_ = true;
        if (triggerUpdateScheduled_) return;
        triggerUpdateScheduled_ = true;
    }
    // The receiver is the window itself: Qt drops the call if the window is gone.
    QMetaObject::invokeMethod(this, [this] { showLatestTrigger(); }, Qt::QueuedConnection);
}

// Repainting the label for every trigger of a burst costs the GUI thread more
// than the whole trigger path: the label shows the newest trigger at most once
// a frame, and the check stops as soon as a frame brings nothing new.
void ConnectWindow::showLatestTrigger() {
    std::string text;
    bool cut = false;
    {
        std::lock_guard lock(triggerMutex_);
        if (!triggerWaiting_) {
            triggerUpdateScheduled_ = false;
            return;
        }
        text.swap(latestTrigger_);
        cut = latestTriggerCut_;
        triggerWaiting_ = false;
    }
    last_trigger_->setText(shownTrigger(QString::fromStdString(text), cut, last_trigger_->fontMetrics(),
                                        last_trigger_->contentsRect().width()));
    QTimer::singleShot(TRIGGER_REPAINT_INTERVAL, this, [this] { showLatestTrigger(); });
}

void ConnectWindow::set_websocket_url(const QString& url) {
    websocketClient->set_url(utf8(url));
    console::printLine("Selected: " + utf8(url));
}

void ConnectWindow::closeEvent(QCloseEvent* event) { on_closing(event); }

bool ConnectWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched != QCoreApplication::instance() || event->type() != QEvent::Quit) return false;
    // A quit refused here is an ignored event: Qt's Cocoa delegate then answers
    // the system with "cancel", and the program, its window and its connection
    // go on. A second request while the question is up (Cmd+Q again, a logout)
    // leaves the question to be answered instead of quitting past it.
    if (closeQuestionOpen_ || (isVisible() && !close())) {
        event->ignore();
        return true;
    }
    // The window has closed after OK: the event loop may end.
    return false;
}

void ConnectWindow::on_closing(QCloseEvent* event) {
    QMessageBox question(QMessageBox::Question, QString::fromLatin1(QUESTION_TITLE),
                         QString::fromLatin1(QUESTION_TEXT), QMessageBox::Ok | QMessageBox::Cancel, this);
    question.setTextFormat(Qt::PlainText);
#ifdef Q_OS_MACOS
    // A macOS message box shows no title: the title becomes its text, and the
    // question goes beneath it.
    question.setText(QString::fromLatin1(QUESTION_TITLE));
    question.setInformativeText(QString::fromLatin1(QUESTION_TEXT));
#endif
    question.setDefaultButton(QMessageBox::Ok);
    question.setEscapeButton(QMessageBox::Cancel);
    closeQuestionOpen_ = true;
    const int answer = question.exec();
    closeQuestionOpen_ = false;
    if (answer != QMessageBox::Ok) {
        event->ignore();
        return;
    }
    if (websocketClient->getIsConnected()) websocketClient->toggleConnect(utf8(showId()));
    event->accept();
}
