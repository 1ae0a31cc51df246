// Link: streamed values: decoding samples, subscriptions, the value cache, and the worker
// that runs callbacks off the inbound pump.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "LinkTestSupport.h"

using namespace linkclass;

namespace {

// Command of the subscription and streaming-state requests, as they appear among the emulator's
// recorded requests.
constexpr uint8_t kStreams = 93;
using Sample = Emulator::StreamSample;

// Wraps raw bytes as an inbound aPacket from address, so the static decoders can run without a
// link. length is the byte count cast to 8 bits.
aPacket packetOf(uint8_t address, const Bytes& data)
{
    aPacket packet{};
    packet.check = aPACKET_CHECK;
    packet.address = address;
    packet.length = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), packet.data);
    return packet;
}

// ---- samples and keys -------------------------------------------------------------------

TEST(StreamSamples, DecodingByType)
{
    // Eight distinct bytes, so a timestamp read in the wrong order or width fails the comparison.
    constexpr uint64_t stamp = 0x0102030405060708ull;
    struct Case {
        const char* what;
        Bytes data;
        aErr expected;
        Link::STREAM_PACKET type;
        uint32_t value;
        uint8_t subindex;
    };
    auto sample = [&](uint8_t type, uint32_t value, uint8_t subindex) {
        return testkit::EmulatorModule::samplePacket(
            Sample{.command = 3, .option = 7, .index = 1, .type = type, .subindex = subindex, .timestamp = stamp,
                   .value = value});
    };
    // Each variant below changes one byte of a valid sample, so that byte alone explains its
    // result.
    Bytes shortened = sample(1, 0x12, 0);
    shortened.erase(shortened.begin() + 4); // 13 data bytes
    Bytes sequence = sample(3, 1, 0);
    sequence.back() = 0x81; // part of a byte sequence
    Bytes unknownType = sample(1, 1, 0);
    unknownType[3] = 8;
    Bytes highOption = sample(1, 1, 0);
    highOption[1] = 64;
    Bytes noSampleFlag = sample(1, 1, 0);
    // Clears the top three bits of the index byte, which removes the flag that marks a sample.
    noSampleFlag[2] &= 0x1F;
    const Case cases[] = {
        {"8-bit", sample(1, 0x12, 0), aErrNone, Link::STREAM_PACKET_U8, 0x12, 0},
        {"16-bit", sample(2, 0x1234, 0), aErrNone, Link::STREAM_PACKET_U16, 0x1234, 0},
        {"32-bit", sample(3, 0x12345678, 0), aErrNone, Link::STREAM_PACKET_U32, 0x12345678, 0},
        {"8-bit with subindex", sample(5, 0x12, 3), aErrNone, Link::STREAM_PACKET_U8_SUBINDEX, 0x12, 3},
        {"16-bit with subindex", sample(6, 0x1234, 4), aErrNone, Link::STREAM_PACKET_U16_SUBINDEX, 0x1234, 4},
        {"32-bit with subindex", sample(7, 0xFEDCBA98, 5), aErrNone, Link::STREAM_PACKET_U32_SUBINDEX, 0xFEDCBA98, 5},
        {"8-bit with 13 data bytes", shortened, aErrPacket, Link::STREAM_PACKET_U8, 0, 0},
        {"byte sequence", sequence, aErrSize, Link::STREAM_PACKET_BYTES, 0, 0},
        {"type outside 1..7", unknownType, aErrPacket, Link::STREAM_PACKET_UNKNOWN, 0, 0},
        {"option 64", highOption, aErrPacket, Link::STREAM_PACKET_UNKNOWN, 0, 0},
        {"no sample flag in the index", noSampleFlag, aErrPacket, Link::STREAM_PACKET_UNKNOWN, 0, 0},
    };
    // For each case the type must match. isStreamPacket holds for any known type, but
    // isStreamSample holds only where getStreamSample succeeds; the byte sequence has a type yet
    // no single value. Outputs start at sentinels so that unwritten ones are caught.
    for (const Case& c : cases) {
        const aPacket packet = packetOf(2, c.data);
        EXPECT_EQ(Link::getStreamPacketType(&packet), c.type) << c.what;
        EXPECT_EQ(Link::isStreamPacket(&packet), c.type != Link::STREAM_PACKET_UNKNOWN) << c.what;
        EXPECT_EQ(Link::isStreamSample(&packet), c.expected == aErrNone) << c.what;
        uint64_t timestamp = 0;
        uint32_t value = 0xEEEEEEEE;
        uint8_t subindex = 0xEE;
        EXPECT_EQ(Link::getStreamSample(&packet, &timestamp, &value, &subindex), c.expected) << c.what;
        if (c.expected == aErrNone) {
            EXPECT_EQ(timestamp, stamp) << c.what;
            EXPECT_EQ(value, c.value) << c.what;
            EXPECT_EQ(subindex, c.subindex) << c.what;
            // Null outputs are accepted when the sample decodes.
            EXPECT_EQ(Link::getStreamSample(&packet, nullptr, nullptr, nullptr), aErrNone) << c.what;
        }
    }
    EXPECT_FALSE(Link::isStreamPacket(nullptr));
}

