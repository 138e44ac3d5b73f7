/*
 * Checks by counters when the wrapped callbacks fire and when they stop, and that the echo object
 * returns its argument.
 */
#include <interfaces/echo.h>
#include <interfaces/handler.h>

#include <boost/signals2/signal.hpp>

#include <gtest/gtest.h>

TEST(CleanupHandler, RunsItsFunctionExactlyOnce)
{
    int calls{0};
    {
        auto handler{common::WrapCleanupFunction([&] { ++calls; })};
        // The first call uses the function up: neither the second call nor the destructor at the
        // end of the scope adds to the count.
        handler->unsubscribe();
        handler->unsubscribe();
    }
    EXPECT_EQ(calls, 1);
    {
        auto handler{common::WrapCleanupFunction([&] { ++calls; })};
    }
    EXPECT_EQ(calls, 2); // destruction alone runs it
    auto empty{common::WrapCleanupFunction({})};
    empty->unsubscribe(); // an empty function does nothing
    empty.reset();
}

TEST(SignalHandler, DestructionAndUnsubscribeStopTheSlot)
{
    boost::signals2::signal<void()> signal;
    int calls{0};
    auto handler{common::WrapSignalConnection(signal.connect([&] { ++calls; }))};
    signal();
    // Destroying the handler disconnects the slot, so the next signal leaves the count at 1.
    handler.reset();
    signal();
    EXPECT_EQ(calls, 1);

    auto second{common::WrapSignalConnection(signal.connect([&] { ++calls; }))};
    second->unsubscribe();
    signal();
    EXPECT_EQ(calls, 1);
}

TEST(Echo, RepliesWithItsArgument)
{
    auto echo{common::CreateEchoInterface()};
    EXPECT_EQ(echo->reply(""), "");
    EXPECT_EQ(echo->reply("ping"), "ping");
}
