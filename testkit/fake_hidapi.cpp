// The hidapi functions the updater calls, answered from the fake device table. Linked
// into every test binary as objects (never through an archive), so these definitions
// are the ones a test runs whatever the link order.
#include "fake_hidapi.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

// hidapi leaves the handle opaque; here it is the device it was opened on.
struct hid_device_ {
    // Set by hid_open to the table id of the matched device; later calls look the device up by it,
    // so after reset() the lookup finds nothing and reads and writes answer -1.
    int deviceId = 0;
};

namespace testkit::fakehid {
namespace {

// A read asked to block for ever waits this long at most.
constexpr int kLongestWaitMs = 5000;

// One plugged device: its spec, scripts consumed front first, logs of every read and write, and an
// optional peer. Held by shared_ptr so a call that released the lock to talk to the peer can still
// log into it after reset() dropped it from the table.
struct DeviceState {
    Device spec;
    // unplug() only clears this and keeps the entry, so hid_open skips it while its logs stay
    // readable and open handles answer -1.
    bool plugged = true;
    std::deque<Step> readScript;
    std::deque<Step> writeScript;
    std::vector<Write> writes;
    std::vector<Read> reads;
    std::shared_ptr<Peer> peer;
};

struct Fake {
    std::mutex mutex;
    std::map<int, std::shared_ptr<DeviceState>> table;
    // Every handle hid_open gave out and hid_close has not taken back; deviceOf checks a pointer
    // against this set before dereferencing it.
    std::set<hid_device*> handles;
    int nextId = 1;
    int initResult = 0;
    unsigned idleWaitMs = 5;
    int initCalls = 0;
    int exitCalls = 0;
    int openCalls = 0;
    int closeCalls = 0;
    int badHandleCalls = 0;
};

// Never destroyed: a thread may still call in while the process exits.
Fake& fake()
{
    static Fake* instance = new Fake;
    return *instance;
}

std::shared_ptr<DeviceState> find(int id)
{
    auto it = fake().table.find(id);
    return it != fake().table.end() ? it->second : nullptr;
}

// The device behind an open handle; null (and counted) for a handle not open.
std::shared_ptr<DeviceState> deviceOf(hid_device* handle)
{
    if (fake().handles.count(handle) == 0) {
        ++fake().badHandleCalls;
        return nullptr;
    }
    // An open handle whose device has left the table yields null without counting as bad.
    return find(handle->deviceId);
}

int waitMs(int timeoutMs)
{
    // Negative means wait for ever and becomes 5000 ms; 10000 also becomes 5000, and 0 stays 0 (no
    // wait).
    return timeoutMs < 0 ? kLongestWaitMs : std::min(timeoutMs, kLongestWaitMs);
}

} // namespace

Step Step::report(const std::vector<uint8_t>& bytes)
{
    // The result is the report's size, so report({}) has result 0 and a read treats it as a
    // time-out.
    return Step{static_cast<int>(bytes.size()), bytes, false};
}

Step Step::timeout()
{
    return Step{0, {}, false};
}

Step Step::error()
{
    return Step{-1, {}, false};
}

Step Step::accept()
{
    return Step{0, {}, true};
}

Step Step::written(int count)
{
    return Step{count, {}, false};
}

void reset()
{
    std::lock_guard<std::mutex> lock(fake().mutex);
    Fake& f = fake();
    for (auto& entry : f.table)
        entry.second->plugged = false;
    f.table.clear();
    f.initResult = 0;
    f.idleWaitMs = 5;
    // The handle set and nextId are kept: open handles can still be closed, and ids keep
    // increasing rather than being reused.
    f.initCalls = f.exitCalls = f.openCalls = f.closeCalls = f.badHandleCalls = 0;
}

int plug(const Device& device)
{
    std::lock_guard<std::mutex> lock(fake().mutex);
    const int id = fake().nextId++;
    auto state = std::make_shared<DeviceState>();
    state->spec = device;
    // A fresh id each time, so plugging the same Device twice gives two independent entries.
    fake().table[id] = state;
    return id;
}

void unplug(int id)
{
    std::lock_guard<std::mutex> lock(fake().mutex);
    if (auto state = find(id))
        state->plugged = false;
}

void attachPeer(int id, std::shared_ptr<Peer> peer)
{
    std::lock_guard<std::mutex> lock(fake().mutex);
    if (auto state = find(id))
        state->peer = std::move(peer);
}

void scriptReads(int id, const std::vector<Step>& steps)
{
    std::lock_guard<std::mutex> lock(fake().mutex);
    // Steps are appended after any still pending; an unknown id is ignored, as in the other
    // setters.
    if (auto state = find(id))
        state->readScript.insert(state->readScript.end(), steps.begin(), steps.end());
}

void scriptWrites(int id, const std::vector<Step>& steps)
{
    std::lock_guard<std::mutex> lock(fake().mutex);
    if (auto state = find(id))
        state->writeScript.insert(state->writeScript.end(), steps.begin(), steps.end());
}

void setIdleWaitMs(unsigned ms)
{
    std::lock_guard<std::mutex> lock(fake().mutex);
    fake().idleWaitMs = ms;
}

void setInitResult(int result)
{
    std::lock_guard<std::mutex> lock(fake().mutex);
    fake().initResult = result;
}

std::vector<Write> writes(int id)
{
    std::lock_guard<std::mutex> lock(fake().mutex);
    auto state = find(id);
    return state ? state->writes : std::vector<Write>{};
}

std::vector<Read> reads(int id)
{
    std::lock_guard<std::mutex> lock(fake().mutex);
    auto state = find(id);
    return state ? state->reads : std::vector<Read>{};
}

// Defines one accessor per Fake counter, each reading its field under the lock.
#define FAKE_COUNTER(name)                                                                                             \
    int name()                                                                                                         \
    {                                                                                                                  \
        std::lock_guard<std::mutex> lock(fake().mutex);                                                                \
        return fake().name;                                                                                            \
    }
FAKE_COUNTER(initCalls)
FAKE_COUNTER(exitCalls)
FAKE_COUNTER(openCalls)
FAKE_COUNTER(closeCalls)
FAKE_COUNTER(badHandleCalls)
#undef FAKE_COUNTER

int openHandles()
{
    std::lock_guard<std::mutex> lock(fake().mutex);
    return static_cast<int>(fake().handles.size());
}

} // namespace testkit::fakehid

