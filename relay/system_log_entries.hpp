#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// How one console line is written into a system log that keeps only about
// 1 KB of a message's text and stops at a NUL (Apple's unified log). A plain
// function of the line: no I/O, so it is built and tested on every platform.
//
// The text is escaped, reversibly: a backslash becomes "\\", a NUL "\0", and a
// byte that is not part of well-formed UTF-8 "\xHH" (two upper-case hex
// digits); every other byte stays as it is. Escaped text of at most
// SYSTEM_LOG_TEXT_LIMIT bytes is one entry. Longer text is cut into pieces of
// at most that many bytes, never inside a character or an escape, and each
// piece's entry begins with "[k/n] " (piece k of n, counted from 1). A line
// short enough for one entry that itself begins like that ("[" digits "/"
// digits "] ") gets the prefix "[1/1] ", so that no line is taken for a piece.
//
// A reader gets the line back: an entry beginning "[k/n] " is a piece, which
// the next entries of the same writer complete up to "[n/n] "; drop each
// prefix, join the pieces, then undo the three escapes. Any other entry is a
// whole line, whose escapes are undone the same way.
namespace console {

inline constexpr std::size_t SYSTEM_LOG_TEXT_LIMIT = 900;

// The entries of one line, one after the other. The line must outlive the object.
class SystemLogEntries {
public:
    explicit SystemLogEntries(std::string_view line);

    // How many entries the line takes: at least one (an empty line is one empty entry).
    std::size_t count() const { return count_; }

    // Replaces `entry` with the next entry's text; false once all were given.
    // Reusing one string for every entry costs no allocation once it is large enough.
    bool next(std::string& entry);

private:
    std::string_view line_;
    std::size_t position_ = 0;  // where the next entry's text starts in line_
    std::size_t count_ = 0;
    std::size_t given_ = 0;
    bool numbered_ = false;  // each entry carries "[k/n] "
};

}  // namespace console