TEST(StreamSamples, KeysAndTimestamps)
{
    // Worked layout: subindex 0x9A sits above module 0x12, command 0x34, option 0x56 and index
    // 0x78, giving 0x9A12345678. getStreamKeyElement reads each byte back.
    const uint64_t key = Link::createStreamKey(0x12, 0x34, 0x56, 0x78, 0x9A);
    EXPECT_EQ(key, 0x9A12345678ull);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_MODULE_ADDRESS), 0x12);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_CMD), 0x34);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_OPTION), 0x56);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_INDEX), 0x78);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_SUBINDEX), 0x9A);
    uint32_t high = 0;
    uint32_t low = 0;
    // Splits the 64-bit stamp into its upper and lower 32 bits.
    Link::getTimestampParts(0x0102030405060708ull, &high, &low);
    EXPECT_EQ(high, 0x01020304u);
    EXPECT_EQ(low, 0x05060708u);
}

// ---- on a connected link ----------------------------------------------------------------

class LinkStreams : public ConnectedLink {
protected:
    // Every injected sample is command 3, index 0, timestamp 1. The default type 3 decodes as the
    // 32-bit form in the decoding cases.
    void inject(uint8_t option, uint32_t value, uint8_t type = 3, uint8_t subindex = 0)
    {
        emu->injectStreamSample(Sample{.command = 3, .option = option, .index = 0, .type = type,
                                       .subindex = subindex, .timestamp = 1, .value = value});
    }

    // 255 stands for any option or subindex. The EXPECT inside fails the test if the status query
    // itself fails.
    std::map<uint64_t, uint32_t> status(uint8_t option = 255, uint8_t subindex = 255)
    {
        std::map<uint64_t, uint32_t> out;
        EXPECT_EQ(link->getStreamStatus(2, 3, option, 0, subindex, &out), aErrNone);
        return out;
    }

    // Waits until the cached value of (2, 3, option, 0, subindex) is value, without
    // reading it (a read would clear its fresh flag).
    bool cachedBecomes(uint8_t option, uint32_t value, uint8_t subindex = 0)
    {
        const uint64_t key = Link::createStreamKey(2, 3, option, 0, subindex);
        // Polls for up to 2000 ms.
        return waitUntil(
            [&] {
                const auto now = status(option, subindex);
                const auto found = now.find(key);
                return found != now.end() && found->second == value;
            },
            2000);
    }

    // With all five filters at 255, every active key is returned.
    std::vector<uint64_t> keys() { return link->filterActiveStreamKeys(255, 255, 255, 255, 255, true); }

    // A sample that was not taken by a filter waits in the inbound queue.
    bool sampleReachesTheQueue(uint8_t option)
    {
        // The same array holds the three bytes to match (command 3, the option and 0x40 in the
        // index byte) and receives the packet. aErrNone means such a sample sat in the inbound
        // queue.
        uint8_t buffer[28] = {3, option, 0x40};
        uint8_t length = 3;
        return link->receivePacket(2, buffer, &length, buffer) == aErrNone;
    }
};