using namespace testkit::fakehid;

extern "C" {

int hid_init(void)
{
    std::lock_guard<std::mutex> lock(fake().mutex);
    ++fake().initCalls;
    // Each call counts, whatever setInitResult made it answer.
    return fake().initResult;
}

int hid_exit(void)
{
    std::lock_guard<std::mutex> lock(fake().mutex);
    ++fake().exitCalls;
    return 0;
}

hid_device* hid_open(unsigned short vendor_id, unsigned short product_id, const wchar_t* serial_number)
{
    std::lock_guard<std::mutex> lock(fake().mutex);
    ++fake().openCalls;
    // The map iterates in id order, so with several matches the earliest plugged one is opened; a
    // null serial matches any device.
    for (auto& [id, state] : fake().table) {
        const Device& spec = state->spec;
        if (!state->plugged || !spec.openable || spec.vendorId != vendor_id || spec.productId != product_id)
            continue;
        if (serial_number != nullptr && spec.serial != serial_number)
            continue;
        auto* handle = new hid_device_;
        handle->deviceId = id;
        fake().handles.insert(handle);
        return handle;
    }
    return nullptr;
}

void hid_close(hid_device* dev)
{
    std::lock_guard<std::mutex> lock(fake().mutex);
    ++fake().closeCalls;
    // A handle not in the set (closed twice, or never given out) is counted and not deleted.
    if (fake().handles.erase(dev) == 0) {
        ++fake().badHandleCalls;
        return;
    }
    delete dev;
}

int hid_write(hid_device* dev, const unsigned char* data, size_t length)
{
    std::shared_ptr<Peer> peer;
    std::shared_ptr<DeviceState> state;
    {
        std::lock_guard<std::mutex> lock(fake().mutex);
        state = deviceOf(dev);
        if (state == nullptr)
            return -1;
        // Starts at -1 until the outcome is known; an unplugged device's write is still logged
        // with that -1.
        Write write{std::vector<uint8_t>(data, data + length), -1};
        if (!state->plugged) {
            state->writes.push_back(write);
            return -1;
        }
        // A script takes precedence over a peer; each write consumes one step.
        if (!state->writeScript.empty()) {
            const Step step = state->writeScript.front();
            state->writeScript.pop_front();
            // accept() answers the length written, e.g. 65 for a 65-byte report; written(n) and
            // error() answer their own result whatever the length.
            write.result = step.wholeLength ? static_cast<int>(length) : step.result;
            state->writes.push_back(write);
            return write.result;
        }
        // The peer is called after the lock is released, so it may block or call back into the
        // fake; the write is logged only when it returns, so logs from several threads are in
        // completion order.
        peer = state->peer;
        if (peer == nullptr) {
            write.result = static_cast<int>(length);
            state->writes.push_back(write);
            return write.result;
        }
    }
    const int result = peer->hostWrote(data, length);
    std::lock_guard<std::mutex> lock(fake().mutex);
    state->writes.push_back(Write{std::vector<uint8_t>(data, data + length), result});
    return result;
}

int hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds)
{
    std::shared_ptr<Peer> peer;
    std::shared_ptr<DeviceState> state;
    unsigned idleWaitMs = 0;
    {
        std::lock_guard<std::mutex> lock(fake().mutex);
        state = deviceOf(dev);
        if (state == nullptr)
            return -1;
        if (!state->plugged) {
            state->reads.push_back(Read{length, milliseconds, -1});
            return -1;
        }
        // A scripted step answers at once, except a time-out with a non-zero wait, which falls
        // through to the sleep below.
        if (!state->readScript.empty()) {
            const Step step = state->readScript.front();
            state->readScript.pop_front();
            int result = step.result;
            if (result > 0) {
                // A report longer than the buffer is cut: 65 bytes read into 64 copies 64 and
                // returns 64; the rest is lost, not kept for the next read.
                const size_t n = std::min(step.bytes.size(), length);
                std::memcpy(data, step.bytes.data(), n);
                result = static_cast<int>(n);
            }
            state->reads.push_back(Read{length, milliseconds, result});
            // With milliseconds -1 a scripted time-out sleeps the 5000 ms cap; with 0 it returns
            // at once.
            if (result == 0 && milliseconds != 0) {
                idleWaitMs = static_cast<unsigned>(waitMs(milliseconds));
            } else {
                return result;
            }
        } else {
            peer = state->peer;
            if (peer == nullptr) {
                // The idle wait is the shorter of the setting and the capped time-out: with the
                // default 5 ms, a 100 ms read sleeps 5 ms and a 0 ms read does not sleep.
                idleWaitMs = std::min(fake().idleWaitMs, static_cast<unsigned>(waitMs(milliseconds)));
                state->reads.push_back(Read{length, milliseconds, 0});
            }
        }
    }
    if (peer == nullptr) {
        // A time-out, scripted or idle: the caller waits as a real read would.
        std::this_thread::sleep_for(std::chrono::milliseconds(idleWaitMs));
        return 0;
    }
    // The peer gets the capped wait, so a blocking read (-1) waits at most 5000 ms; the result is
    // logged after it returns.
    const int result = peer->hostRead(data, length, waitMs(milliseconds));
    std::lock_guard<std::mutex> lock(fake().mutex);
    state->reads.push_back(Read{length, milliseconds, result});
    return result;
}

} // extern "C"
