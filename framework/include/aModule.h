// One module reachable over a link: the aLink that carries its packets and its address.
// Entities (aEntityClass.h) reach the device through it. Besides the accessors it offers an
// echo test and the module's capability queries. No operation throws; each returns an aErr.
#ifndef aMORVELLAN2_AMODULE_H
#define aMORVELLAN2_AMODULE_H

#include <stdint.h>

#include "aErr.h"
#include "aLink.h"
#include "aMorvellan2Export.h"

class aMV2_API aModule {
public:
    // address: even, 2..254. The link is not owned and must outlive the module.
    aModule(aLink& link, uint8_t address);
    virtual ~aModule();

    aErr clearLink();
    aErr setLink(aLink& link);
    aLink* getLink() const;
    uint8_t getAddress() const;

    // Sets the link's notification delegate; returns the one it replaces (null without a link).
    aNotifyDelegate* setNotifyDelegate(aNotifyDelegate* delegate);

    // Echo test of up to 7 bytes (aErrParam beyond): 0 for an exact echo, aErrIO for a wrong
    // one, aErrNotFound when the module was not reached, aErrTimeout without an answer.
    aErr debug(const uint8_t* data, uint8_t length, uint32_t timeout = 1000);
    // Whether the module offers that UEI option (flags 0, 0x40 get or 0x80 set): 0 = yes,
    // else the module's code.
    aErr hasUEI(uint8_t entityClass, uint8_t option, uint8_t index, uint8_t flags, uint32_t timeout = 1000);
    // The number of entities of a class or sub-class, and the group of an entity; the value
    // is 0 unless the result is 0.
    aErr classQuantity(uint8_t entityClass, uint8_t& count, uint32_t timeout = 1000);
    aErr subClassQuantity(uint8_t entityClass, uint8_t subClass, uint8_t& count, uint32_t timeout = 1000);
    aErr entityGroup(uint8_t entityClass, uint8_t index, uint8_t& group, uint32_t timeout = 1000);

private:
    aLink* mLink;
    uint8_t mAddress;
};

#endif
