// How the process's allocator treats large freed blocks: one setting, made once at start-up.
#pragma once

namespace pallax {

/// Has the allocator keep freed blocks of up to 32 MiB for reuse instead of handing them back
/// to the system: a large reply passes through a tree of many small blocks and a few buffers of
/// megabytes, which then cost no page faults the next time. What stays kept is bounded by a
/// 64 MiB trim threshold. Where the allocator has no such settings, nothing changes.
void keepLargeBuffers();

}  // namespace pallax
