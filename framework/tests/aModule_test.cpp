// Modules against the peer over a started link: the echo test (exact, altered, longer, not
// reached, silent, too long), the capability queries with their checks of the reply, the
// notification delegate, and modules whose link is missing, empty or cannot carry a packet.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "ErrName.h"
#include "LinkedModule.h"
#include "aLinkInternal.h"
#include "aModule.h"

namespace {

using testkit::VoskPeerEntities;
using testkit::fw::LinkedModule;
using Bytes = std::vector<uint8_t>;
using Echo = VoskPeerEntities::Echo;

// Even module address for the extra modules built on the fixture's link below; the odd address 5
// further down is the one the packet layer cannot address.
constexpr uint8_t kModule = 4;

// Each test gets a fresh LinkedModule. module() dereferences its module pointer, so every test
// relies on the fixture having made one.
class Modules : public ::testing::Test {
protected:
    LinkedModule net;
    aModule& module() { return *net.module; }
};

// Each case sets how the peer answers the echo and runs debug with a 150 timeout. It then checks
// the result and that exactly one request went out: command 23 followed by the first length bytes
// of seven, so two bytes gives {23, 1, 2}. The altered, longer, unacknowledged and silent echoes
// map to aErrIO, aErrTimeout, aErrNotFound and aErrTimeout.
TEST_F(Modules, EchoTest)
{
    const uint8_t seven[] = {1, 2, 3, 4, 5, 6, 7};
    struct Case {
        const char* name;
        Echo echo;
        uint8_t length;
        aErr result;
    };
    const Case cases[] = {
        {"no data, exact", Echo::Exact, 0, aErrNone},
        {"two bytes, exact", Echo::Exact, 2, aErrNone},
        {"seven bytes, exact", Echo::Exact, 7, aErrNone},
        {"two bytes, altered", Echo::Altered, 2, aErrIO},
        {"one byte longer is not the echo", Echo::Longer, 2, aErrTimeout},
        {"no iic ack from the router", Echo::NoIicAck, 2, aErrNotFound},
        {"silent", Echo::Silent, 2, aErrTimeout},
    };
    for (const Case& c : cases) {
        net.entities.setEcho(c.echo);
        // Taken per case so the size check sees only the request this call added.
        const size_t before = net.entities.requests().size();
        const aErr got = module().debug(seven, c.length, 150);
        EXPECT_EQ(got, c.result) << c.name << ": " << testkit::fw::errName(got);
        const auto requests = net.entities.requests();
        ASSERT_EQ(requests.size(), before + 1) << c.name;
        Bytes sent = {23};
        sent.insert(sent.end(), seven, seven + c.length);
        EXPECT_EQ(requests.back(), sent) << c.name;
    }
    // Refused before anything is copied or sent.
    const size_t before = net.entities.requests().size();
    const uint8_t eight[8] = {};
    // Eight bytes is one more than the largest echo shown working. The call is refused with
    // aErrParam, and after settle() no request has been added.
    EXPECT_EQ(module().debug(eight, 8, 150), aErrParam);
    net.settle();
    EXPECT_EQ(net.entities.requests().size(), before);
}

TEST_F(Modules, CapabilityQueries)
{
    // The peer's answers are set before any query. The last argument of setHasUEI is the code the
    // module reports, so the second hasUEI returns 29 as its aErr.
    net.entities.setHasUEI(3, 9, 0, 0);
    net.entities.setHasUEI(3, 10, 0, 29);
    net.entities.setClassQuantity(30, 4);
    net.entities.setSubClassQuantity(30, 2, 3);
    net.entities.setEntityGroup(31, 5, 7);
    // Both start at 0xEE so a passing check shows the query wrote the value.
    uint8_t count = 0xEE;
    uint8_t group = 0xEE;
    EXPECT_EQ(module().hasUEI(3, 9, 0, 0x40, 300), aErrNone);
    EXPECT_EQ(module().hasUEI(3, 10, 0, 0x80, 300), static_cast<aErr>(29));
    EXPECT_EQ(module().classQuantity(30, count, 300), aErrNone);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(module().subClassQuantity(30, 2, count, 300), aErrNone);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(module().entityGroup(31, 5, group, 300), aErrNone);
    EXPECT_EQ(group, 7);
    // Every query is command 73 with a sub-command (1 for hasUEI; 4, 5 and 6 for class quantity,
    // sub-class quantity and group), followed by the query's own arguments, in call order.
    const std::vector<Bytes> wire = {
        {73, 1, 3, 9, 0, 0x40}, {73, 1, 3, 10, 0, 0x80}, {73, 4, 30}, {73, 5, 30, 2}, {73, 6, 31, 5},
    };
    EXPECT_EQ(net.entities.requests(), wire);
}

// A reply that names another class, sub-class or index, or that answers another sub-command,
// yields aErrAsyncReturn. A reply one byte too long or too short yields aErrTimeout.
TEST_F(Modules, CapabilityRepliesThatDoNotAnswerTheQuery)
{
    struct Case {
        const char* name;
        uint8_t sub;
        Bytes reply;
        // Wrapping each query in a function lets one table drive calls with different signatures.
        std::function<aErr(uint8_t&)> call;
        aErr result;
    };
    aModule& m = module();
    const Case cases[] = {
        {"quantity of another class", 4, {73, 4, 31, 9}, [&](uint8_t& v) { return m.classQuantity(30, v, 200); },
         aErrAsyncReturn},
        {"quantity one byte long", 4, {73, 4, 30, 9, 0}, [&](uint8_t& v) { return m.classQuantity(30, v, 200); },
         aErrTimeout},
        {"sub-class of another sub-class", 5, {73, 5, 30, 1, 9},
         [&](uint8_t& v) { return m.subClassQuantity(30, 2, v, 200); }, aErrAsyncReturn},
        {"group of another index", 6, {73, 6, 31, 4, 9}, [&](uint8_t& v) { return m.entityGroup(31, 5, v, 200); },
         aErrAsyncReturn},
        {"group short", 6, {73, 6, 31, 5}, [&](uint8_t& v) { return m.entityGroup(31, 5, v, 200); }, aErrTimeout},
        {"answer to a quantity query", 1, {73, 4, 3, 9, 0, 0},
         [&](uint8_t& v) {
             v = 0;  // hasUEI has no value to leave
             return m.hasUEI(3, 9, 0, 0, 200);
         },
         aErrAsyncReturn},
    };
    for (const Case& c : cases) {
        net.entities.setCapabilityReply(c.sub, c.reply);
        uint8_t value = 0xEE;
        EXPECT_EQ(c.call(value), c.result) << c.name;
        // value starts at 0xEE in every case, so this shows each unanswered query cleared it to 0.
        EXPECT_EQ(value, 0) << c.name << ": the value is 0 unless the query was answered";
    }
}

// Flags 0, 0x40 and 0x80 are accepted elsewhere. These set both high bits or a low bit, and each
// is refused with aErrParam without a request reaching the peer.
TEST_F(Modules, HasUEIRefusesFlagsItCannotAsk)
{
    for (uint8_t flags : {0xC0, 0x01, 0x20, 0x41, 0x9F}) {
        EXPECT_EQ(module().hasUEI(3, 9, 0, flags, 100), aErrParam) << int(flags);
    }
    net.settle();
    EXPECT_TRUE(net.entities.requests().empty());
}

TEST_F(Modules, WithoutAUsableLink)
{
    aLink empty(std::move(*net.link));
    aModule onEmpty(empty, kModule);
    aModule cleared(*net.link, kModule);
    EXPECT_EQ(cleared.clearLink(), aErrNone);
    EXPECT_EQ(cleared.getLink(), nullptr);
    // Address 5 is odd. aPacket_Create refuses odd address 3 with aErrParam, and this module's
    // queries fail with that same code.
    aModule odd(*net.link, 5);

    struct Case {
        const char* name;
        aModule* module;
        aErr result;
    };
    const Case cases[] = {
        {"cleared link", &cleared, aErrConnection},
        {"empty link", &onEmpty, aErrConnection},
        // The packet layer's code for a packet it cannot make; nothing sent.
        {"odd address", &odd, aErrParam},
    };
    // Every query on every unusable module must return the case's code, and classQuantity must
    // still clear count to 0.
    for (const Case& c : cases) {
        uint8_t count = 0xEE;
        EXPECT_EQ(c.module->debug(nullptr, 0, 100), c.result) << c.name;
        EXPECT_EQ(c.module->hasUEI(3, 9, 0, 0, 100), c.result) << c.name;
        EXPECT_EQ(c.module->classQuantity(3, count, 100), c.result) << c.name;
        EXPECT_EQ(count, 0) << c.name;
        EXPECT_EQ(c.module->subClassQuantity(3, 1, count, 100), c.result) << c.name;
        EXPECT_EQ(c.module->entityGroup(3, 1, count, 100), c.result) << c.name;
    }
    net.settle();
    EXPECT_TRUE(net.entities.requests().empty());

    // Only the delegate's address matters here; its notify does nothing.
    struct Quiet : aNotifyDelegate {
        void notify(const uint8_t*, uint8_t) override {}
    } delegate;
    EXPECT_EQ(cleared.setNotifyDelegate(&delegate), nullptr) << "no link: no delegate set";
    EXPECT_EQ(cleared.setLink(*net.link), aErrNone);
    EXPECT_EQ(cleared.getLink(), net.link.get());
    // setNotifyDelegate returns the delegate it replaces: none the first time, then the one just
    // set when clearing with nullptr.
    EXPECT_EQ(cleared.setNotifyDelegate(&delegate), nullptr);
    EXPECT_EQ(cleared.setNotifyDelegate(nullptr), &delegate);
}

} // namespace
