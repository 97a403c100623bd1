#pragma once

namespace kestova {

// Keeps the lean companion's heap small while it streams: one glibc arena
// for every thread (the threads are few and mostly idle, and each further
// arena keeps free pages of its own), free memory at the heap's top handed
// back once it exceeds 64 KiB, and the heap grown by 16 KiB beyond each
// request instead of 128 KiB. The data path's blocks are far below the
// fixed 128 KiB mmap threshold this leaves (setting the trim threshold ends
// glibc's moving one), so streaming takes no more page faults or system
// calls than before.
//
// Thread contract: call first thing in main, before any thread starts.
void keepHeapCompact();

}  // namespace kestova
