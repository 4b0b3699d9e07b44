#pragma once

// GoogleTest helpers that every suite shares: rows of case tables named by
// their `name`, and the order in which the console printed lines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// A test file includes this once, and keeps its case structs in its own
// unnamed namespace, which is this one: so GoogleTest's printer finds this
// PrintTo for them by argument-dependent lookup and shows a row by its name
// instead of dumping its bytes.
namespace {

// Constrained, so the more specialized beside GoogleTest's own catch-all.
template <class Case>
    requires requires(const Case& row, std::ostream& os) { os << row.name; }
void PrintTo(const Case& row, std::ostream* os) {
    *os << row.name;
}

}  // namespace

// The test name of a table's row: INSTANTIATE_TEST_SUITE_P(..., ValuesIn(ROWS), CaseName()).
struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return std::string(info.param.name);
    }
};

// The console printed each of `expected` as a whole block, in this order;
// other blocks may come between.
MATCHER_P(PrintedInOrderMatcher, expected, "printed, in this order: " + ::testing::PrintToString(expected)) {
    std::size_t next = 0;
    for (const auto& block : arg)
        if (next < expected.size() && block == expected[next]) ++next;
    if (next == expected.size()) return true;
    *result_listener << "missing or out of order: \"" << expected[next] << "\"";
    return false;
}

inline auto PrintedInOrder(std::vector<std::string> expected) { return PrintedInOrderMatcher(std::move(expected)); }
