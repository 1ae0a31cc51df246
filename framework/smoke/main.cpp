// A host program built against the installed library and nothing else: the headers and
// the link line come from pkg-config alone. It leans on what a host relies on across the
// shared-library boundary: exceptions thrown inside the library and caught here, its own
// subclasses of the library's runnable, message, line-editor and counting-stream classes,
// strings and containers, a file in a file area, buffer, pipe and memory streams, the zlib
// filters (zlib on the link line), settings files and arguments, and an HTTP server whose
// handler casts the library's request and answers through a request class of its own. One
// line per check; any failure makes the exit status non-zero.
#include <aMorvellan2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>

namespace {

// Incremented by check for each failed check; main turns any non-zero count into exit status 1 and
// a final FAILED line.
int failures = 0;

// Prints one padded line per check and counts failures without stopping, so every later check
// still runs after one fails.
void check(bool ok, const char* what)
{
    std::printf("smoke: %-58s %s\n", what, ok ? "ok" : "FAILED");
    if (!ok) {
        ++failures;
    }
}

// Counts what the host's messages did on the library's thread.
std::atomic<int> processed(0);
// Incremented by each CountMessage destructor; checkThreads compares it with the number of
// messages sent to confirm the library deletes every message it has handled.
std::atomic<int> deleted(0);
// Starts true and is only ever set false, so a single message processed off the library thread is
// enough to fail its check.
std::atomic<bool> ranOnThread(true);

// Adds a fixed amount to processed; checkThreads sends amounts 1, 100 and 0 so the running sum
// shows which batches have been handled.
class CountMessage : public acpMessage {
public:
    CountMessage(acpThread* thread, int amount) : mThread(thread), mAmount(amount) {}
    ~CountMessage() override { deleted.fetch_add(1); }
    void process() override
    {
        // Tested inside process, so this is the thread that actually ran the message, not the one
        // that sent it.
        if (!mThread->isThreadContext()) {
            ranOnThread = false;
        }
        processed.fetch_add(mAmount);
    }

private:
    acpThread* mThread;
    int mAmount;
};

// The host's loop: handle whatever is queued, then wait for more, until asked to stop.
class Worker : public acpRunable {
public:
    explicit Worker(acpThread* thread) : mThread(thread) {}
    int run() override
    {
        // Drains everything queued, then yields for 50 before looking again, until the thread
        // reports it is done.
        while (!mThread->isDone()) {
            while (mThread->handleMessage()) {
            }
            mThread->yield(50);
        }
        // One last drain after isDone, so messages queued before the stop request are still
        // processed and deleted.
        while (mThread->handleMessage()) {
        }
        // Set only after both loops end; checkThreads reads it after deleting the thread to
        // confirm run really returned.
        mReturned = true;
        return 0;
    }

    // Atomic because it is written on the library's thread and read on the host's.
    std::atomic<bool> mReturned{false};

private:
    acpThread* mThread;
};

// A line editor whose terminal is a key script and a record of the output.
class ScriptLine : public acpCommandLine {
public:
    explicit ScriptLine(const char* keys) : acpCommandLine(true), mKeys(keys) {}
    int nextRawChar() override
    {
        // An exhausted script gives -1, the same value unix_acpCommandLine::nextRawChar returns
        // when read yields no byte.
        if (*mKeys == '\0') {
            return -1;
        }
        // Cast through signed char as the terminal version does, so bytes above 0x7f come back
        // negative in both.
        return static_cast<signed char>(*mKeys++);
    }
    // Output is collected here instead of going to a terminal, so checkCommandLine can confirm the
    // editor wrote through the host's overrides.
    void outputRawChar(char c) override { mOutput += c; }
    void outputRawChars(const char* bytes, unsigned int count) override { mOutput.append(bytes, count); }

