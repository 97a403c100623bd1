// Who owns the audio stream: the legal moves, every pair from one table, and
// the ownership's writer on virtual time.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/QueueCheck.h"
#include "core/VirtualScheduler.h"
#include "websocket/CompanionStreamOwnership.h"

using namespace kestova;
using namespace std::chrono_literals;

namespace {

using Stream = CompanionStreamState;

struct StreamClient {};
using Ownership = CompanionStreamOwnership<StreamClient>;

constexpr std::array<Stream, 5> kStreamStates{Stream::idle, Stream::takeoverPending, Stream::awaitingStreaming,
                                              Stream::confirmingStreaming, Stream::streaming};

TEST(CompanionStreamStatesTest, MovesAreLegalExactlyAsTheTableSays) {
    // Row: the state moved from; column: the state moved to, both in the
    // enumeration's order. 'x' is a legal move; the diagonal is no move.
    // clang-format off
    const std::array<std::string_view, kStreamStates.size()> rows{
        // to: idle takeoverPending awaitingStreaming confirmingStreaming streaming
        "xxx..",  // idle
        "xxx..",  // takeoverPending
        "x.xxx",  // awaitingStreaming
        "x.xxx",  // confirmingStreaming
        "x.x.x",  // streaming
    };
    // clang-format on
    EXPECT_EQ(toString(static_cast<Stream>(kStreamStates.size())), "") << "the table misses a state";
    for (std::size_t from = 0; from < kStreamStates.size(); ++from) {
        ASSERT_EQ(kStreamStates[from], static_cast<Stream>(from));
        for (std::size_t to = 0; to < kStreamStates.size(); ++to) {
            EXPECT_EQ(isLegalTransition(kStreamStates[from], kStreamStates[to]), rows[from][to] == 'x')
                << kStreamStates[from] << " -> " << kStreamStates[to];
        }
    }
}

class CompanionStreamOwnershipTest : public ::testing::Test {
protected:
    // Owner and pending session as the state says they must be.
    void expectHolders(Stream state, const std::shared_ptr<StreamClient>& owner,
                       const std::shared_ptr<StreamClient>& pending) {
        EXPECT_EQ(ownership.state(), state);
        EXPECT_EQ(ownership.owner(), owner);
        EXPECT_EQ(ownership.pending(), pending);
        EXPECT_EQ(ownership.isOwner(first.get()), owner == first);
        EXPECT_EQ(ownership.isPending(second.get()), pending == second);
    }

    VirtualScheduler scheduler;
    std::shared_ptr<TaskQueue> queue = scheduler.makeSerialQueue("stream.owner");
    std::shared_ptr<StreamClient> first = std::make_shared<StreamClient>();
    std::shared_ptr<StreamClient> second = std::make_shared<StreamClient>();
    Ownership ownership;
    int takeoversDue = 0;

    void takeOverLater() {
        ownership.takeOverAfter(second, queue, 1000ms, [this] {
            ++takeoversDue;
            ownership.beginPending();
        });
    }
};

TEST_F(CompanionStreamOwnershipTest, ATakeoverOwnsTheStreamOnlyAfterItsDelay) {
    queue->sync([&] {
        ownership.begin(first);
        expectHolders(Stream::awaitingStreaming, first, nullptr);
        ownership.confirmationSent();
        ownership.confirmed();
        expectHolders(Stream::streaming, first, nullptr);

        ownership.clear();
        expectHolders(Stream::idle, nullptr, nullptr);
        takeOverLater();
        expectHolders(Stream::takeoverPending, nullptr, second);
    });
    scheduler.advanceBy(999ms);
    EXPECT_EQ(takeoversDue, 0);
    scheduler.advanceBy(1ms);
    EXPECT_EQ(takeoversDue, 1);
    queue->sync([&] { expectHolders(Stream::awaitingStreaming, second, nullptr); });
}

TEST_F(CompanionStreamOwnershipTest, ClearingDropsAWaitingTakeover) {
    queue->sync([&] {
        takeOverLater();
        ownership.clear();
        expectHolders(Stream::idle, nullptr, nullptr);
    });
    scheduler.advanceBy(5s);
    EXPECT_EQ(takeoversDue, 0);
}

TEST_F(CompanionStreamOwnershipTest, ACaptureThatLeavesStreamingSendsOnlyAnOwnerBackToWaiting) {
    struct Case {
        const char* name;
        std::function<void(Ownership&)> reach;
        Stream after;
    };
    const std::vector<Case> cases{
        {"idle", [](Ownership&) {}, Stream::idle},
        {"takeover pending", [&](Ownership& o) { o.takeOverAfter(second, queue, 1s, [] {}); }, Stream::takeoverPending},
        {"awaiting", [&](Ownership& o) { o.begin(first); }, Stream::awaitingStreaming},
        {"confirming",
         [&](Ownership& o) {
             o.begin(first);
             o.confirmationSent();
         },
         Stream::awaitingStreaming},
        {"streaming",
         [&](Ownership& o) {
             o.begin(first);
             o.confirmationSent();
             o.confirmed();
         },
         Stream::awaitingStreaming},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        queue->sync([&] {
            Ownership subject;
            c.reach(subject);
            subject.captureLeftStreaming();
            EXPECT_EQ(subject.state(), c.after);
            // A confirmation that was on its way when the capture left
            // streaming still counts.
            if (c.after == Stream::awaitingStreaming) {
                subject.confirmed();
                EXPECT_EQ(subject.state(), Stream::streaming);
            }
        });
    }
}

TEST_F(CompanionStreamOwnershipTest, AnIllegalMoveAbortsInCheckedBuildsOnly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if constexpr (kDchecksEnabled) {
        EXPECT_DEATH(ownership.confirmed(), "illegal stream transition from idle to streaming");
        EXPECT_DEATH(
            {
                ownership.begin(first);
                ownership.takeOverAfter(second, queue, 1s, [] {});
            },
            "illegal stream transition from awaitingStreaming to takeoverPending");
    } else {
        ownership.confirmed();
        EXPECT_EQ(ownership.state(), Stream::streaming);
    }
}

}  // namespace
