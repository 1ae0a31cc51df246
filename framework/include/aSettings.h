// The class form of a settings file and of the argument separator (aSettingFile.h): it holds
// a library reference of its own and the settings read from a file of the working directory.
#ifndef aMORVELLAN2_ASETTINGS_H
#define aMORVELLAN2_ASETTINGS_H

#include <list>
#include <string>

#include "aErr.h"
#include "aMorvellan2Export.h"

class aMV2_API aSettings {
public:
    // Opens a reference and reads the file. Throws acpException with the code and "getting
    // aIO" or "greating settings"; nothing is left open then.
    explicit aSettings(const char* file);
    // Frees the settings, then the reference. A failure throws from here ("destroying
    // settings", "releasing aIO"), which ends the program.
    ~aSettings();

    // The getters of aSettingFile.h: value is written only on success; the result is the
    // getter's code.
    aErr getBool(const char* key, bool& value, bool defaultValue);
    aErr getInt32(const char* key, int& value, int defaultValue);
    // The unsigned long getter; a value past 32 bits is refused (aErrParam).
    aErr getUInt32(const char* key, unsigned int& value, unsigned int defaultValue);
    // The stored text, valid as long as the key keeps its value.
    aErr getString(const char* key, char*& value, const char* defaultValue);
    aErr getFloat(const char* key, float& value, float defaultValue);
    aErr getIP4Address(const char* key, unsigned int& value, unsigned int defaultValue);
    aErr setKey(const char* key, const char* value);
    // aArguments_Separate over these settings; the plain arguments are appended to the list
    // in order. Always 0.
    aErr separateArguments(int argc, const char** argv, std::list<std::string>& arguments);

    aSettings(const aSettings&) = delete;
    aSettings& operator=(const aSettings&) = delete;

private:
    // The settings file inside, for the link facade that starts a connection from it.
    friend void* aSettingsInternal_File(aSettings& settings);
    struct Record {
        void* reference;
        void* settings;
    };
    Record mRecord;
};

#endif