    std::string mOutput;

private:
    const char* mKeys;
};

// Callback for acpHash::traverse: counts each entry in the int behind ref and returns true every
// time; the check expects traverse to report a complete walk.
bool visitCount(const char*, const char*, void* ref)
{
    ++*static_cast<int*>(ref);
    return true;
}

void checkExceptions()
{
    // The library throws, the host catches: the type information must be the library's own.
    bool caught = false;
    try {
        acpString s;
        // A field width of 10000 is one above the 9999 limit that the check below names.
        s.format("%10000d", 1);
    } catch (acpException& e) {
        caught = e.code == 2;
    } catch (...) {
    }
    check(caught, "format width above 9999 throws acpException code 2");

    caught = false;
    try {
        acpException original(aErrNotFound, "no such file");
        acpException assigned;
        // Assigned rather than copy-constructed, so the exception's assignment operator is
        // exercised before the host throws the result.
        assigned = original;
        throw assigned;
    } catch (acpException& e) {
        caught = e.code == aErrNotFound && e.message != nullptr && std::strcmp(e.message, "no such file") == 0;
    } catch (...) {
    }
    check(caught, "acpException assigned and thrown by the host");

    caught = false;
    try {
        acpList<acpString> list;
        acpString element("x");
        // Position 5 in an empty list lies past its end.
        list.toPosition(&element, 5);
    } catch (acpException& e) {
        caught = e.code == aErrRange;
    } catch (...) {
    }
    check(caught, "list insert beyond its end throws aErrRange");
}

void checkStrings()
{
    acpString s("  Hello ");
    s.trim();
    s += ", ";
    s += 42;
    s += 'x';
    // Trimming gives "Hello" (5), then ", " makes 7, 42 makes 9 and 'x' makes 10.
    check(std::strcmp(s.text(), "Hello, 42x") == 0 && s.length() == 10, "string trim and appends");

    acpString f;
    // 0xBEEF under %04X is already four digits, giving "BEEF"; 2.5 under %.2f gives "2.50".
    f.format("%04X|%s|%u|%.2f", 0xBEEFu, "ab", 7u, 2.5);
    check(std::strcmp(f.text(), "BEEF|ab|7|2.50") == 0, "string format");

    acpString c;
    // The check expects 1234.567 to round to two places, gain a thousands comma and take the
    // symbol in front: "$1,234.57".
    c.formatCurrency(1234.567, "$");
    check(std::strcmp(c.text(), "$1,234.57") == 0, "string formatCurrency");

    acpString r("a-b-c");
    r.replace("-", "+", false);
    r.uppercase();
    check(std::strcmp(r.text(), "A+B+C") == 0 && r.countChar('+') == 2, "string replace and uppercase");

    acpString path("dir");
    path.buildPath(acpString("file.txt"));
    // Only the two ends are checked, so the separator buildPath inserts is left open.
    check(path.endsWith("file.txt") && path.startsWith("dir"), "string buildPath");
}

void checkContainers()
{
    acpList<acpString> list;
    list.toBack(new acpString("two"));
    list.toFront(new acpString("one"));
    // toBack "two", toFront "one", toBack "three" leaves the order one, two, three.
    list.toBack(new acpString("three"));
    acpListIterator<acpString> it(list);
    acpString joined;
    for (acpString* e = it.next(); e != nullptr; e = it.next()) {
        joined += *e;
    }
    check(list.count() == 3 && std::strcmp(joined.text(), "onetwothree") == 0, "list order and iterator");
    // The removed element goes back to the host, which deletes it below.
    acpString* head = list.removeHead();
    check(head != nullptr && std::strcmp(head->text(), "one") == 0 && list.count() == 2, "list removeHead");
    delete head;

    acpHash hash;
    char key[16];
    for (int i = 0; i < 200; ++i) {
        // Keys run k000 to k199: four characters plus the terminator, well inside the 16-byte
        // buffer.
        std::snprintf(key, sizeof key, "k%03d", i);
        hash.add(key, "v");
    }
    // set changes the value of an existing key, where add on an existing key throws, as the
    // duplicate check below expects.
    hash.set("k007", "seven");
    int visited = 0;
    const bool whole = hash.traverse(visitCount, &visited);
    check(whole && visited == 200 && hash.find("k007") != nullptr && std::strcmp(hash.find("k007"), "seven") == 0 &&
              hash.find("nope") == nullptr,
          "hash add, set, find and traverse");
    bool duplicate = false;
    try {
        hash.add("k001", "again");
    } catch (acpException& e) {
        duplicate = e.code == aErrDuplicate;
    }
    check(duplicate, "hash duplicate key throws aErrDuplicate");
}

void checkThreads()
{
    acpThread* thread = acpOSFactory::thread("smoke", false);
    Worker worker(thread);
    // From here, worker.run loops on the library's thread.
    thread->start(&worker);
    for (int i = 0; i < 10; ++i) {
        // false sends synchronously, as the comment below says; the check right after expects all
        // ten processed and deleted.
        thread->sendMessage(new CountMessage(thread, 1), false);
    }
    check(processed.load() == 10 && deleted.load() == 10, "synchronous messages processed and deleted");
    for (int i = 0; i < 10; ++i) {
        thread->sendMessage(new CountMessage(thread, 100), true);
    }
    // A synchronous one after them returns once they are all done: the queue is in order.
    thread->sendMessage(new CountMessage(thread, 0), false);
    // Sum 10·1 + 10·100 + 0 = 1010; deletions 10 + 10 + 1 = 21.
    check(processed.load() == 1010 && deleted.load() == 21, "fire-and-forget messages processed in order");
    check(ranOnThread.load(), "messages processed on the library thread");
    // Deleting the thread while the runnable still loops asks it to stop and waits for it.
    delete thread;
    check(worker.mReturned.load(), "thread deleted while its runnable loops: runnable returned");

    acpMutex* mutex = acpOSFactory::mutex("smoke");
    check(mutex != nullptr, "mutex from the factory");
    mutex->lock();
    mutex->unlock();
    delete mutex;
}

void checkCommandLine()
{
    // The check expects: "helo", then DEL (0x7f) erases 'o', 'l' gives "hell", ESC [ D moves one
    // left, 'x' goes in before the last 'l' giving "helxl", and CR ends the line.
    ScriptLine editor("helo\x7fl\x1b[Dx\r");
    acpString line;
    bool done = false;
    // Bounded at four calls so an editor that never finishes a line cannot hang the run; the
    // script returns -1 once spent.
    for (int i = 0; i < 4 && !done; ++i) {
        done = editor.nextLine(line);
    }
    check(done && std::strcmp(line.text(), "helxl") == 0, "host line editor: keys to a line");
    check(!editor.mOutput.empty(), "host line editor: output through the host");
}

void checkFiles(void* ref)
{
    // A writable array, because mkdtemp replaces the XXXXXX in place.
    char dir[] = "/tmp/amv2-smoke-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        check(false, "temporary directory");
        return;
    }
    aErr err = aErrNone;
    std::string sub = std::string(dir) + "/a/b";
    // These calls return zero on success and report the reason in err, hence the negations
    // throughout.
    check(!aDirectory_Ensure(ref, aFileAreaPath, sub.c_str(), &err), "directory ensured in the path area");