TEST_F(LinkStreams, SubscriptionRequestsCarryTheKey)
{
    ASSERT_EQ(link->enableStream(2, 3, 7, 0, true), aErrNone);
    // Enabling a stream without a subindex stores a key whose subindex is 255.
    EXPECT_EQ(keys(), (std::vector<uint64_t>{Link::createStreamKey(2, 3, 7, 0, 255)}));
    ASSERT_EQ(link->enableStream(2, 3, 7, 0, false), aErrNone);
    EXPECT_TRUE(keys().empty());
    // Option 0x81 enables and 0x82 disables, each followed by 0x20 and the key's module, command,
    // option and index.
    EXPECT_EQ(requestsOf(*emu, kStreams),
              (std::vector<Bytes>{{kStreams, 0x81, 0x20, 2, 3, 7, 0}, {kStreams, 0x82, 0x20, 2, 3, 7, 0}}));

    // Module 3 is refused before anything goes out: no key appears, and only the two earlier
    // requests are recorded.
    EXPECT_EQ(link->registerStreamCallback(3, 3, 7, 0, true, {}, nullptr), aErrParam);
    EXPECT_TRUE(keys().empty());
    EXPECT_EQ(requestsOf(*emu, kStreams).size(), 2u);
}

TEST_F(LinkStreams, WildcardSubscriptionCachesEveryOption)
{
    ASSERT_EQ(link->enableStream(2, 3, 255, 0, true), aErrNone);
    inject(7, 0x11223344);
    inject(9, 0x55, 1);
    inject(39, 0x77, 7, 2);
    ASSERT_TRUE(cachedBecomes(39, 0x77, 2));
    ASSERT_TRUE(cachedBecomes(9, 0x55));

    // Exact entries only; the subscription itself holds wildcards.
    EXPECT_EQ(status(), (std::map<uint64_t, uint32_t>{{Link::createStreamKey(2, 3, 7, 0, 0), 0x11223344},
                                                      {Link::createStreamKey(2, 3, 9, 0, 0), 0x55},
                                                      {Link::createStreamKey(2, 3, 39, 0, 2), 0x77}}));

    struct Read {
        const char* what;
        uint8_t option;
        uint8_t subindex;
        aErr expected;
        uint32_t value;
    };
    // A read clears the fresh flag, so a second read of option 7 returns the same cached value
    // with aErrStreamStale. A subindex or option never sampled gives aErrNotFound and leaves the
    // output at 0.
    const Read reads[] = {
        {"fresh", 7, 0, aErrNone, 0x11223344},
        {"read before", 7, 0, aErrStreamStale, 0x11223344},
        {"still read before", 7, 0, aErrStreamStale, 0x11223344},
        {"with subindex", 39, 2, aErrNone, 0x77},
        {"another subindex", 39, 1, aErrNotFound, 0},
        {"never sampled", 8, 0, aErrNotFound, 0},
    };
    for (const Read& r : reads) {
        uint32_t value = 0;
        EXPECT_EQ(link->getStreamValue(2, 3, r.option, 0, r.subindex, &value), r.expected) << r.what;
        EXPECT_EQ(value, r.value) << r.what;
    }
    EXPECT_EQ(link->getStreamValue(2, 3, 7, 0, 0, nullptr), aErrParam);
    EXPECT_EQ(link->getStreamStatus(2, 3, 7, 0, 0, nullptr), aErrParam);

    // A new sample makes the cached value fresh again.
    inject(7, 0x99);
    ASSERT_TRUE(cachedBecomes(7, 0x99));
    uint32_t value = 0;
    EXPECT_EQ(link->getStreamValue(2, 3, 7, 0, 0, &value), aErrNone) << "fresh again after a new sample";
    EXPECT_EQ(value, 0x99u);

    // Samples never reached the inbound queue; after unsubscribing they do.
    ASSERT_EQ(link->enableStream(2, 3, 255, 0, false), aErrNone);
    EXPECT_TRUE(keys().empty());
    inject(7, 1);
    EXPECT_TRUE(sampleReachesTheQueue(7));
}

