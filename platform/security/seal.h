// What the hardened runtime gives a signed program on the Mac, as far as
// Linux offers it: no other process of the same user may read or write its
// memory, trace it or take its descriptors, and it holds no connection that
// another program made before it started.
#pragma once

namespace platform::security {

// Closes every socket above standard error that the program inherited, then
// makes the process non-dumpable (which keeps processes without
// CAP_SYS_PTRACE from ptrace, /proc/<pid>/mem, process_vm_writev and
// pidfd_getfd). Call it before the program's own code opens anything; a
// program that calls the helper does so through a constructor (see
// Kalvento-Common/RemoteHelperXPC.cpp). The helper checks the second step
// from outside (isSealed), and the order of the two steps means a sealed
// process holds no inherited socket.
void sealProcess();

}  // namespace platform::security
