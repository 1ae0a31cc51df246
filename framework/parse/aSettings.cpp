#include "aSettings.h"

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
    bool read = false;
    aErr code = aErrNone;
    if (!aSettingFile_GetBool(mRecord.reference, mRecord.settings, key, &read, defaultValue, &code)) {
        value = read;
    }
    return code;
}

aErr aSettings::getInt32(const char* key, int& value, int defaultValue)
{
    int read = 0;
    aErr code = aErrNone;
    if (!aSettingFile_GetInt(mRecord.reference, mRecord.settings, key, &read, defaultValue, &code)) {
        value = read;
    }
    return code;
}

aErr aSettings::getUInt32(const char* key, unsigned int& value, unsigned int defaultValue)
{
    unsigned long read = 0;
    aErr code = aErrNone;
    if (!aSettingFile_GetULong(mRecord.reference, mRecord.settings, key, &read, defaultValue, &code)) {
        value = static_cast<unsigned int>(read);
    }
    return code;
}

aErr aSettings::getString(const char* key, char*& value, const char* defaultValue)
{
    char* read = nullptr;
    aErr code = aErrNone;
    if (!aSettingFile_GetString(mRecord.reference, mRecord.settings, key, &read, defaultValue, &code)) {
        value = read;
    }
    return code;
}

aErr aSettings::getFloat(const char* key, float& value, float defaultValue)
{
    float read = 0;
    aErr code = aErrNone;
    if (!aSettingFile_GetFloat(mRecord.reference, mRecord.settings, key, &read, defaultValue, &code)) {
        value = read;
    }
    return code;
}

aErr aSettings::getIP4Address(const char* key, unsigned int& value, unsigned int defaultValue)
{
    unsigned int read = 0;
    aErr code = aErrNone;
    if (!aSettingFile_GetIP4Address(mRecord.reference, mRecord.settings, key, &read, defaultValue, &code)) {
        value = read;
    }
    return code;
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