    std::string name = sub + "/data.bin";
    const char text[] = "line one\nline two\n";
    aFileRef file = nullptr;
    // Opened with 1 for the writing pass and with 0 for the read-back below.
    bool ok = !aFile_Open(ref, name.c_str(), 1, aFileAreaPath, &file, &err);
    size_t count = 0;
    // sizeof text - 1 leaves out the terminator: two lines of 9 bytes, 18 in all.
    ok = ok && !aFile_Write(ref, file, text, sizeof text - 1, &count, &err) && count == sizeof text - 1;
    ok = ok && !aFile_Close(ref, file, &err);
    check(ok, "file written");

    char back[64] = {0};
    size_t size = 0;
    ok = !aFile_Open(ref, name.c_str(), 0, aFileAreaPath, &file, &err);
    ok = ok && !aFile_GetSize(ref, file, &size, &err) && size == sizeof text - 1;
    // Asks for 64 bytes, but the check expects a read that stops at the 18 in the file.
    ok = ok && !aFile_Read(ref, file, back, sizeof back, &count, &err) && count == sizeof text - 1;
    ok = ok && !aFile_Close(ref, file, &err);
    check(ok && std::memcmp(back, text, sizeof text - 1) == 0, "file read back");

    // aFile_Exists returns zero when the file is there, so after the delete below a non-zero
    // result is expected.
    check(!aFile_Exists(ref, name.c_str(), aFileAreaPath, &err), "file exists");
    // ok now holds the error result: a non-zero return with aErrNotFound is the expected outcome.
    ok = aFile_Open(ref, (std::string(dir) + "/none").c_str(), 0, aFileAreaPath, &file, &err);
    check(ok && err == aErrNotFound, "missing file is aErrNotFound");

