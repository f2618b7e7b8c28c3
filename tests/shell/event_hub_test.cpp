// The per-stream queues behind browser mode's event streams: order, the
// newest progress replacing a waiting one, the bound that cuts a stream that
// falls behind, and parking until something arrives.
#include "shell/event_hub.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using shell::EventHub;
using shell::EventStream;

// The hub's callbacks count into these plain ints through a captured reference, so a Counters has
// to stay alive for as long as its stream can still call back.
struct Counters {
    int wakes = 0;
    int cuts = 0;
};

std::shared_ptr<EventStream> openCounted(EventHub& hub, Counters& counters) {
    return hub.open(": hello\n\n", [&counters] { ++counters.wakes; }, [&counters] { ++counters.cuts; });
}

// Everything pending, taken through a small window to cross message borders.
std::string drain(EventStream& stream, EventStream::Take* last = nullptr, int* parks = nullptr) {
    std::string text;
    char window[7];
    for (;;) {
        std::size_t taken = 0;
        const auto result = stream.take(window, sizeof window, taken, [parks] {
            if (parks) ++*parks;
        });
        if (result != EventStream::Take::Data) {
            if (last) *last = result;
            return text;
        }
        text.append(window, taken);
    }
}

TEST(EventHubTest, StreamsGetTheGreetingThenEveryEventInOrder) {
    EventHub hub;
    Counters counters;
    auto stream = openCounted(hub, counters);
    hub.publish("a", "event: a\n\n");
    hub.publish("b", "event: b\n\n");
    EventStream::Take last{};
    int parks = 0;
    EXPECT_EQ(drain(*stream, &last, &parks), ": hello\n\nevent: a\n\nevent: b\n\n");
    EXPECT_EQ(last, EventStream::Take::Wait);
    EXPECT_EQ(parks, 1);
    EXPECT_EQ(counters.wakes, 0);

    hub.publish("c", "event: c\n\n");
    EXPECT_EQ(counters.wakes, 1) << "a parked stream is woken by the next event";
    hub.publish("d", "event: d\n\n");
    EXPECT_EQ(counters.wakes, 1) << "and only once until it parks again";
    EXPECT_EQ(drain(*stream), "event: c\n\nevent: d\n\n");
}

TEST(EventHubTest, ANewerProgressReplacesTheOneStillWaiting) {
    EventHub hub;
    Counters counters;
    auto stream = openCounted(hub, counters);
    hub.publish("download:progress", "p1\n");
    hub.publish("upload:progress", "u1\n");
    hub.publish("download:complete", "done\n");
    hub.publish("download:progress", "p2\n");
    hub.publish("upload:progress", "u2\n");
    EXPECT_EQ(drain(*stream), ": hello\n\ndone\np2\nu2\n");

    // Part of a progress message already sent stays whole on the wire.
    hub.publish("download:progress", "p3-long-enough\n");
    char window[4];
    std::size_t taken = 0;
    ASSERT_EQ(stream->take(window, sizeof window, taken, [] {}), EventStream::Take::Data);
    EXPECT_EQ(std::string(window, taken), "p3-l");
    hub.publish("download:progress", "p4\n");
    EXPECT_EQ(drain(*stream), "ong-enough\np4\n");
    EXPECT_EQ(counters.cuts, 0);
}

TEST(EventHubTest, AStreamThatFallsBehindIsCutAndTheOthersKeepTheirEvents) {
    struct Case {
        const char* what;
        EventHub::Limits limits;
        std::string message;
        int published;
    };
    const Case cases[] = {
        {"too many messages", {.maxMessages = 4, .maxBytes = 1 << 20}, "event: x\n\n", 5},
        {"too many bytes", {.maxMessages = 1000, .maxBytes = 100}, std::string(40, 'x'), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EventHub hub(c.limits);
        Counters slowCounters, keptCounters;
        auto slow = openCounted(hub, slowCounters);
        auto kept = openCounted(hub, keptCounters);
        // The kept stream reads as events come; the slow one never does.
        for (int i = 0; i < c.published; ++i) {
            hub.publish("x", c.message);
            EXPECT_EQ(drain(*kept), (i == 0 ? ": hello\n\n" : "") + c.message);
        }
        EXPECT_EQ(slowCounters.cuts, 1);
        EventStream::Take last{};
        EXPECT_EQ(drain(*slow, &last), "");
        EXPECT_EQ(last, EventStream::Take::Cut);
        hub.publish("x", c.message);
        EXPECT_EQ(slowCounters.cuts, 1) << "a cut stream is no longer fed";
        EXPECT_EQ(keptCounters.cuts, 0);
    }
}

TEST(EventHubTest, ClosingEndsStreamsAfterWhatTheyHoldAndWakesParkedOnes) {
    EventHub hub;
    Counters parkedCounters, busyCounters;
    auto parked = openCounted(hub, parkedCounters);
    auto busy = openCounted(hub, busyCounters);
    drain(*parked);
    hub.publish("a", "event: a\n\n");  // wakes `parked`, fills both
    drain(*parked);
    hub.closeAll();
    EXPECT_EQ(parkedCounters.wakes, 2);
    EventStream::Take last{};
    EXPECT_EQ(drain(*busy, &last), ": hello\n\nevent: a\n\n");
    EXPECT_EQ(last, EventStream::Take::End);
    EXPECT_EQ(drain(*parked, &last), "");
    EXPECT_EQ(last, EventStream::Take::End);

    Counters lateCounters;
    auto late = openCounted(hub, lateCounters);
    EXPECT_EQ(drain(*late, &last), ": hello\n\n");
    EXPECT_EQ(last, EventStream::Take::End);
}

TEST(EventHubTest, KeepAliveGoesOnlyToStreamsWithNothingWaiting) {
    EventHub hub;
    Counters idleCounters, busyCounters;
    auto idle = openCounted(hub, idleCounters);
    auto busy = openCounted(hub, busyCounters);
    drain(*idle);
    // Only `idle` has been drained. `busy` still holds its greeting, which already gives its
    // connection something to send.
    hub.keepAlive();
    EXPECT_EQ(drain(*idle), ": keep-alive\n\n");
    EXPECT_EQ(drain(*busy), ": hello\n\n");
}

}  // namespace
