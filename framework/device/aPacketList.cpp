/*
 * Keeps a singly linked FIFO of packet copies. The copies' records come from the link reference's
 * pool under its pool mutex, while the list record itself comes from the general allocator.
 * AddCopy appends at the tail, and GetFirst unlinks one packet and hands its ownership to the
 * caller. Destroy returns every queued record to the pool before freeing the list. head, tail and
 * count change together in each of these, so tail is null whenever head is.
 */
#include <cstddef>
#include <cstring>

#include "aMemoryInternal.h"
#include "aPacketInternal.h"
#include "aVoskInternal.h"

aErr aPacketList_Create(aMemPool* pool, aPacketList** list)
{
    if (list == nullptr) {
        return aErrParam;
    }
    // pool is only stored here. The copies below are taken through ref's pool, not through this
    // field.
    auto* made = static_cast<aPacketList*>(aMemInternal_Alloc(sizeof(aPacketList)));
    if (made == nullptr) {
        return aErrMemory;
    }
    made->count = 0;
    made->pool = pool;
    made->head = nullptr;
    made->tail = nullptr;
    *list = made;
    return aErrNone;
}

aErr aPacketList_AddCopy(aVosk* ref, aPacketList* list, const aPacket* packet)
{
    if (!aVoskInternal_IsValid(ref) || list == nullptr || packet == nullptr) {
        return aErrParam;
    }
    aPacket* copy = nullptr;
    const aErr code = aVoskInternal_PoolAlloc(ref, &copy);
    if (code != aErrNone) {
        return code;
    }
    // Copies every field before next (address through check), so a copy of a live packet is live
    // and never inherits the source's link into another list.
    std::memcpy(copy, packet, offsetof(aPacket, next));
    copy->next = nullptr;
    // On an empty list tail is null, so the copy becomes head as well as tail.
    if (list->tail != nullptr) {
        list->tail->next = copy;
    } else {
        list->head = copy;
    }
    list->tail = copy;
    list->count++;
    return aErrNone;
}

namespace {

bool sIsHeartbeat(const aPacket* packet)
{
    // The first data byte is the command, and 0 is the entry named "HB" in the packet text's
    // command table.
    return packet->length == 2 && packet->data[0] == 0;
}

}  // namespace

aErr aPacketList_GetFirst(aPacketList* list, aPacketFilter filter, void* filterRef, aPacket** packet)
{
    if (list == nullptr || packet == nullptr) {
        return aErrParam;
    }
    aPacket* previous = nullptr;
    aPacket* at = list->head;
    // A heartbeat is handed out even to a caller waiting for something else: the link must
    // answer it in time whatever the caller waits for.
    while (at != nullptr && filter != nullptr && !sIsHeartbeat(at) &&
           filter(at->address, at->length, at->data, filterRef) == 0) {
        previous = at;
        at = at->next;
    }
    // at is null when the list is empty, or when the filter accepted nothing and no heartbeat was
    // met. For example, with [A rejected, HB, B accepted] the HB is taken.
    if (at == nullptr) {
        return aErrNotFound;
    }
    if (previous != nullptr) {
        previous->next = at->next;
    } else {
        list->head = at->next;
    }
    // Taking the last node moves tail back to its predecessor. That predecessor is null when the
    // list held one packet, which leaves head and tail both null.
    if (list->tail == at) {
        list->tail = previous;
    }
    // Cleared so the caller's packet no longer points into the list.
    at->next = nullptr;
    list->count--;
    *packet = at;
    return aErrNone;
}

aErr aPacketList_Destroy(aVosk* ref, aPacketList* list)
{
    if (!aVoskInternal_IsValid(ref) || list == nullptr) {
        return aErrParam;
    }
    while (list->head != nullptr) {
        aPacket* first = list->head;
        aPacket* next = first->next;
        // The check is cleared before the record goes back to the pool, and restored if the pool
        // refuses it. A refused record stays at the head.
        first->check = 0;
        const aErr code = aVoskInternal_PoolFree(ref, first);
        if (code != aErrNone) {
            first->check = aPacketInternal_kCheck;
            return code;
        }
        // head advances only after a successful free, so a failure leaves the links and count
        // consistent.
        list->head = next;
        list->count--;
    }
    list->tail = nullptr;
    aMemInternal_Free(list);
    return aErrNone;
}