TEST_F(LinkStreams, SubscriptionsOutliveALinkReset)
{
    ASSERT_EQ(link->enableStream(2, 3, 7, 0, true), aErrNone);
    // The reset replaces the TCP connection, so the listener sees a second accept. The
    // subscription made before it still fills the cache.
    ASSERT_EQ(link->reset(), aErrNone);
    ASSERT_TRUE(listener->waitForAccepts(2, 3000));
    ASSERT_TRUE(waitUntil([&] { return link->isConnected(); }, 3000));
    inject(7, 5);
    EXPECT_TRUE(cachedBecomes(7, 5));
}

TEST_F(LinkStreams, StreamingQuery)
{
    uint8_t state = 0xEE;
    ASSERT_EQ(link->isLinkStreaming(2, &state), aErrNone);
    EXPECT_EQ(state, 0);
    ASSERT_EQ(link->enableStream(2, 3, 7, 0, true), aErrNone);
    ASSERT_EQ(link->isLinkStreaming(2, &state), aErrNone);
    EXPECT_EQ(state, 1);
    // The streaming query is option 0x41 followed by 0x20, with no key bytes. state goes from 0 to
    // 1 once a subscription exists.
    EXPECT_EQ(requestsOf(*emu, kStreams).back(), (Bytes{kStreams, 0x41, 0x20}));

    // The device's aErrBusy reply becomes the query's result.
    emu->setError(kStreams, 1, aErrBusy);
    EXPECT_EQ(link->isLinkStreaming(2, &state), aErrBusy);
    EXPECT_EQ(link->isLinkStreaming(2, nullptr), aErrParam);
}

TEST_F(LinkStreams, CallbacksRunInOrderOnTheWorker)
{
    std::mutex mutex;
    std::vector<uint32_t> values;
    std::set<std::thread::id> threads;
    int token = 0;
    void* seenRef = nullptr;
    // Records under the mutex, since the callback runs on the worker while the test thread polls
    // values.
    auto callback = [&](const aPacket* packet, void* ref) {
        uint32_t value = 0;
        EXPECT_EQ(Link::getStreamSample(packet, nullptr, &value, nullptr), aErrNone);
        std::lock_guard<std::mutex> lock(mutex);
        values.push_back(value);
        threads.insert(std::this_thread::get_id());
        seenRef = ref;
        return aErrNone;
    };
    ASSERT_EQ(link->registerStreamCallback(2, 3, 7, 0, true, callback, &token), aErrNone);
    // The 50 samples must reach the callback in injection order, as values 0..49.
    for (uint32_t i = 0; i < 50; ++i) {
        inject(7, i);
    }
    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return values.size() == 50;
        },
        3000));
    // A sample whose subindex is 255 matches the subscription exactly; it still calls
    // back once, not once more through the wildcard look-up.
    inject(7, 50, 7, 255);
    inject(7, 51);
    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return values.size() >= 52;
        },
        3000));
    // The short sleep gives an extra call time to appear before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(values.size(), 52u);
    for (uint32_t i = 0; i < 52; ++i) {
        EXPECT_EQ(values[i], i);
    }
    // Exactly one thread ran every callback, and it was not the test thread. The ref given at
    // registration arrived unchanged.
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    EXPECT_EQ(seenRef, &token);
}

TEST_F(LinkStreams, AWaitingCallbackBeyond499IsDropped)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool release = false;
    std::vector<uint32_t> values;
    auto callback = [&](const aPacket* packet, void*) {
        uint32_t value = 0;
        Link::getStreamSample(packet, nullptr, &value, nullptr);
        std::unique_lock<std::mutex> lock(mutex);
        values.push_back(value);
        entered = true;
        changed.notify_all();
        // Blocks the worker on the first sample until release is set, so later samples pile up in
        // its queue.
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
        return aErrNone;
    };
    ASSERT_EQ(link->registerStreamCallback(2, 3, 7, 0, true, callback, nullptr), aErrNone);
    inject(7, 0);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(3), [&] { return entered; }));
    }
    // The worker holds sample 0; 1..499 fill the queue, 500 finds it full.
    for (uint32_t i = 1; i <= 500; ++i) {
        inject(7, i);
    }
    // The cache still takes sample 500, though the callback queue had no room for it.
    ASSERT_TRUE(cachedBecomes(7, 500));
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    }
    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return values.size() >= 500;
        },
        5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> lock(mutex);
    // Exactly 500 calls: sample 0 plus the 499 that waited, in order. Sample 500 was dropped.
    ASSERT_EQ(values.size(), 500u);
    for (uint32_t i = 0; i < 500; ++i) {
        ASSERT_EQ(values[i], i);
    }
}

