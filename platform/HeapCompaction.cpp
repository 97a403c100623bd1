/*
 * Trades allocation speed for a smaller resident size, through process-wide malloc settings.
 */
#include "platform/HeapCompaction.h"

#include <malloc.h>

namespace kestova {

void keepHeapCompact() {
    ::mallopt(M_ARENA_MAX, 1);
    ::mallopt(M_TRIM_THRESHOLD, 64 * 1024);
    ::mallopt(M_TOP_PAD, 16 * 1024);
}

}  // namespace kestova
