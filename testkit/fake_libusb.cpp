// The libusb functions the link library calls, answered from the fake device table.
// Linked into every test binary as objects (never through an archive), so these
// definitions are the ones a test runs whatever the link order.
#include "fake_libusb.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace testkit::fakeusb {
namespace {

// One device in the table. Scripts, clear-halt results and counts are keyed by full endpoint
// address, so 0x81 and 0x01 are separate queues. Devices and handles hold it by shared_ptr, so
// after unplug() drops it from the table they still reach it and see plugged false.
struct DeviceState {
    int id = 0;
    Device spec;
    bool plugged = true;
    std::map<uint8_t, std::deque<Step>> scripts;
    std::map<uint8_t, std::deque<int>> clearHaltResults;
    std::map<uint8_t, int> clearHaltCount;
    std::vector<Transfer> log;
    std::vector<int> claims;
    std::vector<int> releases;
    std::shared_ptr<FakeUsbPipe> pipe;
};

// Everything one configuration descriptor points into, freed together.
struct ConfigHolder {
    // The descriptors point into the vectors below; libusb_get_config_descriptor fills each vector
    // completely before taking its data(), since a later push_back could move it.
    libusb_config_descriptor config{};
    std::vector<libusb_interface> interfaces;
    std::vector<std::vector<libusb_interface_descriptor>> alts;
    std::vector<std::vector<std::vector<libusb_endpoint_descriptor>>> endpoints;
};

struct Fake {
    std::mutex mutex;
    // Notified by unplug() and reset(), so idle bulk reads waiting on it end at once with
    // LIBUSB_ERROR_NO_DEVICE.
    std::condition_variable changed;
    std::map<int, std::shared_ptr<DeviceState>> table;
    int nextId = 1;
    int initResult = LIBUSB_SUCCESS;
    unsigned idleWaitMs = 5;
    int initCalls = 0;
    int exitCalls = 0;
    // openHandles, liveContexts and liveDevices rise on each allocation and fall on each free;
    // reset() leaves them, so objects allocated before a reset are counted until freed.
    int openHandles = 0;
    int liveContexts = 0;
    int liveDevices = 0;
    int defaultContextUses = 0;
    // Every config descriptor handed out and not yet freed, keyed by the pointer the caller got;
    // the holder lives on the heap, so the key stays valid after the move into the map.
    std::map<const libusb_config_descriptor*, std::unique_ptr<ConfigHolder>> configs;
};

// Never destroyed: pump threads may still call in while the process exits.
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

// Searches every interface and alternate setting, not only a claimed one.
bool hasEndpoint(const Device& device, uint8_t address)
{
    for (const Interface& iface : device.interfaces)
        for (const AltSetting& alt : iface.altSettings)
            for (const Endpoint& ep : alt.endpoints)
                if (ep.address == address)
                    return true;
    return false;
}

bool hasInterface(const Device& device, int number)
{
    return std::any_of(device.interfaces.begin(), device.interfaces.end(),
                       [number](const Interface& iface) { return iface.number == number; });
}

// String index reported as iSerialNumber and the only index libusb_get_string_descriptor_ascii
// answers.
constexpr uint8_t kSerialIndex = 3;

} // namespace

Device morvellanDevice(uint32_t serial)
{
    char text[16];
    // Upper-case hex padded to eight digits: serial 0x1A2B gives "00001A2B".
    std::snprintf(text, sizeof text, "%08X", unsigned(serial));
    Device device;
    device.serial = text;
    AltSetting alt;
    // Bit 7 of the address marks the direction: 0x81 is the bulk IN endpoint and 0x01 the bulk OUT
    // one, both with 512-byte packets, in interface 0's only alternate setting.
    alt.endpoints = {{0x81, LIBUSB_TRANSFER_TYPE_BULK, 512}, {0x01, LIBUSB_TRANSFER_TYPE_BULK, 512}};
    device.interfaces = {{0, {alt}}};
    return device;
}

Step Step::bytes(const std::string& data)
{
    Step step;
    step.in.assign(data.begin(), data.end());
    return step;
}

