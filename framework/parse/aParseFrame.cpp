#include "aParseFrame.h"

#include <cstring>

#include "aMemoryInternal.h"
#include "aStreamInternal.h"

aErr aParseFrame_Create(const char* name, aFileArea area, aStream stream, aParseFrame** frame)
{
    if (name == nullptr || stream == nullptr || frame == nullptr) {
        return aErrParam;
    }
    auto* made = static_cast<aParseFrame*>(aMemInternal_Alloc(sizeof(aParseFrame)));
    if (made == nullptr) {
        return aErrMemory;
    }
    std::memset(made, 0, sizeof(aParseFrame));
    const size_t length = strnlen(name, aPARSEFRAME_NAMESIZE - 1);
    std::memcpy(made->name, name, length);
    made->area = area;
    made->stream = stream;
    *frame = made;
    return aErrNone;
}

aErr aParseFrame_AddChild(aParseFrame* parent, aParseFrame* child)
{
    if (parent == nullptr || child == nullptr) {
        return aErrParam;
    }
    aParseFrame** link = &parent->child;
    while (*link != nullptr) {
        link = &(*link)->next;
    }
    *link = child;
    child->parent = parent;
    return aErrNone;
}

aErr aParseFrame_Destroy(aParseFrame* frame)
{
    if (frame == nullptr) {
        return aErrParam;
    }
    aErr first = aErrNone;
    // Seen as a binary tree (child on one side, next sibling on the other), each frame with
    // included sources is turned so that its first child takes its place and it becomes
    // that child's next sibling. The tree flattens into one list as it goes, walked with no
    // recursion and no memory of its own: include chains and sibling lists may be long.
    aParseFrame* at = frame;
    while (at != nullptr) {
        if (at->child != nullptr) {
            aParseFrame* child = at->child;
            at->child = child->next;
            child->next = at;
            at = child;
            continue;
        }
        aParseFrame* next = at->next;
        if (at->stream != nullptr) {
            // The stream keeps the reference it was made with.
            aErr code = aErrNone;
            aStream_Destroy(at->stream->reference, at->stream, &code);
            if (first == aErrNone) {
                first = code;
            }
        }
        aMemInternal_Free(at);
        at = next;
    }
    return first;
}