    check(!aFile_Delete(ref, name.c_str(), aFileAreaPath, &err) && aFile_Exists(ref, name.c_str(), aFileAreaPath, &err),
          "file deleted");
    // Removed innermost first, since rmdir only takes empty directories; failures are ignored.
    rmdir(sub.c_str());
    rmdir((std::string(dir) + "/a").c_str());
    rmdir(dir);
}

void checkStreams(void* ref)
{
    aErr err = aErrNone;
    aStream buffer = nullptr;
    bool ok = !aStreamBuffer_Create(ref, 16, &buffer, &err);
    ok = ok && !aStream_WriteLine(ref, buffer, "first", &err);
    // Mixes a CRLF ending with a last line that has no terminator at all; both are expected to
    // come back as bare lines.
    const unsigned char raw[] = "second\r\nthird";
    ok = ok && !aStream_Write(ref, buffer, raw, sizeof raw - 1, &err);
    char line[32];
    ok = ok && !aStream_ReadLine(ref, buffer, line, sizeof line, &err) && std::strcmp(line, "first") == 0;
    ok = ok && !aStream_ReadLine(ref, buffer, line, sizeof line, &err) && std::strcmp(line, "second") == 0;
    ok = ok && !aStream_ReadLine(ref, buffer, line, sizeof line, &err) && std::strcmp(line, "third") == 0;
    // A fourth read on the drained buffer is expected to fail with aErrEOF.
    bool atEnd = aStream_ReadLine(ref, buffer, line, sizeof line, &err) && err == aErrEOF;
    check(ok && atEnd, "buffer stream: lines written and read back");

    // acpStringIO reads a line from the library's stream into the host's string.
    aStream_WriteLine(ref, buffer, "via string", &err);
    acpStringIO io(buffer);
    aStream_WriteLine(ref, buffer, "next", &err);
    // The check expects "next" here, the line written after the constructor, not "via string".
    check(io.readLine(buffer, 1000) == aErrNone && std::strcmp(io.text(), "next") == 0, "acpStringIO readLine");
    aStream_Destroy(ref, buffer, &err);

    aStream pipe = nullptr;
    ok = !aStream_CreatePipe(ref, &pipe, &err);
    unsigned char byte = 0;
    // Reading an empty pipe is expected to fail with aErrNotReady, not to block or report EOF.
    bool empty = aStream_Read(ref, pipe, &byte, 1, &err) && err == aErrNotReady;
    // 250 confirms that a byte above 0x7f passes through unchanged.
    const unsigned char data[] = {1, 2, 3, 250};
    ok = ok && !aStream_Write(ref, pipe, data, sizeof data, &err);
    unsigned char got[4] = {0};
    ok = ok && !aStream_Read(ref, pipe, got, sizeof got, &err) && std::memcmp(got, data, sizeof data) == 0;
    check(ok && empty, "pipe: aErrNotReady when empty, bytes in order");
    aStream_Destroy(ref, pipe, &err);
}

// A host's counting stream: its own get hands out letters, reached through the library's
// stream operations.
class LetterCounter : public acpCounterStream {
public:
    explicit LetterCounter(void* ref) : acpCounterStream(ref, nullptr) {}
    aErr get(unsigned char* byte) override
    {
        // Hands out 'a' to 'e', five bytes, then aErrEOF.
        if (mNext > 'e') {
            return aErrEOF;
        }
        *byte = static_cast<unsigned char>(mNext++);
        // This get keeps mBytesRead itself; the check expects 5 after a sixth read has hit EOF, so
        // the EOF adds nothing.
        ++mBytesRead;
        return aErrNone;
    }

private:
    char mNext = 'a';
};

