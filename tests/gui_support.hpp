#pragma once

// What the window's tests share: the application object, the window's widgets
// by name, a way to answer the close question as the operator would, and the
// program's course driven from inside its loop.

#include "gui.hpp"
#include "program.hpp"
#include "test_cases.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Readable failure messages for texts of the window.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

// One QApplication for the whole test program, on the offscreen platform
// unless the environment names another.
class QtApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

private:
    int argc_ = 1;
    char name_[16] = "relay_gui_test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

// The ceiling of a test's wait for an event. A ceiling, not a pace: each wait
// ends as soon as its event comes. Two busy cores under ThreadSanitizer take
// seconds for what takes milliseconds here.
inline constexpr std::chrono::seconds WINDOW_EVENT_TIMEOUT{30};
inline constexpr int WINDOW_EVENT_TIMEOUT_MS = static_cast<int>(WINDOW_EVENT_TIMEOUT.count() * 1000);

inline ::testing::Environment* const qtApplicationEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

// How the operator answers the close question.
enum class Answer {
    okByReturn,       // the Return key, which must mean OK
    cancelByEscape,   // the Escape key, which must mean Cancel
    dismissed,        // the question's own close box
};

inline const char* toString(Answer answer) {
    switch (answer) {
    case Answer::okByReturn: return "okByReturn";
    case Answer::cancelByEscape: return "cancelByEscape";
    case Answer::dismissed: return "dismissed";
    }
    return "?";
}

// While it lives, answers every question box that appears and notes what the
// last one asked.
class CloseQuestionAnswerer : public QObject {
public:
    struct Asked {
        QString title;
        QString text;
        QString informativeText;
        QMessageBox::StandardButtons buttons;
        bool modal = false;  // blocks the window while it is asked
    };

    explicit CloseQuestionAnswerer(Answer answer) : answer_(answer) { qApp->installEventFilter(this); }
    ~CloseQuestionAnswerer() override { qApp->removeEventFilter(this); }

    const std::optional<Asked>& asked() const { return asked_; }
    int timesAsked() const { return timesAsked_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* box = qobject_cast<QMessageBox*>(watched);
        if (!box || event->type() != QEvent::Show) return false;
        ++timesAsked_;
        asked_ = Asked{box->windowTitle(), box->text(), box->informativeText(), box->standardButtons(),
                       box->isModal()};
        // Answered once the box runs its own loop, as a person would.
        QTimer::singleShot(0, box, [box, answer = answer_] {
            switch (answer) {
            case Answer::okByReturn: QTest::keyClick(box, Qt::Key_Return); break;
            case Answer::cancelByEscape: QTest::keyClick(box, Qt::Key_Escape); break;
            case Answer::dismissed: box->close(); break;
            }
        });
        return false;
    }

private:
    Answer answer_;
    std::optional<Asked> asked_;
    int timesAsked_ = 0;
};

inline std::vector<std::string> linesFrom(const std::vector<std::string>& printed, std::size_t start) {
    return {printed.begin() + static_cast<std::ptrdiff_t>(std::min(start, printed.size())), printed.end()};
}

// The program's window among the top-level widgets, if there is one.
inline ConnectWindow* findConnectWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<ConnectWindow*>(widget)) return window;
    return nullptr;
}

// A widget of the window by its object name, as the README's table names it.
template <class Widget>
Widget& child(QWidget& window, const char* name) {
    auto* found = window.findChild<Widget*>(QString::fromLatin1(name));
    if (!found) throw std::runtime_error(std::string("the window has no widget named ") + name);
    return *found;
}

// Picks entry `index` of the drop-down as the operator does: opens the list and
// clicks the entry.
inline void chooseServer(QComboBox& menu, int index) {
    menu.showPopup();
    QAbstractItemView* list = menu.view();
    if (!QTest::qWaitForWindowExposed(list->window(), WINDOW_EVENT_TIMEOUT_MS))
        throw std::runtime_error("the server list did not open");
    const QRect entry = list->visualRect(list->model()->index(index, menu.modelColumn()));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, entry.center());
}

// How a run of the program's course ended.
struct ProgramRun {
    int exitCode = -1;
    bool closedByOperator = false;  // `operate` left the window closed
    bool gaveUp = false;            // the loop did not end by itself within the limit
};