Step Step::accept()
{
    return Step{};
}

Step Step::zeroLength()
{
    Step step;
    // out 0 makes an OUT transfer move 0 bytes, whatever length was asked.
    step.out = 0;
    return step;
}

Step Step::timeout(const std::string& partialIn, int partialOut)
{
    Step step;
    step.result = LIBUSB_ERROR_TIMEOUT;
    step.in.assign(partialIn.begin(), partialIn.end());
    // Both the time-out and the partial data come back: an IN transfer gets partialIn, an OUT one
    // reports partialOut bytes moved.
    step.out = partialOut;
    return step;
}

Step Step::stall()
{
    return error(LIBUSB_ERROR_PIPE);
}

Step Step::noDevice()
{
    return error(LIBUSB_ERROR_NO_DEVICE);
}

Step Step::error(int result)
{
    Step step;
    step.result = result;
    // out 0, so an OUT transfer failing this way moves nothing.
    step.out = 0;
    return step;
}

void reset()
{
    Fake& f = fake();
    std::lock_guard<std::mutex> lock(f.mutex);
    // Marked unplugged before the table is cleared, so calls through handles still open answer
    // LIBUSB_ERROR_NO_DEVICE.
    for (auto& entry : f.table)
        entry.second->plugged = false;
    f.table.clear();
    f.initResult = LIBUSB_SUCCESS;
    f.idleWaitMs = 5;
    f.initCalls = 0;
    f.exitCalls = 0;
    // Only call counts and settings are reset; nextId, the live-object counts and the config
    // holders stay.
    f.defaultContextUses = 0;
    // Wakes idle bulk reads so they end now rather than after their wait.
    f.changed.notify_all();
}

int plug(const Device& device)
{
    Fake& f = fake();
    std::lock_guard<std::mutex> lock(f.mutex);
    auto state = std::make_shared<DeviceState>();
    state->id = f.nextId++;
    state->spec = device;
    f.table[state->id] = state;
    return state->id;
}

void unplug(int id)
{
    Fake& f = fake();
    std::lock_guard<std::mutex> lock(f.mutex);
    auto it = f.table.find(id);
    if (it == f.table.end())
        return;
    it->second->plugged = false;
    // Erased from the table, so later device lists omit it and transfers(id) and the other queries
    // find nothing; libusb_device objects already made still hold the state.
    f.table.erase(it);
    f.changed.notify_all();
}

void attachPipe(int id, std::shared_ptr<FakeUsbPipe> pipe)
{
    std::lock_guard<std::mutex> lock(fake().mutex);
    if (auto state = find(id))
        state->pipe = std::move(pipe);
}

void script(int id, uint8_t endpoint, const std::vector<Step>& steps)
{
    std::lock_guard<std::mutex> lock(fake().mutex);
    // Appends to that endpoint's queue, which operator[] creates on first use; an unknown id is
    // ignored.
    if (auto state = find(id))
        state->scripts[endpoint].insert(state->scripts[endpoint].end(), steps.begin(), steps.end());
}

void scriptClearHalt(int id, uint8_t endpoint, const std::vector<int>& results)
{
    std::lock_guard<std::mutex> lock(fake().mutex);
    if (auto state = find(id))
        state->clearHaltResults[endpoint].insert(state->clearHaltResults[endpoint].end(), results.begin(),
                                                 results.end());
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

std::vector<Transfer> transfers(int id)
{
    std::lock_guard<std::mutex> lock(fake().mutex);
    auto state = find(id);
    return state ? state->log : std::vector<Transfer>{};
}

int clearHaltCalls(int id, uint8_t endpoint)
{
    std::lock_guard<std::mutex> lock(fake().mutex);
    auto state = find(id);
    // operator[] also inserts a zero count for an endpoint never cleared.
    return state ? state->clearHaltCount[endpoint] : 0;
}

std::vector<int> claims(int id)
{
    std::lock_guard<std::mutex> lock(fake().mutex);
    auto state = find(id);
    return state ? state->claims : std::vector<int>{};
}

std::vector<int> releases(int id)
{
    std::lock_guard<std::mutex> lock(fake().mutex);
    auto state = find(id);
    return state ? state->releases : std::vector<int>{};
}

#define FAKEUSB_COUNTER(name)                                                                      \
    int name()                                                                                     \
    {                                                                                              \
        std::lock_guard<std::mutex> lock(fake().mutex);                                            \
        return fake().name;                                                                        \
    }
FAKEUSB_COUNTER(initCalls)
FAKEUSB_COUNTER(exitCalls)
FAKEUSB_COUNTER(openHandles)
FAKEUSB_COUNTER(liveContexts)
FAKEUSB_COUNTER(liveDevices)
FAKEUSB_COUNTER(defaultContextUses)
#undef FAKEUSB_COUNTER

int liveConfigs()
{
    std::lock_guard<std::mutex> lock(fake().mutex);
    return int(fake().configs.size());
}

} // namespace testkit::fakeusb

