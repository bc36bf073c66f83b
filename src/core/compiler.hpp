// Narrow silencers for g++ 12 false positives, each around exactly the code it fires on.
#pragma once

// g++ 12 inlines the coroutine-frame operator new of Asio's awaitable (aligned_alloc
// underneath) into a coroutine's ramp but not the matching class operator delete, then
// reports that pair as mismatched (GCC bug 109224); both go through Asio's own allocator.
// Wrap the one coroutine definition the warning names.
#define TARN_ASIO_FRAME_WARNING_OFF \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define TARN_ASIO_FRAME_WARNING_ON _Pragma("GCC diagnostic pop")
