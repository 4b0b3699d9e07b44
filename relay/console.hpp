#pragma once

#include <chrono>
#include <functional>
#include <string_view>

// Progress lines on standard output. A line is handed to one writer thread and
// printLine returns at once: a paused terminal or a pipe nobody reads never
// holds up a trigger or the window. The writer keeps the order in which lines
// were made, writes each line whole and flushes as soon as output flows.
//
// While output is blocked (it took nothing for five seconds) the lines wait in
// a bounded queue (8 MiB). Past that they are dropped and counted until output
// moves again; then one line tells how many were lost, in their place. Output
// that flows loses no line, however long, nor does a reader that pauses for a
// second now and then: only a far higher ceiling bounds the memory of one that
// cannot keep up. A reader that went away (SIGPIPE) ends nothing: the program
// ignores that signal from the first line on.
namespace console {

// `line` may hold line ends: the whole text is then one block that no line of
// another thread splits.
void printLine(std::string_view line);

// Renders the tail of a line made with the overload below into `out`. It runs
// on the writer's thread, later: a plain function of its input.
using TailFormat = void (*)(std::string& out, std::string_view tail);

// One line: `head` as it is, then `tail` as `format` renders it. The caller
// pays for a copy of the bytes only; the writer renders them, off the trigger
// path. The line keeps its place in the order like any other.
void printLine(std::string_view head, std::string_view tail, TailFormat format);

// Sees every line as it is made, on the thread that made it, in the order of the
// queue, whether or not output flows (tests watch the console through this);
// the console's own line about dropped lines is not made by anyone and is not seen. It
// runs outside the queue's lock; it must not print itself. Pass an empty
// function to remove it.
using LineObserver = std::function<void(std::string_view)>;
void setObserver(LineObserver observer);

// Waits until every line made so far is written, for at most `limit`. True when
// all were written; false after `limit`, or as soon as output is found blocked
// meanwhile.
bool drain(std::chrono::milliseconds limit);

// Lines printed on this thread while one lives are queued without waking the
// writer; the writer is woken once, when the outermost one goes. The trigger
// path holds one from the frame's arrival to the datagram's send, so that the
// wake-up of another thread costs the cue nothing. Hold it only around work
// that does not wait: its lines show when it goes, or as soon as they fill an
// eighth of the queue's bound.
class WakeAfter {
public:
    WakeAfter();
    ~WakeAfter();
    WakeAfter(const WakeAfter&) = delete;
    WakeAfter& operator=(const WakeAfter&) = delete;
};

// Drains the console for at most a second when it goes (less when output is
// blocked): declared first in the program's course, it lets the last lines
// out without holding the exit.
struct DrainAtExit {
    DrainAtExit() = default;
    ~DrainAtExit();
    DrainAtExit(const DrainAtExit&) = delete;
    DrainAtExit& operator=(const DrainAtExit&) = delete;
};

}  // namespace console