void checkCounterStream(void* ref)
{
    LetterCounter* counter = new LetterCounter(ref);
    unsigned char got[5] = {0};
    aErr err = aErrNone;
    // mStream is the library stream over this host object, so aStream_Read goes through the
    // override above.
    bool ok = !aStream_Read(ref, counter->mStream, got, sizeof got, &err) && std::memcmp(got, "abcde", 5) == 0;
    bool end = aStream_Read(ref, counter->mStream, got, 1, &err) && err == aErrEOF;
    check(ok && end && counter->mBytesRead == 5, "host counting stream: its get through aStream_Read");
    const unsigned char data[] = "xyz";
    // No write override exists here, so the expected count of 3 comes from the base class.
    ok = !aStream_Write(ref, counter->mStream, data, 3, &err) && counter->mBytesWritten == 3;
    // Destroying the stream deletes the host's object with it.
    ok = ok && !aStream_Destroy(ref, counter->mStream, &err);
    check(ok, "host counting stream: writes counted, goes with its stream");
}

void checkZLib(void* ref)
{
    std::string text;
    // Lines repeat with i % 37, giving text that compresses well and spans many filter buffers.
    for (int i = 0; i < 2000; ++i) {
        text += "line " + std::to_string(i % 37) + " of the smoke text\n";
    }
    // The text size plus 1024 leaves room for the compressed output even if it gained nothing.
    std::string packed(text.size() + 1024, '\0');
    aErr err = aErrNone;
    aStream memory = nullptr;
    aStream writer = nullptr;
    bool ok = !aStream_CreateMemory(ref, reinterpret_cast<unsigned char*>(&packed[0]), packed.size(), &memory, &err);
    ok = ok && !aStream_CreateZLibFilter(ref, memory, 1, &writer, &err);
    ok = ok && !aStream_Write(ref, writer, reinterpret_cast<const unsigned char*>(text.data()), text.size(), &err);
    // Destroying the writer writes the end of the compressed data.
    ok = ok && !aStream_Destroy(ref, writer, &err);
    // Destroyed after the writer, so the compressed end has already reached the memory stream.
    if (memory != nullptr) {
        aStream_Destroy(ref, memory, &err);
    }

    // Sized exactly to the original text; the one-byte read after it must then hit EOF, confirming
    // nothing extra was decoded.
    std::string back(text.size(), '\0');
    aStream reader = nullptr;
    memory = nullptr;
    // A fresh memory stream over the same buffer, read from its start.
    ok = ok && !aStream_CreateMemory(ref, reinterpret_cast<unsigned char*>(&packed[0]), packed.size(), &memory, &err);
    ok = ok && !aStream_CreateZLibFilter(ref, memory, 0, &reader, &err);
    ok = ok && !aStream_Read(ref, reader, reinterpret_cast<unsigned char*>(&back[0]), back.size(), &err);
    unsigned char extra = 0;
    const bool end = ok && aStream_Read(ref, reader, &extra, 1, &err) && err == aErrEOF;
    if (reader != nullptr) {
        aStream_Destroy(ref, reader, &err);
    }
    if (memory != nullptr) {
        aStream_Destroy(ref, memory, &err);
    }
    check(ok && end && back == text, "zlib filters: written, read back whole over memory");
}