TEST_F(LinkStreams, FailedSubscriptionLeavesNothingBehind)
{
    struct Case {
        const char* what;
        std::function<void()> fault;
        aErr expected;
    };
    const Case cases[] = {
        {"error reply", [&] { emu->setError(kStreams, 1, aErrBusy); }, aErrBusy},
        {"no reply", [&] { emu->setCommandSilent(kStreams, true); }, aErrTimeout},
    };
    for (const Case& c : cases) {
        // The previous case's error settings are cleared. Each case then sets one: an error reply
        // or a silent device.
        emu->clearFaults();
        c.fault();
        std::atomic<int> calls{0};
        auto callback = [&](const aPacket*, void*) {
            ++calls;
            return aErrNone;
        };
        // The failed request must leave neither the key nor the filter behind.
        EXPECT_EQ(link->registerStreamCallback(2, 3, 7, 0, true, callback, nullptr), c.expected) << c.what;
        EXPECT_TRUE(keys().empty()) << c.what;
        // The filter is down: the sample goes to the inbound queue, not to a callback.
        inject(7, 1);
        EXPECT_TRUE(sampleReachesTheQueue(7)) << c.what;
        EXPECT_EQ(calls.load(), 0) << c.what;
    }
}

TEST_F(LinkStreams, ACallbackMayUnsubscribeItself)
{
    std::atomic<int> first{0};
    ASSERT_EQ(link->registerStreamCallback(
                  2, 3, 7, 0, true,
                  [&](const aPacket*, void*) {
                      ++first;
                      // Disables its own subscription from inside the callback on the worker. The
                      // test shows this call returns and the key list empties.
                      return link->enableStream(2, 3, 7, 0, false);
                  },
                  nullptr),
              aErrNone);
    inject(7, 1);
    ASSERT_TRUE(waitUntil([&] { return first.load() == 1 && keys().empty(); }, 3000));
    // Two stream requests: the enable and the disable made by the callback.
    ASSERT_TRUE(waitUntil([&] { return requestsOf(*emu, kStreams).size() == 2; }, 2000));

    // A new subscription gets a new worker, and the old one runs nothing more.
    std::atomic<int> second{0};
    ASSERT_EQ(link->registerStreamCallback(
                  2, 3, 7, 0, true,
                  [&](const aPacket*, void*) {
                      ++second;
                      return aErrNone;
                  },
                  nullptr),
              aErrNone);
    inject(7, 2);
    inject(7, 3);
    EXPECT_TRUE(waitUntil([&] { return second.load() == 2; }, 3000));
    // The first callback ran only once, though two more samples arrived.
    EXPECT_EQ(first.load(), 1);
}

TEST_F(LinkStreams, NoCallbackRunsAfterItsSubscriptionEnded)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool release = false;
    std::atomic<int> oldCalls{0};
    auto blocking = [&](const aPacket*, void*) {
        ++oldCalls;
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return release; });
        return aErrNone;
    };
    ASSERT_EQ(link->registerStreamCallback(2, 3, 7, 0, true, blocking, nullptr), aErrNone);
    inject(7, 1);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(3), [&] { return entered; }));
    }
    // Samples 2 and 3 wait in the queue while sample 1's callback blocks.
    inject(7, 2);
    inject(7, 3);
    ASSERT_TRUE(cachedBecomes(7, 3)); // both wait in the queue behind the running callback

    // Releases from another thread after 100 ms, so enableStream is called while the callback
    // still runs.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    });
    EXPECT_EQ(link->enableStream(2, 3, 7, 0, false), aErrNone);
    releaser.join();
    // Only sample 1 reached the old callback; samples 2 and 3, queued behind it, were never
    // delivered.
    EXPECT_EQ(oldCalls.load(), 1);

    std::atomic<int> newCalls{0};
    ASSERT_EQ(link->registerStreamCallback(
                  2, 3, 7, 0, true,
                  [&](const aPacket*, void*) {
                      ++newCalls;
                      return aErrNone;
                  },
                  nullptr),
              aErrNone);
    inject(7, 4);
    ASSERT_TRUE(waitUntil([&] { return newCalls.load() == 1; }, 3000));
    // Leaves time for a late delivery from the old queue to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(oldCalls.load(), 1) << "samples of the ended subscription were delivered later";
    EXPECT_EQ(newCalls.load(), 1);
}

