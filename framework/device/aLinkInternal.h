// The link facade's private part, for the facade and the module and entity classes.
#ifndef aMORVELLAN2_ALINKINTERNAL_H
#define aMORVELLAN2_ALINKINTERNAL_H

#include <memory>
#include <mutex>

#include "aLink.h"
#include "aSettings.h"
#include "acpVosk.h"

class aModule;

// The private part (null for a null or an empty link).
aLink::impl* aLinkInternal_Impl(const aLink* link);

// Made by new impl(): value-initialised, so the delegates are null and started is false.
class aLink::impl {
public:
    // Held while the link thread calls a delegate and while one is replaced, so a delegate
    // removed is no longer in use once the removal returns. Recursive: a delegate may
    // replace delegates from inside its call. Declared before the connection, so it goes
    // after it: the link thread, which takes it, is stopped as the connection goes.
    std::recursive_mutex delegateLock;
    acpVosk connection;
    aLinkDelegate* delegate;
    aNotifyDelegate* notifyDelegate;

    // The settings a discovered link made for itself (null for a link given settings); they
    // outlive the connection, which reads them.
    std::unique_ptr<aSettings> ownSettings;
    // The link thread was started: until then the connection is never used.
    bool started;
};

// The connection of a link whose link thread was started; null for a null link, an empty
// (moved-to) link or one that never started.
acpVosk* aLinkInternal_Connection(const aLink* link);
// The connection an entity of this module talks through, or null (no module, no link, or a
// link that is empty or never started).
acpVosk* aLinkInternal_ModuleConnection(const aModule* module);

// Makes the packet on the connection's link layer and queues it: the packet layer's code when
// it cannot be made (nothing sent), aErrConnection for no connection, else 0. Never throws.
aErr aLinkInternal_Send(acpVosk* connection, uint8_t address, uint8_t length, const uint8_t* data);

// Replaces the notification delegate the link thread calls, once no call of the one replaced
// is under way; the one replaced, or null for a link without a private part.
aNotifyDelegate* aLinkInternal_SetNotifyDelegate(aLink* link, aNotifyDelegate* delegate);

// The settings file (aSettingFile) an aSettings holds.
void* aSettingsInternal_File(aSettings& settings);

// Registers the facade's heartbeat and notification callbacks with the connection and starts
// its link thread from the settings file; marks the part started when the start returned 0.
// The start's exception propagates; its returned code is the result.
aErr aLinkInternal_Start(aLink::impl* part, void* settingFile);

// Clears the delegates and frees the private part (null: nothing), its own settings after it:
// the connection may read them while it goes.
void aLinkInternal_FreePart(aLink::impl* part);

#endif
