#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string_view>

namespace kestova {

// A state machine's legal moves as a table, for the tests of its pure
// isLegalTransition. Row: the state moved from; column: the state moved to,
// both in the enumeration's order. 'x' is a legal move, '.' an illegal one;
// the diagonal is no move and always legal.
//
// State is an enumeration of Count states numbered from zero, with
// toString(State) (empty past the last state), operator<< and
// isLegalTransition(State, State) found next to it.
template <class State, std::size_t Count>
struct TransitionTable {
    std::array<State, Count> states;
    std::array<std::string_view, Count> rows;
};

template <class State, std::size_t Count>
void expectTable(const TransitionTable<State, Count>& table) {
    // A state added to the enumeration without a row here fails this.
    EXPECT_EQ(toString(static_cast<State>(Count)), "") << "the table misses a state";
    for (std::size_t from = 0; from < Count; ++from) {
        ASSERT_EQ(table.states[from], static_cast<State>(from)) << "states in the enumeration's order";
        ASSERT_EQ(table.rows[from].size(), Count) << "row " << table.states[from];
        for (std::size_t to = 0; to < Count; ++to) {
            const bool legal = table.rows[from][to] == 'x';
            EXPECT_EQ(isLegalTransition(table.states[from], table.states[to]), legal)
                << table.states[from] << " -> " << table.states[to];
        }
    }
}

}  // namespace kestova
