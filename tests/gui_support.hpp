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

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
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
    if (!QTest::qWaitForWindowExposed(list->window())) throw std::runtime_error("the server list did not open");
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
// it does not, the loop is ended at once, and should the loop not end after a
// close, it is ended after `limit`.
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
        if (!QTest::qWaitForWindowExposed(window)) ADD_FAILURE() << "the window was never shown";
        operate(*window);
        run.closedByOperator = !window->isVisible();
        if (!run.closedByOperator) QCoreApplication::quit();
    });
    QTimer::singleShot(limit, &scope, [&] {
        run.gaveUp = true;
        QCoreApplication::quit();
    });
    run.exitCode = runRelay(*qApp);
    return run;
}