void checkSettings(void* ref)
{
    bool caught = false;
    try {
        aSettings none(nullptr);
    } catch (acpException& e) {
        // The check matches the message text exactly as the library throws it.
        caught = e.code == aErrParam && e.message != nullptr && std::strcmp(e.message, "greating settings") == 0;
    } catch (...) {
    }
    check(caught, "settings without a file name throw acpException");

    // Settings files are read in the working directory.
    char dir[] = "/tmp/amv2-smoke-XXXXXX";
    char saved[4096];
    // The current directory is saved before chdir so it can be restored at the end; any failure
    // returns before a file is written.
    if (mkdtemp(dir) == nullptr || getcwd(saved, sizeof saved) == nullptr || chdir(dir) != 0) {
        check(false, "temporary working directory");
        return;
    }
    // Covers a comment, leading spaces, '=' as separator, CRLF, a lone CR, a tab and quotes;
    // baudrate appears twice, and the getter below expects the first value, 57600.
    const char text[] = "# device\n  baudrate = 57600\r\nip_address 10.0.0.2\rratio\t0.25\nverbose true\n"
                        "name \"quoted\"\nbaudrate 1\n";
    FILE* file = std::fopen("smoke.cfg", "w");
    const bool written = file != nullptr && std::fwrite(text, 1, sizeof text - 1, file) == sizeof text - 1;
    if (file != nullptr) {
        std::fclose(file);
    }
    check(written, "settings file written");

    aSettingFile settings = nullptr;
    aErr err = aErrNone;
    bool ok = !aSettingFile_Create(ref, "smoke.cfg", &settings, &err);
    int baud = 0;
    unsigned int address = 0;
    float ratio = 0;
    bool verbose = false;
    char* name = nullptr;
    ok = ok && !aSettingFile_GetInt(ref, settings, "baudrate", &baud, 9600, &err) && baud == 57600;
    ok = ok && !aSettingFile_GetIP4Address(ref, settings, "ip_address", &address, 0, &err) && address == 0x0A000002u;
    ok = ok && !aSettingFile_GetFloat(ref, settings, "ratio", &ratio, 1, &err) && ratio == 0.25f;
    ok = ok && !aSettingFile_GetBool(ref, settings, "verbose", &verbose, false, &err) && verbose;
    // Quotes read from the file are expected to stay in the value, unlike the quoted argument
    // below.
    ok = ok && !aSettingFile_GetString(ref, settings, "name", &name, "", &err) && std::strcmp(name, "\"quoted\"") == 0;
    check(ok, "settings file: typed getters");

    // The check expects argv[0] to be skipped, -baudrate 115200 to replace the file's value, -v to
    // become "true", and exactly two plain arguments, the quotes stripped from "out file".
    const char* argv[] = {"smoke", "-baudrate", "115200", "in.txt", "-v", "\"out file\""};
    acpList<acpString> plain;
    const int count = aArguments_Separate(ref, settings, &plain, 6, argv);
    acpListIterator<acpString> each(plain);
    const acpString* first = each.next();
    const acpString* second = each.next();
    char* v = nullptr;
    ok = count == 2 && first != nullptr && second != nullptr && std::strcmp(first->text(), "in.txt") == 0 &&
         std::strcmp(second->text(), "out file") == 0;
    ok = ok && !aSettingFile_GetInt(ref, settings, "baudrate", &baud, 0, &err) && baud == 115200;
    ok = ok && !aSettingFile_GetString(ref, settings, "v", &v, "", &err) && std::strcmp(v, "true") == 0;
    check(ok, "aArguments_Separate: options set, plain arguments listed");
    check(settings != nullptr && !aSettingFile_Destroy(ref, settings, &err), "settings file destroyed");

    // The class form over the same file.
    try {
        aSettings object("smoke.cfg");
        unsigned int baudrate = 0;
        std::list<std::string> arguments;
        // -config names the same file, so only "plain" is left over and baudrate is expected at
        // the file's 57600.
        const char* args[] = {"smoke", "-config", "smoke.cfg", "plain"};
        object.separateArguments(4, args, arguments);
        check(object.getUInt32("baudrate", baudrate, 0) == aErrNone && baudrate == 57600 && arguments.size() == 1 &&
                  arguments.front() == "plain",
              "aSettings: getter and separateArguments");
    } catch (acpException&) {
        check(false, "aSettings: getter and separateArguments");
    }
    // Unlinked before leaving the directory, because the name is relative.
    unlink("smoke.cfg");
    check(chdir(saved) == 0, "working directory restored");
    rmdir(dir);
}

// A host's own request type over the library's: everything goes to the request it wraps, and
// the bytes replied are counted.
class CountingRequest : public acpHTTPServer::request {
public:
    // The base is built on the wrapped request's connection, while every call is handed on to
    // mInner.
    explicit CountingRequest(acpHTTPServer::request& inner) : request(inner.mConnection), mInner(inner) {}
    int addData(const uint8_t* data, uint32_t length) override { return mInner.addData(data, length); }
    const char* param(const char* name) override { return mInner.param(name); }
    int32_t intParam(const char* name) override { return mInner.intParam(name); }
    float floatParam(const char* name) override { return mInner.floatParam(name); }
    aMimeType mimeType() const override { return mInner.mimeType(); }
    int32_t reply(uint8_t* data, uint32_t length) override
    {
        const int32_t sent = mInner.reply(data, length);
        // A negative result is passed back but not counted, so mReplied holds only bytes actually
        // sent.
        mReplied += sent > 0 ? static_cast<uint32_t>(sent) : 0;
        return sent;
    }