// libusb's opaque types, as the fake needs them.
struct libusb_context {
    int unused;
};
struct libusb_device {
    std::shared_ptr<testkit::fakeusb::DeviceState> state;
    // One reference from the list, plus one per libusb_ref_device and per open handle; at 0
    // unrefLocked deletes it.
    int refs;
};
struct libusb_device_handle {
    libusb_device* device;
};

using testkit::fakeusb::fake;
using testkit::fakeusb::Step;
using testkit::fakeusb::Transfer;

namespace {

// What a transfer with a time-out of 0 ("no time-out") waits for input from a pipe.
constexpr int kForeverMs = 3000;

// The caller holds the lock; liveDevices falls only when the last reference goes.
void unrefLocked(libusb_device* dev)
{
    if (dev != nullptr && --dev->refs == 0) {
        delete dev;
        --fake().liveDevices;
    }
}

// A call on the device behind a handle, made with the fake's lock held: a missing handle
// is a bad parameter, and an unplugged device answers that it is gone.
template <class Call>
int onPluggedDevice(libusb_device_handle* dev_handle, Call call)
{
    // call runs with the lock held, so it must not call anything here that takes the lock again.
    std::lock_guard<std::mutex> lock(fake().mutex);
    if (dev_handle == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    auto& state = *dev_handle->device->state;
    if (!state.plugged)
        return LIBUSB_ERROR_NO_DEVICE;
    return call(state);
}

} // namespace

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** ctx)
{
    auto& f = fake();
    std::lock_guard<std::mutex> lock(f.mutex);
    ++f.initCalls;
    if (f.initResult != LIBUSB_SUCCESS)
        return f.initResult;
    // A null context means the default one: counted in defaultContextUses, nothing allocated, no
    // change to liveContexts.
    if (ctx == nullptr) {
        ++f.defaultContextUses;
        return LIBUSB_SUCCESS;
    }
    *ctx = new libusb_context{};
    ++f.liveContexts;
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_exit(libusb_context* ctx)
{
    auto& f = fake();
    std::lock_guard<std::mutex> lock(f.mutex);
    ++f.exitCalls;
    if (ctx == nullptr) {
        ++f.defaultContextUses;
        return;
    }
    delete ctx;
    --f.liveContexts;
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* ctx, libusb_device*** list)
{
    auto& f = fake();
    std::lock_guard<std::mutex> lock(f.mutex);
    if (ctx == nullptr)
        ++f.defaultContextUses;
    if (list == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    // One slot more than devices for the null terminator that libusb_free_device_list walks to.
    auto** devices = new libusb_device*[f.table.size() + 1];
    size_t n = 0;
    for (auto& entry : f.table) {
        // A new libusb_device per entry per call, with one reference the list owns: two lists give
        // two different pointers for the same device.
        devices[n++] = new libusb_device{entry.second, 1};
        ++f.liveDevices;
    }
    devices[n] = nullptr;
    *list = devices;
    return ssize_t(n);
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices)
{
    if (list == nullptr)
        return;
    std::lock_guard<std::mutex> lock(fake().mutex);
    // Without unref_devices the list's references stay, and the devices remain counted in
    // liveDevices until unreffed.
    if (unref_devices)
        for (libusb_device** dev = list; *dev != nullptr; ++dev)
            unrefLocked(*dev);
    delete[] list;
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev)
{
    std::lock_guard<std::mutex> lock(fake().mutex);
    if (dev != nullptr)
        ++dev->refs;
    return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* dev)
{
    std::lock_guard<std::mutex> lock(fake().mutex);
    unrefLocked(dev);
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc)
{
    std::lock_guard<std::mutex> lock(fake().mutex);
    if (dev == nullptr || desc == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    const auto& spec = dev->state->spec;
    // descriptorResult lets a test make this call fail for one device.
    if (spec.descriptorResult != LIBUSB_SUCCESS)
        return spec.descriptorResult;
    *desc = {};
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = 0x0200;
    desc->bMaxPacketSize0 = 64;
    desc->idVendor = spec.vendorId;
    desc->idProduct = spec.productId;
    desc->bcdDevice = 0x0100;
    desc->iManufacturer = 1;
    desc->iProduct = 2;
    // 0 says the device has no serial string, as USB uses index 0 for none.
    desc->iSerialNumber = spec.serial.empty() ? 0 : testkit::fakeusb::kSerialIndex;
    desc->bNumConfigurations = 1;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device* dev, uint8_t config_index,
                                             struct libusb_config_descriptor** config)
{
    auto& f = fake();
    std::lock_guard<std::mutex> lock(f.mutex);
    if (dev == nullptr || config == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    const auto& spec = dev->state->spec;
    if (spec.configResult != LIBUSB_SUCCESS)
        return spec.configResult;
    // Only one configuration exists, matching bNumConfigurations 1.
    if (config_index != 0)
        return LIBUSB_ERROR_NOT_FOUND;

    auto holder = std::make_unique<testkit::fakeusb::ConfigHolder>();
    const size_t count = spec.interfaces.size();
    holder->alts.resize(count);
    holder->endpoints.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const auto& iface = spec.interfaces[i];
        // Sized before filling, so endpoints[i][a] exists and never moves once its endpoint
        // descriptors are pushed.
        holder->endpoints[i].resize(iface.altSettings.size());
        for (size_t a = 0; a < iface.altSettings.size(); ++a) {
            const auto& alt = iface.altSettings[a];
            for (const auto& ep : alt.endpoints) {
                libusb_endpoint_descriptor d{};
                d.bLength = LIBUSB_DT_ENDPOINT_SIZE;
                d.bDescriptorType = LIBUSB_DT_ENDPOINT;
                d.bEndpointAddress = ep.address;
                d.bmAttributes = ep.attributes;
                d.wMaxPacketSize = ep.maxPacketSize;
                holder->endpoints[i][a].push_back(d);
            }
            libusb_interface_descriptor d{};
            d.bLength = LIBUSB_DT_INTERFACE_SIZE;
            d.bDescriptorType = LIBUSB_DT_INTERFACE;
            d.bInterfaceNumber = iface.number;
            d.bAlternateSetting = uint8_t(a);
            d.bNumEndpoints = uint8_t(alt.endpoints.size());
            d.bInterfaceClass = alt.interfaceClass;
            d.bInterfaceSubClass = alt.interfaceSubClass;
            d.bInterfaceProtocol = alt.interfaceProtocol;
            // Taken after this alt's endpoints are all in, so no later push into that vector moves
            // them.
            d.endpoint = holder->endpoints[i][a].empty() ? nullptr : holder->endpoints[i][a].data();
            holder->alts[i].push_back(d);
        }
        libusb_interface entry{};
        // Taken only after every alt of interface i is pushed; an interface with none gets a null
        // pointer.
        entry.altsetting = holder->alts[i].empty() ? nullptr : holder->alts[i].data();
        entry.num_altsetting = int(holder->alts[i].size());
        holder->interfaces.push_back(entry);
    }
    libusb_config_descriptor& c = holder->config;
    c.bLength = LIBUSB_DT_CONFIG_SIZE;
    c.bDescriptorType = LIBUSB_DT_CONFIG;
    c.bNumInterfaces = uint8_t(count);
    c.bConfigurationValue = 1;
    c.bmAttributes = 0x80;
    c.MaxPower = 50;
    // Set only after all interfaces are pushed, as earlier push_backs could have moved the array.
    c.interface = holder->interfaces.empty() ? nullptr : holder->interfaces.data();
    *config = &holder->config;
    // Freed by libusb_free_config_descriptor through this pointer key; liveConfigs counts the ones
    // still held.
    f.configs[&holder->config] = std::move(holder);
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor* config)
{
    std::lock_guard<std::mutex> lock(fake().mutex);
    // An unknown pointer erases nothing.
    fake().configs.erase(config);
}

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** dev_handle)
{
    auto& f = fake();
    std::lock_guard<std::mutex> lock(f.mutex);
    if (dev == nullptr || dev_handle == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (!dev->state->plugged)
        return LIBUSB_ERROR_NO_DEVICE;
    if (dev->state->spec.openResult != LIBUSB_SUCCESS)
        return dev->state->spec.openResult;
    // The handle holds its own device reference, so the device outlives the freed list until
    // libusb_close.
    ++dev->refs;
    *dev_handle = new libusb_device_handle{dev};
    ++f.openHandles;
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* dev_handle)
{
    if (dev_handle == nullptr)
        return;
    auto& f = fake();
    std::lock_guard<std::mutex> lock(f.mutex);
    unrefLocked(dev_handle->device);
    delete dev_handle;
    --f.openHandles;
}

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* dev_handle)
{
    return dev_handle != nullptr ? dev_handle->device : nullptr;
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* dev_handle, uint8_t desc_index,
                                                   unsigned char* data, int length)
{
    // Checked before the handle is looked at, so these fail even for a null handle with
    // LIBUSB_ERROR_INVALID_PARAM.
    if (data == nullptr || length <= 0 || desc_index == 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    return onPluggedDevice(dev_handle, [&](const auto& state) {
        if (state.spec.serialResult != LIBUSB_SUCCESS)
            return state.spec.serialResult;
        // Manufacturer, product or any other index answers LIBUSB_ERROR_PIPE, the stall error.
        if (desc_index != testkit::fakeusb::kSerialIndex || state.spec.serial.empty())
            return int(LIBUSB_ERROR_PIPE);
        // Copies at most length - 1 bytes and a terminating NUL, returning the count without it:
        // serial "00001A2B" with length 5 gives "0000" and 4.
        const size_t n = std::min(state.spec.serial.size(), size_t(length - 1));
        std::memcpy(data, state.spec.serial.data(), n);
        data[n] = '\0';
        return int(n);
    });
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* dev_handle, int interface_number)
{
    return onPluggedDevice(dev_handle, [&](auto& state) {
        // Every attempt is recorded, including ones that then fail.
        state.claims.push_back(interface_number);
        if (!testkit::fakeusb::hasInterface(state.spec, interface_number))
            return int(LIBUSB_ERROR_NOT_FOUND);
        // claimResult lets a test make the claim fail on an interface that exists.
        return state.spec.claimResult;
    });
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* dev_handle, int interface_number)
{
    return onPluggedDevice(dev_handle, [&](auto& state) {
        state.releases.push_back(interface_number);
        return LIBUSB_SUCCESS;
    });
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle* dev_handle, unsigned char endpoint)
{
    std::lock_guard<std::mutex> lock(fake().mutex);
    if (dev_handle == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    auto& state = *dev_handle->device->state;
    // Counted before the plugged check, so calls on an unplugged device count too.
    ++state.clearHaltCount[endpoint];
    if (!state.plugged)
        return LIBUSB_ERROR_NO_DEVICE;
    auto& results = state.clearHaltResults[endpoint];
    // With no scripted result left, clearing succeeds.
    if (results.empty())
        return LIBUSB_SUCCESS;
    const int result = results.front();
    results.pop_front();
    return result;
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* dev_handle, unsigned char endpoint, unsigned char* data,
                                     int length, int* actual_length, unsigned int timeout)
{
    // Zeroed first, so the invalid-parameter returns report 0 bytes moved.
    if (actual_length != nullptr)
        *actual_length = 0;
    if (dev_handle == nullptr || length < 0 || (data == nullptr && length > 0))
        return LIBUSB_ERROR_INVALID_PARAM;
    auto& f = fake();
    std::unique_lock<std::mutex> lock(f.mutex);
    auto state = dev_handle->device->state;
    const bool in = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
    Transfer record;
    record.endpoint = endpoint;
    record.requested = length;
    record.timeoutMs = timeout;

    // Each outcome, failed or not, is logged with the bytes moved: for IN what was delivered into
    // data, for OUT the first moved bytes the caller passed.
    auto finish = [&](int result, size_t moved) {
        record.data.assign(data, data + moved);
        record.result = result;
        state->log.push_back(record);
        if (actual_length != nullptr)
            *actual_length = int(moved);
        return result;
    };

    if (!state->plugged)
        return finish(LIBUSB_ERROR_NO_DEVICE, 0);
    // An endpoint the device does not declare in any alternate setting fails with LIBUSB_ERROR_IO.
    if (!testkit::fakeusb::hasEndpoint(state->spec, endpoint))
        return finish(LIBUSB_ERROR_IO, 0);

    auto& steps = state->scripts[endpoint];
    // A queued scripted step wins over the pipe and the idle path.
    if (!steps.empty()) {
        const Step step = steps.front();
        steps.pop_front();
        size_t moved = 0;
        if (in) {
            // Scripted input is cut to the buffer: 100 bytes into a 64-byte read deliver 64, and
            // the other 36 are dropped, not kept for the next transfer.
            moved = std::min(step.in.size(), size_t(length));
            if (moved > 0)
                std::memcpy(data, step.in.data(), moved);
        } else if (step.out < 0) {
            // A negative out means the whole length on success and nothing on failure; otherwise
            // out is capped at the length asked for.
            moved = step.result == LIBUSB_SUCCESS ? size_t(length) : 0;
        } else {
            moved = std::min(size_t(step.out), size_t(length));
        }
        return finish(step.result, moved);
    }

    if (auto pipe = state->pipe) {
        // The lock is released while the pipe works, so it may block or call into the fake, and
        // unplug() can happen meanwhile.
        lock.unlock();
        size_t moved = 0;
        if (in) {
            // libusb waits for ever on a time-out of 0; the fake waits long enough for a
            // caller that counts on it answering at once to fail its test, not hang it.
            const int wait = timeout == 0 ? kForeverMs : int(timeout);
            // The pipe's count is capped at the buffer length in case it claims more.
            moved = std::min(pipe->hostRead(data, size_t(length), wait), size_t(length));
        } else {
            pipe->hostWrote(data, size_t(length));
            moved = size_t(length);
        }
        lock.lock();
        // Unplugged during the call: input is discarded (0 bytes), output still reports what the
        // pipe took.
        if (!state->plugged)
            return finish(LIBUSB_ERROR_NO_DEVICE, in ? 0 : moved);
        // An IN transfer that got nothing is a time-out; anything else succeeds.
        return finish(in && moved == 0 ? LIBUSB_ERROR_TIMEOUT : LIBUSB_SUCCESS, moved);
    }

    // With neither script nor pipe, OUT transfers take everything.
    if (!in)
        return finish(LIBUSB_SUCCESS, size_t(length));
    // IN waits the idle wait, shortened to the time-out when that is smaller: timeout 2 with the
    // default 5 waits 2 ms, timeout 0 (for ever) waits 5 ms.
    const unsigned wait = timeout == 0 ? f.idleWaitMs : std::min(timeout, f.idleWaitMs);
    // The predicate ends the wait early when unplug() or reset() notifies.
    f.changed.wait_for(lock, std::chrono::milliseconds(wait), [&] { return !state->plugged; });
    return finish(state->plugged ? LIBUSB_ERROR_TIMEOUT : LIBUSB_ERROR_NO_DEVICE, 0);
}

} // extern "C"