TEST_F(LinkStreams, LeavingTheLinkWaitsForARunningCallback)
{
    const char* ways[] = {"disconnect", "destroy"};
    for (const char* way : ways) {
        // The disconnect pass keeps its Link, so the second pass only reconnects it. A new Link is
        // made only if none is held.
        if (!link) {
            link = std::make_unique<Link>(tcpSpec(*listener), "device");
        }
        if (!link->isConnected()) {
            ASSERT_EQ(link->connect(), aErrNone) << way;
        }
        std::promise<void> entered;
        auto enteredFuture = entered.get_future();
        std::atomic<bool> finished{false};
        std::atomic<int> calls{0};
        ASSERT_EQ(link->registerStreamCallback(
                      2, 3, 7, 0, true,
                      [&](const aPacket*, void*) {
                          // Only the first call sets the promise and blocks for 200 ms; setting
                          // the same promise twice would throw.
                          if (calls++ == 0) {
                              entered.set_value();
                              std::this_thread::sleep_for(std::chrono::milliseconds(200));
                              finished = true;
                          }
                          return aErrNone;
                      },
                      nullptr),
                  aErrNone)
            << way;
        inject(7, 1);
        ASSERT_EQ(enteredFuture.wait_for(std::chrono::seconds(3)), std::future_status::ready) << way;
        // Either way, the call must return only after the running callback finished its sleep, and
        // the TCP connection must close.
        if (std::string(way) == "disconnect") {
            EXPECT_EQ(link->disconnect(), aErrNone);
            EXPECT_TRUE(keys().empty());
        } else {
            // The fixture's TearDown then resets an already empty pointer.
            link.reset();
        }
        EXPECT_TRUE(finished.load()) << way << " returned while a callback still ran";
        EXPECT_TRUE(waitUntil([&] { return !listener->connected(); }, 2000)) << way;
    }
}

// An aEther specifier on loopback, port 1, for Links that connect through another Link.
linkSpec aetherSpec()
{
    linkSpec spec{};
    spec.type = AETHER;
    spec.address = htonl(INADDR_LOOPBACK);
    spec.port = 1;
    return spec;
}

TEST_F(LinkStreams, ALinkSharedByTwoKeepsTheFilterOfTheOneThatInstalledIt)
{
    // A Link that never subscribed leaves the shared link's filter alone.
    {
        // The subscription is made on the shared link before the routed Link takes it over and
        // leaves.
        ASSERT_EQ(link->enableStream(2, 3, 7, 0, true), aErrNone);
        Link routed(aetherSpec(), "routed");
        ASSERT_EQ(routed.connectThroughLinkModule(*link), aErrNone);
        routed.disconnect();
    }
    inject(7, 0x42);
    EXPECT_TRUE(cachedBecomes(7, 0x42)) << "the router's filter was taken down";
    ASSERT_EQ(link->enableStream(2, 3, 7, 0, false), aErrNone);

    // One that did takes its filter with it when it goes, before it is freed.
    {
        Link routed(aetherSpec(), "routed");
        ASSERT_EQ(routed.connectThroughLinkModule(*link), aErrNone);
        // The routed Link's own subscription, ended only by its destruction at the end of the
        // block.
        ASSERT_EQ(routed.enableStream(2, 3, 9, 0, true), aErrNone);
    }
    inject(9, 1);
    // The option 9 sample reaches the shared link's queue, so the routed Link's filter left with
    // it.
    EXPECT_TRUE(sampleReachesTheQueue(9));
}

} // namespace