    uint32_t mReplied = 0;

private:
    acpHTTPServer::request& mInner;
};

// Answers "<URI>|<q>" through a CountingRequest, the URI read from the library's own request
// type.
class HostServer : public acpHTTPServer {
public:
    // Port 0 lets the system pick the port, which port() then reports.
    HostServer() : acpHTTPServer(nullptr, INADDR_LOOPBACK, 0, 4) {}
    // stop() runs here, while HostServer's own members still exist.
    ~HostServer() override { stop(); }

    uint16_t port() const { return mBoundPort.load(); }

    int handleHTTPRequest(const char*, request& req) override
    {
        // This cast needs the library's type information; any other request type gives null and
        // the body "(not http)".
        http* parsed = dynamic_cast<http*>(&req);
        CountingRequest counting(req);
        const char* q = counting.param("q");
        std::string body = std::string(parsed != nullptr ? parsed->mURI.text() : "(not http)") + "|" + (q != nullptr ? q : "");
        counting.replyHeader(200, 0, static_cast<uint32_t>(body.size()), true);
        counting.reply(reinterpret_cast<uint8_t*>(&body[0]), static_cast<uint32_t>(body.size()));
        // Stored atomically because checkHTTPServer reads it from the host's thread.
        mReplied.store(counting.mReplied);
        return 0;
    }

    std::atomic<uint32_t> mReplied{0};
};

void checkHTTPServer()
{
    HostServer server;
    check(server.port() != 0, "HTTP server listens on a port of the system's choice");
    std::string reply;
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A five-second receive timeout keeps the recv loop from hanging if the server never closes.
    const timeval wait{5, 0};
    // Connection: close asks the server to close after its reply, ending the loop with a
    // zero-length recv.
    const char request[] = "GET /smoke.css?q=7 HTTP/1.1\r\nConnection: close\r\n\r\n";
    if (client >= 0 && setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0 &&
        connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        send(client, request, sizeof request - 1, 0) == static_cast<ssize_t>(sizeof request - 1)) {
        char buffer[512];
        ssize_t got = 0;
        while ((got = recv(client, buffer, sizeof buffer, 0)) > 0) {
            reply.append(buffer, static_cast<size_t>(got));
        }
    }
    if (client >= 0) {
        close(client);
    }
    // The body starts after the blank line; "/smoke.css" (10) plus "|" plus "7" makes 12 bytes,
    // the count checked below.
    const size_t body = reply.find("\r\n\r\n");
    check(reply.compare(0, 15, "HTTP/1.1 200 OK") == 0 && body != std::string::npos &&
              reply.substr(body + 4) == "/smoke.css|7",
          "HTTP server: host's handler casts the library's request");
    check(server.mReplied.load() == 12, "HTTP server: answered through the host's own request class");
}

}  // namespace

int main()
{
    // One line per check reaches the log even if a later check brings the program down.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    void* ref = nullptr;
    aErr err = aErrUnknown;
    // err starts at aErrUnknown, so the check confirms that the call itself wrote aErrNone.
    check(!aIO_GetLibRef(&ref, &err) && err == aErrNone, "library reference");

    unsigned long version = 0;
    // The library's version word is expected to be exactly 0x21000001.
    check(!aIO_GetVersion(ref, &version, &err) && version == 0x21000001ul, "version 2.1.1");

    checkExceptions();
    checkStrings();
    checkContainers();
    checkThreads();
    checkCommandLine();
    checkFiles(ref);
    checkStreams(ref);
    checkCounterStream(ref);
    checkZLib(ref);
    checkSettings(ref);
    checkHTTPServer();

    check(!aIO_ReleaseLibRef(ref, &err), "library reference released");
    std::printf("smoke: aMorvellan2 version 0x%08lx, %s\n", version, failures == 0 ? "ok" : "FAILED");
    // Exit status 0 only when no check failed.
    return failures == 0 ? 0 : 1;
}