// The course ended as the operator meant it to: the window closed, the loop then
// ended by itself and the program returned 0.
inline ::testing::AssertionResult endedByTheOperator(const ProgramRun& run) {
    if (run.exitCode == 0 && run.closedByOperator && !run.gaveUp) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "exit code " << run.exitCode
                                         << (run.closedByOperator ? "" : ", the window was left open")
                                         << (run.gaveUp ? ", the loop did not end by itself" : "");
}

// Runs the program's course (runRelay, as main does) and calls `operate` with
// its window once the loop runs. `operate` is expected to close the window; if
// it does not, the loop is ended at once, and should the loop not end within
// `limit` after the close, it is ended then. The limit runs from the close, so
// that a slow `operate` (each of its waits has a ceiling of its own) leaves the
// loop's own end its whole time.
inline ProgramRun runProgram(const std::function<void(ConnectWindow&)>& operate, std::chrono::milliseconds limit) {
    ProgramRun run;
    QObject scope;  // no timer of this run outlives it
    QTimer::singleShot(0, &scope, [&] {
        ConnectWindow* window = findConnectWindow();
        if (!window) {
            ADD_FAILURE() << "the program shows no Connect window";
            QCoreApplication::quit();
            return;
        }
        if (!QTest::qWaitForWindowExposed(window, WINDOW_EVENT_TIMEOUT_MS))
            ADD_FAILURE() << "the window was never shown";
        operate(*window);
        run.closedByOperator = !window->isVisible();
        if (!run.closedByOperator) return QCoreApplication::quit();
        QTimer::singleShot(limit, &scope, [&] {
            run.gaveUp = true;
            QCoreApplication::quit();
        });
    });
    run.exitCode = runRelay(*qApp);
    return run;
}

// The name every worker of the relay's client gives its thread.
inline constexpr const char* RELAY_WORKER_THREAD_NAME = "relay worker";

#ifdef __linux__
// How many threads of this process bear the workers' name.
inline int relayWorkerThreads() {
    int count = 0;
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name == RELAY_WORKER_THREAD_NAME) ++count;
    }
    return count;
}
#endif

// Waits until every worker of the relay's client in this process has ended,
// handling the GUI thread's events meanwhile, so that whatever a worker handed
// to the window before its end has been handled when this returns true. A
// check that nothing more happens after a connection's end waits for this:
// the line of the end comes before the worker's last step. Linux lists its
// threads by name; elsewhere only the events already queued are handled.
inline bool relayWorkersEnded(std::chrono::milliseconds timeout = WINDOW_EVENT_TIMEOUT) {
#ifdef __linux__
    const bool ended = QTest::qWaitFor([] { return relayWorkerThreads() == 0; }, static_cast<int>(timeout.count()));
    QCoreApplication::processEvents();
    return ended;
#else
    QCoreApplication::processEvents();
    return true;
#endif
}

// The longest time a thread of this process waited past a short sleep while it
// lived: how long this machine keeps a ready thread off the processor. A
// test that judges the product's timing names it when the timing fails, so
// that a loaded machine is told from a slow product.
class SchedulingDelayProbe {
public:
    SchedulingDelayProbe()
        : thread_([this] {
              using namespace std::chrono;
              constexpr auto nap = milliseconds(2);
              while (!stop_.load()) {
                  const auto before = steady_clock::now();
                  std::this_thread::sleep_for(nap);
                  const auto late = duration_cast<milliseconds>(steady_clock::now() - before - nap);
                  if (late.count() > worstMs_.load()) worstMs_.store(late.count());
              }
          }) {}
    ~SchedulingDelayProbe() { stopNow(); }

    // The worst delay so far, in milliseconds.
    long long worstMs() const { return worstMs_.load(); }
    // That delay, said for a timing's failure message.
    std::string meanwhile() const {
        return "meanwhile this machine kept a ready thread off the processor for up to " + std::to_string(worstMs()) +
               " ms at a stretch (far beyond a few ms: a machine too loaded to judge)";
    }
    void stopNow() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long long> worstMs_{0};
    std::thread thread_;
};

// The processor time the calling thread has used, in milliseconds.
inline double threadCpuMs() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}
