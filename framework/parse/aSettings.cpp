#include "aSettings.h"

#include <cstdint>
#include <type_traits>

#include "aIO.h"
#include "aSettingFile.h"
#include "acpException.h"
#include "acpList.h"
#include "acpString.h"

namespace {

// Out of line so that the destructor, where a failure is meant to end the program, throws
// through a call rather than a throw expression of its own.
[[noreturn]] void sThrow(aErr code, const char* text)
{
    throw acpException(code, text);
}

// One of the settings file's getters, read into a local first: the caller's value is written
// only when the getter succeeds.
template <typename Read, typename Default, typename Value>
aErr sGet(bool (*getter)(void*, aSettingFile, const char*, Read*, Default, aErr*), void* reference,
          void* settings, const char* key, Value& value, std::type_identity_t<Default> defaultValue)
{
    Read read {};
    aErr code = aErrNone;
    if (!getter(reference, settings, key, &read, defaultValue, &code)) {
        value = static_cast<Value>(read);
    }
    return code;
}

}  // namespace

aSettings::aSettings(const char* file) : mRecord{nullptr, nullptr}
{
    aErr code = aErrNone;
    if (aIO_GetLibRef(&mRecord.reference, &code)) {
        sThrow(code, "getting aIO");
    }
    if (aSettingFile_Create(mRecord.reference, file, &mRecord.settings, &code)) {
        // No destructor runs for a constructor that throws: the reference goes here.
        aIO_ReleaseLibRef(mRecord.reference, nullptr);
        mRecord.reference = nullptr;
        sThrow(code, "greating settings");
    }
}

aSettings::~aSettings()
{
    aErr code = aErrNone;
    if (aSettingFile_Destroy(mRecord.reference, mRecord.settings, &code)) {
        sThrow(code, "destroying settings");
    }
    if (aIO_ReleaseLibRef(mRecord.reference, &code)) {
        sThrow(code, "releasing aIO");
    }
}

aErr aSettings::getBool(const char* key, bool& value, bool defaultValue)
{
    return sGet(aSettingFile_GetBool, mRecord.reference, mRecord.settings, key, value, defaultValue);
}

aErr aSettings::getInt32(const char* key, int& value, int defaultValue)
{
    return sGet(aSettingFile_GetInt, mRecord.reference, mRecord.settings, key, value, defaultValue);
}

aErr aSettings::getUInt32(const char* key, unsigned int& value, unsigned int defaultValue)
{
    unsigned long read = 0;
    const aErr code = sGet(aSettingFile_GetULong, mRecord.reference, mRecord.settings, key, read, defaultValue);
    // A value past 32 bits is refused as the getter refuses one past its own type.
    if (code != aErrNone || read > UINT32_MAX) {
        return code != aErrNone ? code : aErrParam;
    }
    value = static_cast<unsigned int>(read);
    return aErrNone;
}

aErr aSettings::getString(const char* key, char*& value, const char* defaultValue)
{
    return sGet(aSettingFile_GetString, mRecord.reference, mRecord.settings, key, value, defaultValue);
}

aErr aSettings::getFloat(const char* key, float& value, float defaultValue)
{
    return sGet(aSettingFile_GetFloat, mRecord.reference, mRecord.settings, key, value, defaultValue);
}

aErr aSettings::getIP4Address(const char* key, unsigned int& value, unsigned int defaultValue)
{
    return sGet(aSettingFile_GetIP4Address, mRecord.reference, mRecord.settings, key, value, defaultValue);
}

aErr aSettings::setKey(const char* key, const char* value)
{
    aErr code = aErrNone;
    aSettingFile_SetKey(mRecord.reference, mRecord.settings, key, value, &code);
    return code;
}

aErr aSettings::separateArguments(int argc, const char** argv, std::list<std::string>& arguments)
{
    acpList<acpString> plain;
    if (aArguments_Separate(mRecord.reference, mRecord.settings, &plain, argc, argv) > 0) {
        acpListIterator<acpString> each(plain);
        while (const acpString* argument = each.next()) {
            arguments.push_back(argument->text());
        }
    }
    return aErrNone;
}
