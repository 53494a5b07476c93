/*
 * Tests TriggerGate, which answers each trigger (a source name and a time) with Pass, Held or
 * Refused. Hold makes later triggers wait. Release runs a callback over the held triggers in
 * arrival order, including any that arrive during the release, and afterwards lets triggers pass.
 * Close refuses new triggers and drops held ones, so a later Release acts on none.
 */
#include "trigger-gate.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Verdict = TriggerGate::Verdict;
using Acted = std::vector<std::pair<std::string, std::time_t>>;

}  // namespace

TEST(TriggerGateTest, HeldTriggersAreActedOnInTheirOrderBeforeTheGateOpens) {
    TriggerGate gate;
    EXPECT_EQ(gate.PassOrHold("before", 1), Verdict::Pass) << "a new gate lets triggers through";
    gate.Hold();
    EXPECT_EQ(gate.PassOrHold("ttyUSB7", 10), Verdict::Held);
    EXPECT_EQ(gate.PassOrHold("ttyUSB3", 11), Verdict::Held);

    Acted acted;
    // The callback re-enters the gate. The trigger it sends is held and acted on after the earlier
    // two, so Release keeps draining until nothing is held.
    gate.Release([&](const std::string& source, std::time_t when) {
        acted.emplace_back(source, when);
        // Fires while the held ones are acted on: it comes after them.
        if (source == "ttyUSB7") {
            EXPECT_EQ(gate.PassOrHold("ttyUSB1", 12), Verdict::Held);
        }
    });
    EXPECT_EQ(acted, (Acted{{"ttyUSB7", 10}, {"ttyUSB3", 11}, {"ttyUSB1", 12}}));
    EXPECT_EQ(gate.PassOrHold("after", 13), Verdict::Pass);
}

TEST(TriggerGateTest, EveryTriggerAcrossTheReleaseIsActedOnOnceAndInOrder) {
    // 4 boards of 300 presses give 1200 triggers, and each must be acted on exactly once, either
    // by its board thread on Pass or by Release on Held.
    constexpr int kBoards = 4;
    constexpr int kPresses = 300;
    TriggerGate gate;
    gate.Hold();
    // Both the board threads and Release call act, so the list is guarded by a mutex.
    std::mutex mutex;
    std::vector<std::pair<int, int>> acted;  // board, press
    const auto act = [&](const std::string& source, std::time_t when) {
        std::lock_guard<std::mutex> lock(mutex);
        acted.emplace_back(std::stoi(source), static_cast<int>(when));
    };
    std::vector<std::thread> boards;
    for (int board = 0; board < kBoards; ++board) {
        boards.emplace_back([&, board] {
            for (int press = 0; press < kPresses; ++press)
                if (gate.PassOrHold(std::to_string(board), press) == Verdict::Pass) act(std::to_string(board), press);
        });
    }
    gate.Release(act);
    for (auto& board : boards) board.join();

    ASSERT_EQ(acted.size(), static_cast<size_t>(kBoards * kPresses));
    std::map<int, int> next;
    // next[board] starts at 0, so each board's presses must appear as 0, 1, ... 299 with no gap,
    // repeat or swap.
    for (const auto& [board, press] : acted) EXPECT_EQ(press, next[board]++) << "board " << board;
}

// A daemon that stops acts on no trigger any more, held or new, and a
// release that comes after the close lets none through.
TEST(TriggerGateTest, ClosedGateDropsHeldTriggersAndRefusesNewOnes) {
    TriggerGate gate;
    gate.Hold();
    EXPECT_EQ(gate.PassOrHold("ttyUSB7", 10), Verdict::Held);
    gate.Close();
    EXPECT_EQ(gate.PassOrHold("ttyUSB3", 11), Verdict::Refused);
    Acted acted;
    gate.Release([&](const std::string& source, std::time_t when) { acted.emplace_back(source, when); });
    EXPECT_TRUE(acted.empty());
    EXPECT_EQ(gate.PassOrHold("after", 12), Verdict::Refused);
}
